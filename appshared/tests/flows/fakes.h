// Fakes of the core's account objects for the flow tests: each hands out scripted results in order and
// records what it was called with (secrets copied into plain strings: these are tests) and on which thread.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/flows/backend.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::flows::fakes {

// Takes the next scripted result off the front of the queue, so results come out in the order in
// which the test pushed them. An empty queue marks the running test as failed and yields NotReady,
// because front() on an empty deque is undefined. T must therefore be constructible from a
// std::unexpected that holds a FlowError.
template <class T>
T next_of(std::deque<T>& script) {
  if (script.empty()) {
    ADD_FAILURE() << "a call the test did not script";
    return std::unexpected(FlowError::of(AccountFlowError::Kind::NotReady));
  }
  // Moved out before pop_front destroys the element; moving also lets results that cannot be
  // copied pass through.
  auto next = std::move(script.front());
  script.pop_front();
  return next;
}

// Builds the session that a scripted finish hands back. The user id and address are fixed, so a
// test chooses just the parts it compares later; without a check, recovery_check is left as a new
// Session has it.
inline Session session(std::string writer_id, std::string kek, std::optional<std::string> check = std::nullopt) {
  Session made;
  made.user_id = "u-1";
  made.writer_id = std::move(writer_id);
  made.email = "an@voorbeeld.nl";
  made.kek = kern::records::Secret::from_text(kek);
  if (check) made.recovery_check = kern::records::Bytes(check->begin(), check->end());
  return made;
}

// Owned copies of one finish call. The views a handle receives are not bound to outlive the call,
// and tests read the record afterwards.
struct FinishCall {
  std::string answer;  // the code or the assertion
  std::optional<std::string> old_password;
};

// A login whose second step is scripted. Both finish methods go through record(), so codes and
// assertions share one queue and one list of calls. The vectors have no lock: a test sets up the
// handle before it starts a flow and reads the records once the task is done.
class FakeLogin : public LoginHandle {
 public:
  std::vector<Factor> factors_given{Factor::Totp};
  std::optional<std::string> request;
  // Stays as the test set it; a finish that is given the old password does not clear it.
  bool needs_old = false;
  std::deque<FlowResult<Session>> finishes;
  std::vector<FinishCall> calls;
  std::vector<std::thread::id> threads;

  std::vector<Factor> factors() const override { return factors_given; }
  FlowResult<Session> finish_totp(std::string_view code, std::optional<std::string_view> old_password) override {
    return record(code, old_password);
  }
  FlowResult<Session> finish_webauthn(std::string_view assertion, std::optional<std::string_view> old_password) override {
    return record(assertion, old_password);
  }
  bool needs_old_password() const override { return needs_old; }
  std::optional<std::string> webauthn_request() const override { return request; }

 private:
  // Notes the thread and the arguments before it takes a result, so a call is on record even when
  // nothing was scripted for it. No old password stays nullopt and is thus distinct from an empty
  // one.
  FlowResult<Session> record(std::string_view answer, std::optional<std::string_view> old_password) {
    threads.push_back(std::this_thread::get_id());
    calls.push_back({std::string(answer), old_password ? std::optional<std::string>(*old_password) : std::nullopt});
    return next_of(finishes);
  }
};

// Scripted like FakeLogin, but without an old password or a record of threads: a call is just the
// code or the assertion.
class FakeReset : public RecoveryCodeResetHandle {
 public:
  std::vector<Factor> factors_given{Factor::Totp};
  std::optional<std::string> request;
  std::deque<FlowResult<NewRecoveryCode>> finishes;
  std::vector<std::string> calls;

  std::vector<Factor> factors() const override { return factors_given; }
  FlowResult<NewRecoveryCode> finish_totp(std::string_view code) override { return record(code); }
  FlowResult<NewRecoveryCode> finish_webauthn(std::string_view assertion) override { return record(assertion); }
  std::optional<std::string> webauthn_request() const override { return request; }

 private:
  FlowResult<NewRecoveryCode> record(std::string_view answer) {
    calls.emplace_back(answer);
    return next_of(finishes);
  }
};

// Builds the result of a reset; the check is copied byte for byte, so a test can compare it as
// plain text later.
inline NewRecoveryCode new_code(std::string code, std::string check) {
  return NewRecoveryCode{kern::records::SecretText::from_text(code), kern::records::Bytes(check.begin(), check.end())};
}

