// Talking to the user from the client layer: the interaction interface (Io), the ways a trust question may be
// answered (Confirm), and making text from the server safe to show. A server name, message or device name may
// carry control, bidirectional or invisible characters that would hide or reorder what the user reads;
// sanitize replaces each of them by "?", and every server text that becomes a user text passes through it.
// sanitize is pure and safe on any thread; an Io is used by one operation at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kestrove/client/client_error.h"

namespace kestrove::client {

// How an operation asks the user something or tells them something. Implementations that cannot ask fail the
// prompts with a User error naming their layer; message operations may drop the text.
class Io {
 public:
  virtual ~Io() = default;
  // Shows `prompt` and returns the typed answer.
  [[nodiscard]] virtual ClientResult<std::string> read_line(std::string_view prompt) = 0;
  // A prompt whose answer is not echoed; otherwise as read_line.
  [[nodiscard]] virtual ClientResult<std::string> read_secret_line(std::string_view prompt) = 0;
  // An ordinary message.
  virtual void out(std::string_view message) = 0;
  // A notice or warning.
  virtual void err(std::string_view message) = 0;
};

// The one interaction object of work that runs with nobody at hand to answer: it asks nothing and shows nothing.
// Both questions fail with the user error `Refusal`, so a question that would need a person's answer fails the
// step instead of waiting for one; both kinds of message are dropped, the notices (err) counted. Safe on any
// thread.
template <const std::string_view& Refusal>
class QuietIo final : public Io {
 public:
  [[nodiscard]] ClientResult<std::string> read_line(std::string_view /*prompt*/) override { return refuse(); }
  [[nodiscard]] ClientResult<std::string> read_secret_line(std::string_view /*prompt*/) override { return refuse(); }
  void out(std::string_view /*message*/) override {}
  void err(std::string_view /*message*/) override { swallowed_.fetch_add(1, std::memory_order_relaxed); }
  // The notices dropped so far.
  std::uint64_t swallowed() const { return swallowed_.load(std::memory_order_relaxed); }

 private:
  static ClientResult<std::string> refuse() { return std::unexpected(ClientError::user(std::string(Refusal))); }
  std::atomic<std::uint64_t> swallowed_{0};
};

// How a trust-on-first-use question is answered: ask through Io::read_line (only "ja" accepts), compare with a
// fingerprint given beforehand, or never ask and stop with NeedsConfirmation so the caller can ask later.
struct Confirm {
  struct Ask {
    friend bool operator==(const Ask&, const Ask&) = default;
  };
  struct Fingerprint {
    std::string text;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  };
  struct Defer {
    friend bool operator==(const Defer&, const Defer&) = default;
  };

  std::variant<Ask, Fingerprint, Defer> value;

  friend bool operator==(const Confirm&, const Confirm&) = default;
};

}  // namespace kestrove::client

namespace kestrove::client::io {

// Walks `text` as UTF-8 and replaces every character of the ranges U+0000–U+001F, U+007F–U+009F, U+061C,
// U+200B–U+200F, U+2028–U+202E, U+2060–U+2069 and U+FEFF by one "?"; every other character is copied as it
// is. A byte that does not begin a well-formed UTF-8 sequence also becomes one "?", so the result is always
// valid UTF-8 with as many characters as the input has characters and stray bytes.
std::string sanitize(std::string_view text);

// What a person typed without the white space around it: every character with the Unicode White_Space
// property (the ASCII spaces, tabs and line ends among them) at either end. Ill-formed bytes are never trimmed.
std::string_view trim(std::string_view text);

}  // namespace kestrove::client::io
