// SharedError: the failures the shared code of both programs reports itself. They are two cases of the
// core's error, with the same meaning: Storage with a kind ("io" for the file system, "keychain" for the
// secret store) and NotLoggedIn (no key-encryption key on this device). Where the core's own error meets
// ours (opening the core), the core's error type converts a SharedError once, case for case.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrove::appshared {

class SharedError {
 public:
  enum class Kind : std::uint8_t { Storage, NotLoggedIn };

  static SharedError storage(std::string_view kind) { return SharedError(Kind::Storage, std::string(kind)); }
  static SharedError io() { return storage("io"); }
  static SharedError keychain() { return storage("keychain"); }
  static SharedError not_logged_in() { return SharedError(Kind::NotLoggedIn, {}); }

  Kind kind() const { return kind_; }
  // "io", "keychain", …; empty for NotLoggedIn.
  const std::string& storage_kind() const { return storage_kind_; }
  // The case as log lines name it: "Storage(io)", "NotLoggedIn".
  std::string describe() const;

  friend bool operator==(const SharedError&, const SharedError&) = default;

 private:
  SharedError(Kind kind, std::string storage_kind) : kind_(kind), storage_kind_(std::move(storage_kind)) {}
  Kind kind_;
  std::string storage_kind_;
};

template <class T>
using SharedResult = std::expected<T, SharedError>;

}  // namespace kestrove::appshared
