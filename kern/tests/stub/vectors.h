// The golden bytes of ffi/tests/vectors/values.txt ("value <name> <hex>" lines), written by hand; the core's
// tests read the same file.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrove::kern::testing {

// Drops spaces and dashes, then reads the digits two at a time: "01 0A-ff" gives the bytes 01, 0A,
// FF. Empty text gives an empty vector, and a pair such as "zz" makes std::stoul throw.
inline std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (const char c : text) {
    if (c != ' ' && c != '-') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The map is filled on the first call and shared by later ones, so the returned reference stays
// valid. An unknown name fails the test without stopping it: the caller goes on with an empty
// vector.
inline const std::vector<std::uint8_t>& golden(const std::string& name) {
  static const std::map<std::string, std::vector<std::uint8_t>> values = [] {
    std::map<std::string, std::vector<std::uint8_t>> v;
    std::ifstream in(KESTROVE_FFI_VECTORS);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind, value_name, rest;
      words >> kind >> value_name;
      if (kind != "value") continue;
      std::getline(words, rest);
      v[value_name] = hex(rest);
    }
    return v;
  }();
  // Static because a reference to it is returned.
  static const std::vector<std::uint8_t> none;
  const auto found = values.find(name);
  EXPECT_NE(found, values.end()) << "no golden value " << name;
  return found == values.end() ? none : found->second;
}

}  // namespace kestrove::kern::testing
