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

namespace {

using namespace diag_test;

struct NoDialog final : quality_report::SaveDialog {
  void save_file(const FileDialog::Filter&, const std::string&, std::function<void(FileDialog::Answer)> done) override {
    done(FileDialog::Answer(std::optional<fs::path>()));
  }
};

TEST(DiagnosticsCommands, EveryCommandIsRegisteredWithTheInterfacesArgumentNames) {
  zv::dispatcher::Runtime runtime;
  zv::dispatcher::ManagedState state;
  state.manage<probe::Settings>(std::make_shared<probe::Settings>());
  state.manage<EventSink>(std::make_shared<RecordingSink>());
  state.manage<quality_report::SaveDialog>(std::make_shared<NoDialog>());
  zv::dispatcher::Dispatcher dispatcher(runtime, state);
  ASSERT_TRUE(zv::command_tables::install_commands(dispatcher));

  // The calls exactly as the bridge makes them (names and argument keys), each answered by the command.
  struct Call {
    const char* name;
    const char* args;
    const char* answer;
  };
  const std::vector<Call> calls = {
      {"begin_probe", R"({"config":"{","tags":["a"]})", "error native.configInvalid"},
      {"end_probe", R"({"session":"7"})", "ok null"},
      {"probe_delay", R"({"session":"7","tag":"a"})", "error native.probeEnded"},
      {"probe_node", R"({"host":"","port":80})", "error native.nodeAddressInvalid"},
      {"probe_speed", R"({"session":"7","tag":"a"})", "error native.probeEnded"},
      {"probe_speed_up", R"({"session":"7","tag":"a"})", "error native.probeEnded"},
      {"save_quality_report", R"({"png":[1,2,3]})", "error quality.exportFailed"},
  };
  const auto& authority = zv::capabilities::Authority::shipped();
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(dispatcher.has(c.name));
    EXPECT_TRUE(authority.check(c.name, {"main", "main", true}));
    zv::dispatch_test::ReplyLog replies;
    ASSERT_TRUE(dispatcher.dispatch({c.name, zv::json::parse(c.args), replies.sink()}));
    EXPECT_EQ(replies.first(), c.answer);
  }

  // The bridge's own calls name the same keys (read from the interface's source when it is present).
  const fs::path bridge = fs::path(ZV_SOURCE_DIR) / "ui/src/lib/ipc/bridge.ts";
  if (!fs::exists(bridge)) return;
  std::ifstream in(bridge);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  for (const auto& expected : {"call<string>('begin_probe', { config, tags })", "call<null>('end_probe', { session })",
                               "call<DelayResult>('probe_delay', { session, tag })",
                               "call<number>('probe_node', { host, port })",
                               "call<SpeedResult>('probe_speed', { session, tag })",
                               "call<SpeedResult>('probe_speed_up', { session, tag })",
                               "call<boolean>('save_quality_report', { png })"})
    EXPECT_NE(text.find(expected), std::string::npos) << "the interface no longer calls " << expected;
}

TEST(DiagnosticsCommands, AnArgumentThatIsNoByteArrayIsRefusedBeforeTheCommandRuns) {
  zv::dispatcher::Runtime runtime;
  zv::dispatcher::ManagedState state;
  state.manage<quality_report::SaveDialog>(std::make_shared<NoDialog>());
  zv::dispatcher::Dispatcher dispatcher(runtime, state);
  ASSERT_TRUE(zv::command_tables::install_commands(dispatcher));
  for (const char* args : {R"({"png":[256]})", R"({"png":"iVBOR"})", R"({"png":[-1]})"}) {
    zv::dispatch_test::ReplyLog replies;
    ASSERT_TRUE(dispatcher.dispatch({"save_quality_report", zv::json::parse(args), replies.sink()}));
    EXPECT_TRUE(replies.first().starts_with("error invalid args `png` for command `save_quality_report`")) << args;
  }
}

}  // namespace