// Both finishes share one queue here too; a success carries a secret buffer instead of a session.
class FakeChange : public PasswordChangeHandle {
 public:
  std::vector<Factor> factors_given{Factor::Totp};
  std::optional<std::string> request;
  std::deque<FlowResult<core::SecretBuffer>> finishes;
  std::vector<std::string> calls;

  std::vector<Factor> factors() const override { return factors_given; }
  FlowResult<core::SecretBuffer> finish_totp(std::string_view code) override { return record(code); }
  FlowResult<core::SecretBuffer> finish_webauthn(std::string_view assertion) override { return record(assertion); }
  std::optional<std::string> webauthn_request() const override { return request; }

 private:
  FlowResult<core::SecretBuffer> record(std::string_view answer) {
    calls.emplace_back(answer);
    return next_of(finishes);
  }
};

// One finish of either kind; answer holds the typed code or the attestation, and nothing tells
// which of the two it was.
struct EnrollmentFinish {
  std::string home;
  std::string answer;
  std::string factor_name;
  std::string device;
};

// An enrollment that has begun. totp_start() is scripted, while webauthn_start() gives the same
// request each time. Both finishes go through record(), which can leave a profile in the home. The
// check and the code become new secret buffers on each call, so a change to the fields shows up in
// the next one.
class FakeEnrollment : public EnrollmentHandle {
 public:
  std::string check = "inschrijf-controle";
  std::string code = "ABCD-EFGH-JKMN-PQRS";
  std::deque<FlowResult<std::string>> totp_starts;
  std::deque<FlowResult<Session>> finishes;
  std::vector<EnrollmentFinish> calls;
  // Writes this into the home's profile when a finish is called, as the core does before it can fail.
  std::optional<std::string> writes_profile;

  core::SecretBuffer recovery_check() const override { return core::SecretBuffer::from_text(check); }
  core::SecretBuffer recovery_code() const override { return core::SecretBuffer::from_text(code); }
  FlowResult<Session> totp_finish(std::string_view home, std::string_view code_typed, std::string_view factor,
                                  std::string_view device) override {
    return record(home, code_typed, factor, device);
  }
  FlowResult<std::string> totp_start() override { return next_of(totp_starts); }
  FlowResult<Session> webauthn_finish(std::string_view home, std::string_view attestation, std::string_view factor,
                                      std::string_view device) override {
    return record(home, attestation, factor, device);
  }
  FlowResult<std::string> webauthn_start() override { return std::string(R"({"publicKey":{}})"); }

 private:
  FlowResult<Session> record(std::string_view home, std::string_view answer, std::string_view factor,
                             std::string_view device) {
    calls.push_back({std::string(home), std::string(answer), std::string(factor), std::string(device)});
    // This comes before next_of, so a scripted error leaves the profile behind in the home.
    if (writes_profile) {
      std::filesystem::create_directories(std::filesystem::path(home));
      // The stream is a temporary that closes at the end of this statement, so the file is
      // complete before the result goes back.
      std::ofstream(std::filesystem::path(home) / "profiel.json") << *writes_profile;
    }
    return next_of(finishes);
  }
};

// A recovery in two steps: a confirmation by mail, TOTP or WebAuthn, then set_password(), which
// yields an enrollment to finish. The confirmations share one queue and are told apart by the
// prefix in confirm_calls. The fake does not enforce the order of the steps.
class FakeRecovery : public RecoveryHandle {
 public:
  std::vector<Factor> factors_given{Factor::Totp};
  std::deque<FlowResult<void>> confirms;
  std::vector<std::string> confirm_calls;  // "mail:<code>", "totp:<code>", "webauthn:<json>"
  std::deque<FlowResult<std::shared_ptr<EnrollmentHandle>>> passwords;
  std::vector<std::string> password_calls;
  // Has the same index as password_calls and tells whether the home held a profile at that call,
  // so a test can see if an old one was moved away in time.
  std::vector<bool> password_saw_profile;

