// What the recovery-code show and check views read and call: a model that holds a new recovery code while it
// is shown, the positions it asks back, and the texts around it. The account window's controller and the
// settings window's credentials model each present their code through it. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/credentials/recovery_challenge.h"
#include "kestrove/core/secret.h"

namespace kestrove::app::model {

class RecoveryCodePresenting {
 public:
  virtual ~RecoveryCodePresenting() = default;
  virtual const std::vector<core::SecretBuffer>& recovery_groups() const = 0;
  virtual const appshared::credentials::RecoveryChallenge& challenge() const = 0;
  virtual const std::optional<std::string>& hint() const = 0;
  virtual const std::optional<std::string>& message() const = 0;
  virtual std::string recovery_code_title() const = 0;
  virtual std::optional<std::string> recovery_code_note() const = 0;
  virtual void print_recovery_code() = 0;
  virtual void copy_recovery_code() = 0;
  virtual void show_recovery_check() = 0;
  virtual void show_recovery_again() = 0;
  virtual void check_recovery(const std::vector<std::string>& answers) = 0;
};

// The number of characters of `text` (UTF-8) that are numerals of any script; ill-formed bytes count as none.
std::size_t numeral_count(std::string_view text);

}  // namespace kestrove::app::model
