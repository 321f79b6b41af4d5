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
  // Three significant digits, but whole numbers in full from 1,000 up (no exponent in the table).
  const auto shown = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, value >= 1000 || value <= -1000 ? "%.0f" : "%.3g", value);
    return std::string(text);
  };
  std::printf("target|%s|%s|%s|%s%s|%s\n", bench.c_str(), what.c_str(), shown(measured).c_str(),
              aim == Aim::AtLeast ? ">=" : "<=", shown(target).c_str(), met ? "pass" : "short");
  std::fflush(stdout);
  return met;
}

}  // namespace kestrove::bench
