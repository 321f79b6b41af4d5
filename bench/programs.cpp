// The main of kestrove_benches (programs.h): runs the benchmark named by the program's name, as each benchmark's
// link build/bench/<name> calls it, or by its first argument (`kestrove_benches NAME ARGS...`).
#include "programs.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace kestrove::bench {
namespace {

std::map<std::string, ProgramMain>& programs() {
  static std::map<std::string, ProgramMain> added;
  return added;
}

}  // namespace

bool add_program(const char* name, ProgramMain run) {
  programs().emplace(name, run);
  return true;
}

}  // namespace kestrove::bench

int main(int argc, char** argv) {
  const auto& programs = kestrove::bench::programs();
  const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
  const std::string called = argc > 0 ? (slash ? slash + 1 : argv[0]) : "";
  if (auto it = programs.find(called); it != programs.end()) return it->second(argc, argv);
  if (argc > 1) {
    // Run as NAME ARGS..., with NAME in the place of the program's name.
    if (auto it = programs.find(argv[1]); it != programs.end()) return it->second(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "usage: %s BENCHMARK [ARGS...], or run through the link named after it; benchmarks:\n",
               called.c_str());
  for (const auto& [name, run] : programs) std::fprintf(stderr, "  %s\n", name.c_str());
  return 2;
}
