/*
 * Plays a security key in memory: the authenticator and every session it opens share one State,
 * guarded by its mutex. An operation first records its request, then waits for a touch if the test
 * holds it, then takes a scripted failure if one is queued, and only after that builds its answer.
 * A registration stores the credential and user id that later assertions answer with. Waiting
 * operations, touch(), cancel() and wait_for_waiters() meet on a single condition variable.
 */
#include "kestrove/platform/fido/fake_authenticator.h"

#include <chrono>
#include <random>
#include <utility>

namespace kestrove::platform::fido {

// Held by shared_ptr, so a session still works after the FakeAuthenticator that opened it is gone.
struct FakeAuthenticator::State {
  mutable std::mutex mutex;
  // Signals touches, cancels and changes of `waiting` alike. Its waiters look for different
  // things, so it needs notify_all: notify_one could wake one that goes straight back to sleep.
  std::condition_variable changed;
  bool plugged = false;
  bool has_pin = false;
  bool built_in = false;
  std::deque<FidoError> failures;
  bool no_signature = false;
  bool no_user_handle = false;
  bool hold = false;
  bool ignore_cancel = false;
  // A count instead of a flag: one touch releases every operation already waiting, and none that
  // starts later.
  std::uint64_t touches = 0;
  std::size_t waiting = 0;
  Seen seen;
  Bytes credential_id;
  Bytes user_id;
  // Rises with each successful registration or assertion, not with failed ones.
  std::uint32_t counter = 0;
  // The fixed seed makes the same sequence of calls give the same bytes in every run.
  std::mt19937 random{20261219};

  Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
    return out;
  }
};

namespace {

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The authenticator data's first 37 bytes: a relying-party hash (here a stand-in: the id's bytes, padded),
// the flags and the signature counter.
Bytes head(const std::string& rp_id, std::uint8_t flags, std::uint32_t counter) {
  Bytes out(32, 0);
  // An id longer than 32 bytes is cut off; "ab" gives 61 62 and thirty zeros.
  for (std::size_t i = 0; i < rp_id.size() && i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(rp_id[i]);
  out.push_back(flags);
  // Highest byte first: a counter of 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));
  return out;
}

}  // namespace

// The PIN and verification flags are copied at opening, so a later plug() or unplug() does not
// change an open session.
class FakeAuthenticator::Session final : public KeySession {
 public:
  Session(std::shared_ptr<State> state, bool has_pin, bool built_in)
      : state_(std::move(state)), has_pin_(has_pin), built_in_(built_in) {}

  bool has_pin() const override { return has_pin_; }
  bool has_built_in_verification() const override { return built_in_; }

  FidoResult<MadeCredential> make_credential(const CredentialRequest& request,
                                            std::optional<std::string_view> pin) override {
    std::unique_lock lock(state_->mutex);
    // Recorded before the wait, so a test can inspect the request while the key is held, and also
    // when the operation fails.
    state_->seen.registrations.push_back(request);
    state_->seen.pins.push_back(pin ? std::optional<std::string>(std::string(*pin)) : std::nullopt);
    // The wait comes before the failure queue, so a cancelled operation leaves the scripted
    // failure for the next one.
    if (auto waited = wait(lock); !waited) return std::unexpected(waited.error());
    if (auto failure = next_failure()) return std::unexpected(*failure);
    state_->credential_id = state_->random_bytes(16);
    // Only one credential is kept: a new registration replaces the last.
    state_->user_id = request.user_id;
    MadeCredential made;
    made.credential_id = state_->credential_id;
    made.format = "none";
    // User present and verified, attested credential data attached.
    made.authenticator_data = head(request.rp_id, 0x45, ++state_->counter);
    made.authenticator_data.insert(made.authenticator_data.end(), 16, 0x00);  // AAGUID
    // The credential id's length as two bytes, highest first: 00 10 for the 16 bytes made above.
    made.authenticator_data.push_back(0);
    made.authenticator_data.push_back(static_cast<std::uint8_t>(made.credential_id.size()));
    append(made.authenticator_data, made.credential_id);
    // COSE key {1: 2 (EC2), 3: -7 (ES256), -1: 1 (P-256), -2: x, -3: y}
    const Bytes cose = {0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20};
    append(made.authenticator_data, cose);
    append(made.authenticator_data, state_->random_bytes(32));
    // Key -3 (0x22), then the header of a 32-byte string (0x58 0x20), for y. The whole comes to
    // 148 bytes: 37 + 16 + 2 + 16 for the parts up to the id, 77 for the key.
    made.authenticator_data.push_back(0x22);
    made.authenticator_data.push_back(0x58);
    made.authenticator_data.push_back(0x20);
    append(made.authenticator_data, state_->random_bytes(32));
    made.attestation_statement = {0xa0};
    made.transports = {"usb"};
    return made;
  }

