// The lines bench/report.py reads from a bench's output, among the lines for the reader:
//   @bench FIGURE | SIDE | VALUE     one round of FIGURE; SIDE is "ours" or "peer NAME"
//   @goal FIGURE | GOAL              "ratio >= X", "ratio <= X", "ours <= X", "ours >= X", or words
//   @check NAME | pass               a condition the bench checked ("FAILED ..." when it did not hold)
// FIGURE names its unit at the end ("... MiB/s", "... CPU s/GiB"); ratio is ours over the peer.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

inline void report(const std::string& figure, const std::string& side, double value) {
  std::printf("@bench %s | %s | %.4g\n", figure.c_str(), side.c_str(), value);
  std::fflush(stdout);
}

inline void report_goal(const std::string& figure, const std::string& goal) {
  std::printf("@goal %s | %s\n", figure.c_str(), goal.c_str());
  std::fflush(stdout);
}

}  // namespace bench
