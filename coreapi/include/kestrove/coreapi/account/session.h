// What the account objects hand the application when a device is signed in, the second factors they name, and
// what they draw on (random source, clock and the pause between attempts), so that a test can give them its own.
//
// A Session is plain owned data; its key-encryption key wipes itself when released. An Environment points at
// objects that must outlive every account object made with it; the process's own by default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kestrove/core/clock.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::coreapi::account {

// A second factor the server offers. The value is the wire tag.
enum class Factor : std::uint8_t { Totp = 0, WebAuthn = 1 };

// A signed-in device: the application keeps the key in its keychain and opens the core with it.
struct Session {
  std::string user_id;    // lower-case hyphenated UUID text
  std::string writer_id;  // this device's writer, same form
  std::string email;
  core::SecretKey32 kek;
  bool new_device = false;  // this sign-in set the device up
  // The recovery code's check value: set by an enrolment, never by a login.
  std::optional<core::SecretKey32> recovery_check;
};

struct Environment {
  core::RandomSource* random = &core::system_random();
  const core::Clock* clock = &core::system_clock();
  // A wait between two attempts of one request, on the same time as `clock`; empty: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> pause;
};

}  // namespace kestrove::coreapi::account