  FidoResult<Assertion> get_assertion(const AssertionRequest& request, std::optional<std::string_view> pin) override {
    std::unique_lock lock(state_->mutex);
    state_->seen.assertions.push_back(request);
    state_->seen.pins.push_back(pin ? std::optional<std::string>(std::string(*pin)) : std::nullopt);
    if (auto waited = wait(lock); !waited) return std::unexpected(waited.error());
    if (auto failure = next_failure()) return std::unexpected(*failure);
    // Checked apart from the list below, because an empty list allows any credential and would
    // otherwise let a key without one answer.
    if (state_->credential_id.empty()) return std::unexpected(FidoError::NoCredentials);
    bool allowed = request.allowed.empty();
    for (const auto& id : request.allowed) allowed = allowed || id == state_->credential_id;
    if (!allowed) return std::unexpected(FidoError::NoCredentials);
    Assertion out;
    out.credential_id = state_->credential_id;
    out.authenticator_data = head(request.rp_id, 0x05, ++state_->counter);
    // The exchange clears the flag as it reads it, so it applies once. An assertion that failed
    // earlier on has not used it up.
    out.signature = std::exchange(state_->no_signature, false) ? Bytes{} : state_->random_bytes(70);
    out.user_handle = std::exchange(state_->no_user_handle, false) ? Bytes{} : state_->user_id;
    return out;
  }

  void cancel() override {
    std::lock_guard lock(state_->mutex);
    ++state_->seen.cancels;
    // Never cleared: every later operation of this session ends with Cancelled at once, and a new
    // try needs a new session.
    cancelled_ = true;
    state_->changed.notify_all();
  }

 private:
  // Requires: the lock is held.
  FidoResult<void> wait(std::unique_lock<std::mutex>& lock) {
    // Applies even when ignore_cancel is set, which only concerns a cancel that arrives during the
    // wait.
    if (cancelled_) return std::unexpected(FidoError::Cancelled);
    if (!state_->hold) return {};
    const auto touches = state_->touches;
    ++state_->waiting;
    // Wakes wait_for_waiters(), which watches this count.
    state_->changed.notify_all();
    // The wait releases the mutex while it sleeps; otherwise touch() and cancel() could not get
    // in.
    state_->changed.wait(lock, [&] { return (cancelled_ && !state_->ignore_cancel) || state_->touches != touches; });
    --state_->waiting;
    state_->changed.notify_all();
    // When a touch and a cancel both arrive before this thread wakes, the cancel wins.
    if (cancelled_ && !state_->ignore_cancel) return std::unexpected(FidoError::Cancelled);
    return {};
  }
  std::optional<FidoError> next_failure() {
    if (state_->failures.empty()) return std::nullopt;
    const auto failure = state_->failures.front();
    state_->failures.pop_front();
    return failure;
  }

  std::shared_ptr<State> state_;
  bool has_pin_;
  bool built_in_;
  bool cancelled_ = false;  // guarded by state_->mutex
};

FakeAuthenticator::FakeAuthenticator() : state_(std::make_shared<State>()) {}

void FakeAuthenticator::plug(bool has_pin, bool built_in_verification) {
  std::lock_guard lock(state_->mutex);
  state_->plugged = true;
  state_->has_pin = has_pin;
  state_->built_in = built_in_verification;
}

void FakeAuthenticator::unplug() {
  std::lock_guard lock(state_->mutex);
  state_->plugged = false;
}

void FakeAuthenticator::fail_next(FidoError error) {
  std::lock_guard lock(state_->mutex);
  state_->failures.push_back(error);
}

void FakeAuthenticator::next_assertion_without_signature() {
  std::lock_guard lock(state_->mutex);
  state_->no_signature = true;
}

void FakeAuthenticator::next_assertion_without_user_handle() {
  std::lock_guard lock(state_->mutex);
  state_->no_user_handle = true;
}

// Switching the hold off does not release operations already waiting; they still need touch() or a
// cancel.
void FakeAuthenticator::hold_touch(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold = hold;
}

void FakeAuthenticator::ignore_cancel(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_cancel = ignore;
}

void FakeAuthenticator::touch() {
  std::lock_guard lock(state_->mutex);
  ++state_->touches;
  state_->changed.notify_all();
}

// Returns false when the time runs out. More waiters than `count` also satisfy it.
bool FakeAuthenticator::wait_for_waiters(std::size_t count) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->waiting >= count; });
}

std::size_t FakeAuthenticator::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

FakeAuthenticator::Seen FakeAuthenticator::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

Bytes FakeAuthenticator::credential_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->credential_id;
}

Bytes FakeAuthenticator::user_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->user_id;
}

FidoResult<std::vector<KeyInfo>> FakeAuthenticator::keys() {
  std::lock_guard lock(state_->mutex);
  ++state_->seen.list_calls;
  if (!state_->plugged) return std::vector<KeyInfo>{};
  return std::vector<KeyInfo>{KeyInfo{"/dev/fake-key", "Proef", "Testsleutel"}};
}

// The key's path is not looked at, and the attempt is counted even when nothing is plugged in.
FidoResult<std::shared_ptr<KeySession>> FakeAuthenticator::open(const KeyInfo&) {
  std::lock_guard lock(state_->mutex);
  ++state_->seen.opens;
  if (!state_->plugged) return std::unexpected(FidoError::Device);
  return std::make_shared<Session>(state_, state_->has_pin, state_->built_in);
}

}  // namespace kestrove::platform::fido
