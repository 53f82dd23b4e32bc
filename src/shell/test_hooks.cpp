/*
 * With VESMARK_TEST_HOOKS defined, lets a test steer the program through environment variables;
 * otherwise the same functions are empty, so callers need no conditions of their own.
 * install_test_hooks() injects the script and turns page messages into report lines and actions,
 * while the apply functions overwrite settings in place and so have to run before those settings
 * are used.
 */
#include "src/shell/test_hooks.hpp"

#ifdef VESMARK_TEST_HOOKS
#include <cstdlib>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "common/files.hpp"
#endif

namespace shell {

#ifdef VESMARK_TEST_HOOKS
void install_test_hooks(App& app, const SharedCore& core, EventSink& sink) {
  if (const char* script = std::getenv("VESMARK_TEST_SCRIPT")) {
    if (auto text = zv::read_file_limited(script, 1 << 20)) app.add_user_script(*text);
  }
  const char* report = std::getenv("VESMARK_TEST_REPORT");
  if (!report) return;
  // Copied because the handler outlives this call. The handler holds sink and app by reference, so
  // both must outlive it.
  std::string file = report;
  // Script messages arrive on the main thread, one at a time.
  app.add_message_handler("vesmarkTest", [file, core, &sink, &app](const std::string& message) {
    // The stream is closed at the end of the statement, so the line has left the buffer before the
    // next action starts.
    auto append = [&](const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; };
    append(message);
    auto parsed = zv::parse_json(message);
    if (!parsed || !parsed->is_object()) return;
    // Comes before the phase change below: a message with both keys pushes the state with the old
    // phase.
    if (parsed->value("emitState", false)) {
      auto locked = core->lock();
      emit_state(sink, *locked);
    }
    if (auto phase = parsed->find("phase"); phase != parsed->end() && phase->is_string()) {
      // Puts the connection into a phase without a core, for the tray's phase checks.
      for (int p = 0; p <= static_cast<int>(connection::Phase::Failed); ++p) {
        // Tries the values from 0 up to Failed, so Failed has to stay the last phase; an unknown
        // name changes nothing.
        auto candidate = static_cast<connection::Phase>(p);
        if (connection::wire_name(candidate) != phase->get<std::string>()) continue;
        auto locked = core->lock();
        locked->phase = candidate;
      }
    }
    if (parsed->value("pid", false)) append(zv::json({{"step", "pid"}, {"pid", ::getpid()}}).dump());
    if (parsed->value("exit", false)) app.request_exit(0);
  });
}

namespace {

// The test's stand-ins for outside hosts, from the file VESMARK_TEST_OUTSIDE names; none without it.
std::optional<zv::json> test_outside_document() {
  const char* file = std::getenv("VESMARK_TEST_OUTSIDE");
  if (!file) return std::nullopt;
  auto text = zv::read_file_limited(file, 1 << 16);
  if (!text) return std::nullopt;
  auto doc = zv::parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return *doc;
}

}  // namespace

void apply_test_outside_hosts(network_info::Settings& settings) {
  auto doc = test_outside_document();
  if (!doc) return;
  // A key that is absent keeps the present value, so the document may name just some of the hosts.
  settings.geo_url = doc->value("geoUrl", settings.geo_url);
  settings.trace_url = doc->value("traceUrl", settings.trace_url);
  settings.trace_v6_url = doc->value("traceV6Url", settings.trace_v6_url);
  if (doc->contains("caFile")) settings.ca_file = doc->value("caFile", std::string());
}

void apply_test_probe_hosts(probe::Settings& settings) {
  auto doc = test_outside_document();
  if (!doc) return;
  settings.latency_urls = doc->value("latencyUrls", settings.latency_urls);
  settings.download_urls = doc->value("downloadUrls", settings.download_urls);
  settings.upload_url = doc->value("uploadUrl", settings.upload_url);
  settings.download_limit = doc->value("downloadLimit", settings.download_limit);
  settings.upload_limit = doc->value("uploadLimit", settings.upload_limit);
  if (doc->contains("caFile")) settings.ca_file = doc->value("caFile", std::string());
}

void apply_test_update_endpoints(app_update::Settings& settings) {
  if (!std::getenv("VESMARK_TEST_REPORT")) return;
  // Endpoints equal to the defaults count as not chosen by the test, so an override must be in
  // settings before this call.
  if (settings.endpoints == app_update::default_settings().endpoints) settings.endpoints = {"https://127.0.0.1:1/latest.json"};
}
#else
void install_test_hooks(App&, const SharedCore&, EventSink&) {}
void apply_test_update_endpoints(app_update::Settings&) {}
void apply_test_outside_hosts(network_info::Settings&) {}
void apply_test_probe_hosts(probe::Settings&) {}
#endif

}  // namespace shell
