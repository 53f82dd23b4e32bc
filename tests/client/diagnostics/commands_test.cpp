// The diagnostics commands as the interface calls them: registered natively under the names and with
// the argument keys that ui/src/lib/ipc/bridge.ts sends, granted to the main window, and answering with
// the commands' own errors (never an argument-decoding error) when reached through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../state/reply_log.hpp"
#include "diag_support.hpp"
#include "src/diagnostics/probe.hpp"
#include "src/ipc/capabilities.hpp"
#include "src/ipc/command_tables.hpp"
#include "src/diagnostics/quality_report.hpp"
#include "src/diagnostics/connections.hpp"
#include "src/diagnostics/network_info.hpp"

namespace {

using namespace diag_test;

// Installs the command table on a dispatcher over hand-made managed state, sends it JSON arguments
// and compares the first logged reply as text. The state is filled before the dispatcher is built,
// and its test doubles (a dialog that picks nothing, a phase held at connecting, an icon loader
// that finds nothing) keep the answers predictable. One test walks a table of calls, checking
// registration, grant and reply, then searches the bridge source for the matching calls. The other
// sends malformed byte arrays and expects the decoder's refusal.
struct NoDialog final : quality_report::SaveDialog {
  void save_file(const FileDialog::Filter&, const std::string&, std::function<void(FileDialog::Answer)> done) override {
    // The answer holds an empty optional, so no path is chosen, and it is delivered before
    // save_file returns, so no test waits for a user.
    done(FileDialog::Answer(std::optional<fs::path>()));
  }
};

TEST(DiagnosticsCommands, EveryCommandIsRegisteredWithTheInterfacesArgumentNames) {
  zv::dispatcher::Runtime runtime;
  zv::dispatcher::ManagedState state;
  state.manage<probe::Settings>(std::make_shared<probe::Settings>());
  state.manage<EventSink>(std::make_shared<RecordingSink>());
  state.manage<quality_report::SaveDialog>(std::make_shared<NoDialog>());
  // A connect in progress: the commands that look at the connection answer at once, with no network
  // request anywhere.
  auto core = std::make_shared<Guarded<Core>>();
  // The guard returned by lock() is a temporary that ends with this statement, so the lock is free
  // again before a command is dispatched. This phase is what the connectionStateBusy rows below
  // depend on.
  core->lock()->phase = connection::Phase::Connecting;
  state.manage<Guarded<Core>>(core);
  auto unreachable = std::make_shared<network_info::Settings>();
  // All three URLs point at loopback and the list of names is empty, so even a lookup that did
  // start would not leave this machine.
  unreachable->geo_url = unreachable->trace_url = unreachable->trace_v6_url = "https://127.0.0.1:9/";
  unreachable->dns_names = {};
  state.manage<network_info::Settings>(unreachable);
  state.manage<network_info::ProxyInspector>(std::make_shared<network_info::ProxyInspector>());
  state.manage<Guarded<connections::Monitor>>(std::make_shared<Guarded<connections::Monitor>>());
  state.manage<connections::Interest>(std::make_shared<connections::Interest>());
  state.manage<Guarded<tray_speed::TrafficState>>(std::make_shared<Guarded<tray_speed::TrafficState>>());
  // The loader finds no icon for any path; application_icon is expected to report that as a null
  // result, not as an error.
  state.manage<connections::IconLoader>(std::make_shared<connections::IconLoader>(
      [](const std::string&) { return std::optional<std::vector<std::uint8_t>>(); }));
  zv::dispatcher::Dispatcher dispatcher(runtime, state);
  ASSERT_TRUE(zv::command_tables::install_commands(dispatcher));

  // The calls exactly as the bridge makes them (names and argument keys), each answered by the command.
  struct Call {
    const char* name;
    const char* args;
    // The whole reply: "ok" and the JSON result, or "error" and the code. The one exception is "ok
    // [", which is compared as a prefix.
    const char* answer;
  };
  // Some rows come in pairs to pin a rule. Leaving out viaProxy or selector must give the same
  // answer as sending it, so both are optional. With no connection in either case, a null id gets
  // as far as notConnected while "x" is refused for its form, so the id is checked first. The
  // config "{" is broken JSON inside a valid string: the arguments decode, and the command itself
  // rejects it. Session "7" was never begun, yet ending it succeeds while measuring in it fails.
  const std::vector<Call> calls = {
      {"begin_probe", R"({"config":"{","tags":["a"]})", "error native.configInvalid"},
      {"end_probe", R"({"session":"7"})", "ok null"},
      {"probe_delay", R"({"session":"7","tag":"a"})", "error native.probeEnded"},
      {"probe_node", R"({"host":"","port":80})", "error native.nodeAddressInvalid"},
      {"probe_speed", R"({"session":"7","tag":"a"})", "error native.probeEnded"},
      {"probe_speed_up", R"({"session":"7","tag":"a"})", "error native.probeEnded"},
      {"save_quality_report", R"({"png":[1,2,3]})", "error quality.exportFailed"},
      {"get_exit_info", R"({"viaProxy":true})", "error native.connectionStateBusy"},
      {"get_exit_info", R"({})", "error native.connectionStateBusy"},
      {"network_check", R"({})", "error native.connectionStateBusy"},
      {"get_auto_selection", R"({})", "error native.connectionStateBusy"},
      {"select_node", R"({"tag":"a"})", "error native.connectionStateBusy"},
      {"select_node", R"({"tag":"a","selector":"select"})", "error native.connectionStateBusy"},
      {"set_connection_watch", R"({"kind":"details","on":true,"ticket":1})", "ok null"},
      {"set_connection_watch", R"({"kind":"detail","on":true,"ticket":2})", "error native.connectionWatchInvalid"},
      {"list_connections", R"({})",
       R"(ok {"session":0,"running":false,"error":null,"uploadTotal":0,"downloadTotal":0,"active":[],"closed":[]})"},
      {"connection_traffic", R"({})",
       R"(ok {"uploadTotal":0,"downloadTotal":0,"session":0,"running":false,"uploadSpeed":0,"downloadSpeed":0,"history":[]})"},
      {"close_connections", R"({"session":0,"id":null})", "error native.notConnected"},
      {"close_connections", R"({"session":0,"id":"x"})", "error native.connectionIdInvalid"},
      {"application_icon", R"({"app":"/usr/bin/curl"})", "ok null"},
      {"get_lan_addresses", R"({})", "ok ["},
  };
  const auto& authority = zv::capabilities::Authority::shipped();
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(dispatcher.has(c.name));
    // Registration and permission are separate: a command present in the table but missing from
    // the shipped grants fails here.
    EXPECT_TRUE(authority.check(c.name, {"main", "main", true}));
    // A fresh log for each row, so first() cannot return the reply to an earlier call.
    zv::dispatch_test::ReplyLog replies;
    // True does not mean the command succeeded, since the rows that expect an error pass this line
    // too.
    ASSERT_TRUE(dispatcher.dispatch({c.name, zv::json::parse(c.args), replies.sink()}));
    // A list of this machine's addresses is only checked for its form.
    if (std::string(c.answer) == "ok [") EXPECT_TRUE(replies.first().starts_with(c.answer)) << replies.first();
    else EXPECT_EQ(replies.first(), c.answer);
  }

  // The bridge's own calls name the same keys (read from the interface's source when it is present).
  const fs::path bridge = fs::path(ZV_SOURCE_DIR) / "ui/src/lib/ipc/bridge.ts";
  // Without the interface's source the test ends here and passes on the native checks alone.
  if (!fs::exists(bridge)) return;
  std::ifstream in(bridge);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The search is for literal text, so quotes, spacing and key order count, and reformatting a
  // call in the bridge fails the test as well as renaming a key.
  for (const auto& expected : {"call<string>('begin_probe', { config, tags })", "call<null>('end_probe', { session })",
                               "call<DelayResult>('probe_delay', { session, tag })",
                               "call<number>('probe_node', { host, port })",
                               "call<SpeedResult>('probe_speed', { session, tag })",
                               "call<SpeedResult>('probe_speed_up', { session, tag })",
                               "call<boolean>('save_quality_report', { png })",
                               "call<unknown>('get_exit_info', { viaProxy })", "call<unknown>('network_check')",
                               "call<unknown>('get_auto_selection')", "call<null>('select_node', { tag, selector })",
                               "call<null>('set_connection_watch', { kind, on, ticket })",
                               "call<unknown>('list_connections')", "call<unknown>('connection_traffic')",
                               "call<null>('close_connections', { session, id })",
                               "call<number[] | null>('application_icon', { app })",
                               "call<LanAddress[]>('get_lan_addresses')"})
    EXPECT_NE(text.find(expected), std::string::npos) << "the interface no longer calls " << expected;
}

TEST(DiagnosticsCommands, AnArgumentThatIsNoByteArrayIsRefusedBeforeTheCommandRuns) {
  zv::dispatcher::Runtime runtime;
  zv::dispatcher::ManagedState state;
  state.manage<quality_report::SaveDialog>(std::make_shared<NoDialog>());
  zv::dispatcher::Dispatcher dispatcher(runtime, state);
  ASSERT_TRUE(zv::command_tables::install_commands(dispatcher));
  // One value above the byte range 0 to 255, one string in place of an array, and one value below
  // the range.
  for (const char* args : {R"({"png":[256]})", R"({"png":"iVBOR"})", R"({"png":[-1]})"}) {
    zv::dispatch_test::ReplyLog replies;
    ASSERT_TRUE(dispatcher.dispatch({"save_quality_report", zv::json::parse(args), replies.sink()}));
    // Only the start of the message is compared, which leaves the decoder's closing detail free to
    // change.
    EXPECT_TRUE(replies.first().starts_with("error invalid args `png` for command `save_quality_report`")) << args;
  }
}

}  // namespace
