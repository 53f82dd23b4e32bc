// The lines bench/report.py reads from a bench's output, among the lines for the reader:
//   @bench FIGURE | SIDE | VALUE     one round of FIGURE; SIDE is "ours", "peer NAME" or "before" (an older
//                                    core in the same rounds, see before_core())
//   @goal FIGURE | GOAL              "ratio >= X", "ratio <= X", "ours <= X", "ours >= X", or words
//   @check NAME | pass               a condition the bench checked ("FAILED ..." when it did not hold)
// FIGURE names its unit at the end ("... MiB/s", "... CPU s/GiB"); ratio is ours over the peer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline void report(const std::string& figure, const std::string& side, double value) {
  std::printf("@bench %s | %s | %.4g\n", figure.c_str(), side.c_str(), value);
  std::fflush(stdout);
}

// An older core that benches which start the core as a process measure in the same rounds as ours,
// as SIDE "before": VESMARK_BEFORE names it (bench/report.py --before). The host's speed drifts by
// a factor of two within minutes here, so only rounds taken side by side show a regression.
inline const char* before_core() {
  const char* c = std::getenv("VESMARK_BEFORE");
  return c != nullptr && *c != '\0' ? c : nullptr;
}

inline void report_goal(const std::string& figure, const std::string& goal) {
  std::printf("@goal %s | %s\n", figure.c_str(), goal.c_str());
  std::fflush(stdout);
}

}  // namespace bench
