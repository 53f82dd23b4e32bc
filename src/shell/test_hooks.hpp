// Hooks for the client's own integration tests, compiled only into test builds (VESMARK_TEST_HOOKS):
//   VESMARK_TEST_SCRIPT  a file whose script is injected into the page after the document loads;
//   VESMARK_TEST_REPORT  a file to which each message the page posts to `vesmarkTest` is appended as one
//                        line; the message {"emitState":true} also pushes a fresh `connection://state`,
//                        {"pid":true} appends {"step":"pid","pid":N}, {"phase":"CONNECTED"} sets the
//                        connection phase (wire name) and {"exit":true} asks for the exit;
//   VESMARK_TEST_OUTSIDE a JSON file {"geoUrl","traceUrl","traceV6Url","caFile"} that points the exit and
//                        network checks at the test's own servers; with "latencyUrls", "downloadUrls",
//                        "uploadUrl", "downloadLimit" and "uploadLimit" it also points the node tests there.
// Release builds compile the function to nothing, so no outside input can put a script into the page.
#pragma once

#include "src/desktop/app_update.hpp"
#include "src/diagnostics/network_info.hpp"
#include "src/diagnostics/probe.hpp"
#include "src/state/core.hpp"
#include "src/shell/app.hpp"

namespace shell {

void install_test_hooks(App& app, const SharedCore& core, EventSink& sink);
// Under a test harness (VESMARK_TEST_REPORT set) the update checker never leaves the machine: unless the
// test named its own endpoints, the built-in one is replaced by a closed loopback port.
void apply_test_update_endpoints(app_update::Settings& settings);
void apply_test_outside_hosts(network_info::Settings& settings);
void apply_test_probe_hosts(probe::Settings& settings);

}  // namespace shell