  std::vector<Factor> factors() const override { return factors_given; }
  FlowResult<std::string> webauthn_request() override { return std::string("herstel-verzoek"); }
  FlowResult<void> confirm_email_code(std::string_view code) override { return confirm("mail:", code); }
  FlowResult<void> confirm_totp(std::string_view code) override { return confirm("totp:", code); }
  FlowResult<void> confirm_webauthn(std::string_view json) override { return confirm("webauthn:", json); }
  FlowResult<std::shared_ptr<EnrollmentHandle>> set_password(std::string_view home, std::string_view password) override {
    password_calls.emplace_back(password);
    password_saw_profile.push_back(std::filesystem::exists(std::filesystem::path(home) / "profiel.json"));
    return next_of(passwords);
  }

 private:
  FlowResult<void> confirm(std::string_view how, std::string_view code) {
    confirm_calls.push_back(std::string(how) + std::string(code));
    // Here an empty queue means success, unlike in next_of, so a test scripts only the refusals it
    // wants. To let the first confirmation pass and the second fail, it has to push a success
    // first.
    if (confirms.empty()) return {};
    return next_of(confirms);
  }
};

struct BeginLoginCall {
  std::string home;
  std::string email;
  std::string password;
  std::string device;
  // Looked up during the call, because the home may have changed again by the time the test reads
  // the record.
  bool home_had_profile = false;
};

// Stands in for the core: each call records its arguments and hands out the next scripted handle
// or error. Handles are shared pointers, so a test can keep its own, inspect the calls made on it
// and count who still holds it. The records have no lock, so a test reads them after the task is
// done; logins_answered is atomic because it may be polled while a worker runs.
class FakeBackend : public AccountBackend {
 public:
  std::deque<FlowResult<std::shared_ptr<LoginHandle>>> logins;
  std::vector<BeginLoginCall> login_calls;
  std::vector<std::thread::id> threads;

  std::deque<FlowResult<Invitation>> invitations;
  std::vector<std::string> lookups;
  FlowResult<Invitation> lookup_invitation(std::string_view link) override {
    lookups.emplace_back(link);
    return next_of(invitations);
  }
  std::deque<FlowResult<std::shared_ptr<EnrollmentHandle>>> enrollments;
  std::vector<std::pair<std::string, std::string>> accept_calls;  // link, password
  std::vector<bool> accept_saw_profile;
  // accept() is not told the home, so the test has to set this; left empty, the lookup falls in
  // the working directory.
  std::filesystem::path watched_home;  // where accept() looks for a profile
  FlowResult<std::shared_ptr<EnrollmentHandle>> accept(std::string_view link, std::string_view password) override {
    accept_calls.emplace_back(link, password);
    accept_saw_profile.push_back(std::filesystem::exists(watched_home / "profiel.json"));
    return next_of(enrollments);
  }
  // When set, begin_login waits for it before it answers; logins_answered counts the answers given.
  std::optional<std::shared_future<void>> gate;
  std::atomic<int> logins_answered{0};
  FlowResult<std::shared_ptr<LoginHandle>> begin_login(std::string_view home, std::string_view email,
                                                       std::string_view password, std::string_view device) override {
    // Blocks the thread that makes the call, so a test can act while a login is in progress. The
    // call is recorded only after the gate opens, and a test that never opens it leaves the worker
    // stuck.
    if (gate) gate->wait();
    // Counts in a destructor, which runs after the return value is built. Whoever sees the new
    // count therefore knows that the call is recorded and its result has left the queue.
    struct Count {
      std::atomic<int>& answered;
      ~Count() { ++answered; }
    } count{logins_answered};
    threads.push_back(std::this_thread::get_id());
    login_calls.push_back({std::string(home), std::string(email), std::string(password), std::string(device),
                           std::filesystem::exists(std::filesystem::path(home) / "profiel.json")});
    return next_of(logins);
  }
  std::deque<FlowResult<std::shared_ptr<PasswordChangeHandle>>> changes;
  std::vector<std::pair<std::string, std::string>> change_calls;  // current and new password
  FlowResult<std::shared_ptr<PasswordChangeHandle>> begin_password_change(std::string_view, std::string_view current,
                                                                          std::string_view next) override {
    change_calls.emplace_back(current, next);
    return next_of(changes);
  }
  std::deque<FlowResult<std::shared_ptr<RecoveryHandle>>> recoveries;
  std::vector<std::pair<std::string, std::string>> recovery_calls;  // address, code
  FlowResult<std::shared_ptr<RecoveryHandle>> begin_recovery(std::string_view email, std::string_view code) override {
    recovery_calls.emplace_back(email, code);
    return next_of(recoveries);
  }
  std::deque<FlowResult<std::shared_ptr<RecoveryCodeResetHandle>>> resets;
  std::vector<std::string> reset_keys;
  FlowResult<std::shared_ptr<RecoveryCodeResetHandle>> begin_recovery_code_reset(
      std::string_view, std::span<const std::uint8_t> kek) override {
    // The key's bytes become a string, so a test can compare them with the plain text it stored.
    reset_keys.emplace_back(kek.begin(), kek.end());
    return next_of(resets);
  }

};

