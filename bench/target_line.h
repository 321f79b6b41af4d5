// One machine-readable line per target a benchmark measures, next to its own human-readable output.
// scripts/bench collects these lines from every benchmark into one table.
#pragma once

#include <cstdio>
#include <string>

namespace kestrove::bench {

enum class Aim { AtLeast, AtMost };

// Prints "target|<bench>|<what>|<measured>|<>= or <=><target>|pass or short" on stdout and returns whether the
// target was met. `what` names the measure (e.g. "1 GiB, 0 ms: bare / upload"); it must not contain '|'.
inline bool report_target(const std::string& bench, const std::string& what, double measured, Aim aim,
                          double target) {
  const bool met = aim == Aim::AtLeast ? measured >= target : measured <= target;
  std::printf("target|%s|%s|%.3g|%s%.3g|%s\n", bench.c_str(), what.c_str(), measured,
              aim == Aim::AtLeast ? ">=" : "<=", target, met ? "pass" : "short");
  std::fflush(stdout);
  return met;
}

}  // namespace kestrove::bench
