// FakeAuthenticator: a security key for tests. It lists the keys a test plugs in, records every request it is
// given, and answers with what the test scripted, or by default like a key that holds an ES256 credential: a
// registration answers with an attestation of the format "none" and authenticator data that carry the
// credential (the public key's coordinates are random bytes: nothing here checks a signature); an assertion with
// authenticator data, a signature and the user handle of the registration.
//
// A test can hold the key "waiting for a touch" (hold_touch()): the operation then blocks on its worker until the
// test calls touch() or the ceremony cancels it. Safe on every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/platform/fido/authenticator.h"

namespace kestrove::platform::fido {

class FakeAuthenticator final : public Authenticator {
 public:
  struct Seen {
    std::size_t list_calls = 0;
    std::size_t opens = 0;
    std::vector<CredentialRequest> registrations;
    std::vector<AssertionRequest> assertions;
    std::vector<std::optional<std::string>> pins;  // the PIN given to each operation, in order
    std::size_t cancels = 0;
  };

  FakeAuthenticator();

  // The key plugged in (none at first: plug() puts one in; by default one that verifies its user by itself).
  void plug(bool has_pin = false, bool built_in_verification = true);
  void unplug();
  // The next operations fail with these errors, one each, before the default answers again.
  void fail_next(FidoError error);
  // The next assertion comes without a signature, or without a user handle.
  void next_assertion_without_signature();
  void next_assertion_without_user_handle();
  // Operations from now on wait for touch() (or cancel) before answering.
  void hold_touch(bool hold);
  // A key that goes on waiting for its touch when cancelled (its answer then arrives after the cancel).
  void ignore_cancel(bool ignore);
  // Lets every waiting operation answer.
  void touch();
  // Blocks until `count` operations wait for a touch (10 s at most); true when they do.
  bool wait_for_waiters(std::size_t count);
  std::size_t waiters() const;

  Seen seen() const;
  // The credential the last registration made, and the user id it was made for.
  Bytes credential_id() const;
  Bytes user_id() const;

  FidoResult<std::vector<KeyInfo>> keys() override;
  FidoResult<std::shared_ptr<KeySession>> open(const KeyInfo& key) override;

 private:
  class Session;
  friend class Session;

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrove::platform::fido