// A session store over another that fails the next `failures` calls of store() with Storage("keychain").
class FlakySessionStore : public account::SessionStore {
 public:
  explicit FlakySessionStore(std::shared_ptr<account::SessionStore> inner) : inner_(std::move(inner)) {}
  // Counts down: at 2, the next two store() calls fail and the third reaches the inner store.
  // check_failures does the same for store_recovery_check().
  std::atomic<int> store_failures{0};
  std::atomic<int> check_failures{0};
  std::atomic<int> store_calls{0};

  SharedResult<bool> has_kek() override { return inner_->has_kek(); }
  SharedResult<void> store(std::span<const std::uint8_t> kek, std::optional<std::span<const std::uint8_t>> check,
                           std::string_view device_id) override {
    // Counted before the failure is decided, so failed attempts are included.
    ++store_calls;
    if (store_failures > 0) {
      --store_failures;
      // Returns before the inner store is touched, so an injected failure leaves nothing half
      // stored.
      return std::unexpected(SharedError::keychain());
    }
    return inner_->store(kek, check, device_id);
  }
  SharedResult<std::optional<std::string>> device_mark() override { return inner_->device_mark(); }
  SharedResult<void> store_device_mark(std::string_view mark) override { return inner_->store_device_mark(mark); }
  SharedResult<void> store_recovery_check(std::span<const std::uint8_t> check) override {
    if (check_failures > 0) {
      --check_failures;
      return std::unexpected(SharedError::keychain());
    }
    return inner_->store_recovery_check(check);
  }

 private:
  std::shared_ptr<account::SessionStore> inner_;
};

// Runs the loop until `task` is done and hands back its result.
template <class T>
T run(platform::loop::FakeLoop& loop, platform::loop::Task<T> task) {
  // The worker hands its result back through the loop, so the test thread has to drive the loop
  // for the task to finish.
  EXPECT_TRUE(loop.run_until([&] { return task.done(); }));
  return std::move(task.result());
}

// What every flow test stands on: a fake main loop on a fake clock, one worker, a home in a temporary
// directory, a keychain in memory and a scripted backend.
struct FlowWorld {
  // The order of the members matters, since they are built from top to bottom and destroyed in
  // reverse: loop uses clock, home comes from dir, keychain from secrets, and store wraps
  // keychain_store.
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  platform::loop::WorkerPool workers{1};
  test::TempDir dir{"flow"};
  // Only a path: the directory does not exist until something writes a profile.
  std::filesystem::path home = dir / "home";
  platform::keychain::MemorySecretStore secrets;
  account::Keychain keychain{secrets};
  std::shared_ptr<account::SessionStore> keychain_store =
      std::make_shared<account::KeychainSessionStore>(keychain, std::nullopt);
  // Wraps keychain_store, and both end in the same secrets, so stored() shows what arrived through
  // either.
  std::shared_ptr<FlakySessionStore> store = std::make_shared<FlakySessionStore>(keychain_store);
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();

  FlowThreads threads() { return FlowThreads{workers, loop}; }
  // The stored item's bytes as text, or "<none>".
  std::string stored(std::string_view account) {
    auto loaded = secrets.load(account);
    if (!loaded || !*loaded) return "<none>";
    return std::string((*loaded)->text());
  }
  void write_profile(const std::string& email, const std::string& writer) {
    std::filesystem::create_directories(home);
    // The texts go into the JSON unescaped, so they must not contain quotes or backslashes.
    std::ofstream(home / "profiel.json") << R"({"email":")" << email << R"(","writer_id":")" << writer << R"("})";
  }
};

inline core::SecretBuffer secret(std::string_view text) { return core::SecretBuffer::from_text(text); }

}  // namespace kestrove::appshared::flows::fakes
