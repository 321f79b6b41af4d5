// The account objects' test fixture (coreapi/tests/account/account_fixture.h), made outside a running test and
// handed to C.
#include "kestrove_ffi_account_fixture.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "account/account_fixture.h"

namespace {

// A gtest fixture built as a plain object, so that C code can use its server and account without a
// test runner. make() sets everything up and must succeed before any other method is called. Text
// handed to C is kept in string members, because the callers only receive c_str() pointers into
// them.
class Account final : public kestrove::coreapi::account::test::AccountObjects {
 public:
  // The gtest base class leaves this pure virtual; the empty body is what lets the class be
  // instantiated.
  void TestBody() override {}
  bool make(bool passkey) {
    SetUp();
    // A fatal gtest assertion only returns from the function it stands in, so SetUp can come back
    // early without an exception. The server pointer is tested before it is used below.
    if (server_ == nullptr) return false;
    enrol(passkey);
    // HasFailure reads the result gtest keeps for the process outside a test, not one that belongs
    // to this object. A failure recorded earlier therefore also ends in false here.
    if (::testing::Test::HasFailure()) return false;
    // Without a secret no one-time code can be computed. A passkey account has no such factor, so
    // it skips this check.
    if (!passkey && totp_secret_.empty()) return false;
    // The getters return pointers into these five strings. Nothing writes to them after make(), so
    // those pointers hold until the fixture is freed.
    server_url_ = server_->base_url();
    user_id_ = user_.to_uuid_text();
    home_text_ = home_.path().string();
    recovery_text_ = std::string(recovery_->to_display().text());
    other_home_text_ = other_home_.path().string();
    return true;
  }
  // The result lives in code_, which email_code() and code_for_uri() also overwrite. A call to one
  // of the three ends the life of a pointer got from another.
  const char* next_code() {
    code_ = code();
    return code_.c_str();
  }
  const char* passkey_assert(const char* request) {
    const auto challenge = kestrove::client::test::SoftAuthenticator::challenge_of(request);
    // Without a challenge there is nothing to sign, so the answer is an empty string and the
    // authenticator is not asked.
    answer_ = challenge.empty() ? std::string() : authenticator_.assert_for(challenge);
    return answer_.c_str();
  }
  // Shares answer_ with passkey_assert(), so an attestation replaces the text of an earlier
  // assertion.
  const char* passkey_attest(const char* creation) {
    const auto challenge = kestrove::client::test::SoftAuthenticator::challenge_of(creation);
    answer_ = challenge.empty() ? std::string() : authenticator_.attest(challenge);
    return answer_.c_str();
  }
  const char* email_code() {
    // No mail yet gives an empty string, so C never receives null from here.
    code_ = server_->email_code(std::string(kestrove::coreapi::account::test::kEmail)).value_or("");
    return code_.c_str();
  }
  const char* invite(const char* email) {
    // The token has a string of its own; asking for a code leaves an earlier token pointer valid.
    token_ = server_->invite(email).token;
    return token_.c_str();
  }
  const char* code_for_uri(const char* uri) {
    auto secret = kestrove::testserver::totp::secret_from_uri(uri);
    code_ = secret ? code_for(*secret) : std::string();
    return code_.c_str();
  }
  void require_step_up_to_revoke() { server_->require_step_up_to_revoke(true); }
  bool change_elsewhere(const char* password) {
    // Failures stay recorded, so the state is read before and after the change. If one was already
    // there, a new one could not be told apart: the change is still attempted, but the result is
    // false.
    const bool before = !::testing::Test::HasFailure();
    change_password_elsewhere(password, 0x33);
    return before && !::testing::Test::HasFailure();
  }

  std::string server_url_, user_id_, home_text_, other_home_text_, code_, token_, recovery_text_, answer_;
};

}  // namespace

// Defined outside the unnamed namespace so that it is the type the C header declares. C sees only
// a pointer to it.
struct KestroveTestAccount {
  Account account;
};

namespace {
// Turns both ways of failing, a false from make() and a std::exception, into a printed line and
// null. The unique_ptr destroys a half-made fixture on either path.
KestroveTestAccount* make_account(bool passkey) {
  try {
    auto fixture = std::make_unique<KestroveTestAccount>();
    if (!fixture->account.make(passkey)) {
      std::fprintf(stderr, "the test account could not be made\n");
      return nullptr;
    }
    // From here the caller owns the fixture and gives it back through kestrove_test_account_free.
    return fixture.release();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the test account could not be made: %s\n", e.what());
    return nullptr;
  }
}
}  // namespace

extern "C" KestroveTestAccount* kestrove_test_account_new(void) { return make_account(false); }
extern "C" KestroveTestAccount* kestrove_test_account_new_with_passkey(void) { return make_account(true); }
extern "C" const char* kestrove_test_account_passkey_assert(KestroveTestAccount* f, const char* request_json) {
  return f->account.passkey_assert(request_json);
}
extern "C" const char* kestrove_test_account_passkey_attest(KestroveTestAccount* f, const char* creation_json) {
  return f->account.passkey_attest(creation_json);
}

// Null is accepted, as delete ignores it. Only destructors run here; TearDown is not called.
extern "C" void kestrove_test_account_free(KestroveTestAccount* fixture) { delete fixture; }

extern "C" const char* kestrove_test_account_server(const KestroveTestAccount* f) {
  return f->account.server_url_.c_str();
}
extern "C" const char* kestrove_test_account_email(const KestroveTestAccount*) {
  // C reads up to a null byte, so the constant must be null-terminated. The fixture argument plays
  // no part.
  return kestrove::coreapi::account::test::kEmail.data();
}
extern "C" const char* kestrove_test_account_password(const KestroveTestAccount*) {
  return kestrove::coreapi::account::test::kPassword.data();
}
extern "C" const char* kestrove_test_account_user_id(const KestroveTestAccount* f) { return f->account.user_id_.c_str(); }
extern "C" const char* kestrove_test_account_home(const KestroveTestAccount* f) { return f->account.home_text_.c_str(); }
extern "C" const char* kestrove_test_account_other_home(const KestroveTestAccount* f) {
  return f->account.other_home_text_.c_str();
}
extern "C" const char* kestrove_test_account_code(KestroveTestAccount* f) { return f->account.next_code(); }
extern "C" const char* kestrove_test_account_recovery_code(const KestroveTestAccount* f) {
  return f->account.recovery_text_.c_str();
}
extern "C" const char* kestrove_test_account_email_code(KestroveTestAccount* f) { return f->account.email_code(); }
extern "C" const char* kestrove_test_account_invite(KestroveTestAccount* f, const char* email) {
  return f->account.invite(email);
}
extern "C" const char* kestrove_test_account_code_for(KestroveTestAccount* f, const char* otpauth_uri) {
  return f->account.code_for_uri(otpauth_uri);
}
extern "C" int kestrove_test_account_change_password_elsewhere(KestroveTestAccount* f, const char* password) {
  return f->account.change_elsewhere(password) ? 1 : 0;
}
extern "C" void kestrove_test_account_require_step_up_to_revoke(KestroveTestAccount* f) {
  f->account.require_step_up_to_revoke();
}
