// The checks of a push registration's four texts, in the order they are made, with their refusals.
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>

namespace kestrove::coreapi::actions {

inline constexpr std::string_view kBadToken = "Het pushtoken is geen hex van 16 tot 100 bytes.";
inline constexpr std::string_view kBadEnvironment = "De omgeving is \"sandbox\" of \"production\".";
inline constexpr std::string_view kBadKind = "De soort is \"app\" of \"fileprovider\".";
inline constexpr std::string_view kBadApp = "De app is \"mac\" of \"mobiel\".";

// 16 to 100 bytes as hexadecimal digits of either case.
inline bool push_token_ok(std::string_view token) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return token.size() >= 32 && token.size() <= 200 && token.size() % 2 == 0 && std::ranges::all_of(token, hex);
}

// The refusal of the first text that fails its check, or none. The comparisons are exact.
inline std::optional<std::string_view> push_refusal(std::string_view token, std::string_view environment,
                                                    std::string_view kind, std::string_view app) {
  if (!push_token_ok(token)) return kBadToken;
  if (environment != "sandbox" && environment != "production") return kBadEnvironment;
  if (kind != "app" && kind != "fileprovider") return kBadKind;
  if (app != "mac" && app != "mobiel") return kBadApp;
  return std::nullopt;
}

}  // namespace kestrove::coreapi::actions
