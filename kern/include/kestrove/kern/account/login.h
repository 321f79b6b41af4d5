// Login: one login in progress on this device. begin() checks the password with the server and learns the
// second factors; a finish completes it with a one-time code or a WebAuthn answer and gives the Session, whose
// key the application keeps in its keychain. A device whose password was changed elsewhere needs the old
// password once (needs_old_password()); the core answers OldPasswordNeeded without it.
//
// The wrapper of a core object (see cancel::CancelToken): held by std::shared_ptr, not copyable, any thread.
// begin and the finishes are waiting calls (worker threads, never the main loop); the three accessors answer from
// what the login kept when it began and cannot fail. Passwords, codes and answers go over in wiping holders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/account.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/secret.h"

namespace kestrove::kern::account {

class LoginProtocol {
 public:
  virtual ~LoginProtocol() = default;
  virtual std::vector<records::Factor> factors() const = 0;
  virtual Result<records::Session> finish_totp(const records::SecretText& code,
                                               const std::optional<records::SecretText>& old_password) const = 0;
  virtual Result<records::Session> finish_webauthn(const records::SecretText& assertion_json,
                                                   const std::optional<records::SecretText>& old_password) const = 0;
  virtual bool needs_old_password() const = 0;
  virtual std::optional<std::string> webauthn_request() const = 0;
};

class Login final : public LoginProtocol {
 public:
  struct UnsafeFromHandle {};
  struct NoHandle {};

  // `home`: the profile home's absolute path; `server`: the server's address.
  static Result<std::shared_ptr<Login>> begin(const std::string& home, const std::string& server,
                                              const std::string& email, const records::SecretText& password,
                                              const std::string& device_name);

  Login(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}
  explicit Login(NoHandle) : handle_(0) {}
  ~Login() override;
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  std::uint64_t clone_handle() const;

  // The factors offered, as fixed when the login began.
  std::vector<records::Factor> factors() const override;
  Result<records::Session> finish_totp(const records::SecretText& code,
                                       const std::optional<records::SecretText>& old_password) const override;
  Result<records::Session> finish_webauthn(const records::SecretText& assertion_json,
                                           const std::optional<records::SecretText>& old_password) const override;
  bool needs_old_password() const override;
  // The WebAuthn request JSON kept from the start, if any.
  std::optional<std::string> webauthn_request() const override;

 private:
  const std::uint64_t handle_;
};

}  // namespace kestrove::kern::account
