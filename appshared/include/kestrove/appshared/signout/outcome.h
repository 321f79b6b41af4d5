// How a sign-out ended, and every Dutch text the sign-out shows: the question about unsent work, its
// buttons, and the message after the run. Plain values; safe on every thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestrove/appshared/signout/open_work.h"
#include "kestrove/appshared/texts/reworded.h"
#include "kestrove/kern/error/core_error.h"

namespace kestrove::appshared::signout {

class SignOutOutcome {
 public:
  struct SignedOut {
    std::optional<std::filesystem::path> preserved;  // the preserved folder left after tidying
    std::optional<std::filesystem::path> copies;     // the folder of saved copies
    bool keychain_cleared = true;
    int without_copy = 0;
    friend bool operator==(const SignedOut&, const SignedOut&) = default;
  };
  struct CopyFailed {  // still signed in
    CoreError error;
    friend bool operator==(const CopyFailed&, const CopyFailed&) = default;
  };
  struct NewWork {  // that many changes turned up while signing out; still signed in
    std::uint64_t count = 0;
    friend bool operator==(const NewWork&, const NewWork&) = default;
  };
  struct Failed {
    CoreError error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // Stopped after the desktop's sync domain was removed, with preserved files waiting in `preserved`.
  struct Interrupted {
    std::shared_ptr<const SignOutOutcome> inner;  // never null
    std::filesystem::path preserved;
    friend bool operator==(const Interrupted& a, const Interrupted& b);
  };
  struct CannotRead {  // the core's pending operations were not readable
    friend bool operator==(const CannotRead&, const CannotRead&) = default;
  };
  struct KeptSending {  // the user chose to send first
    friend bool operator==(const KeptSending&, const KeptSending&) = default;
  };
  struct Offline {
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  using Value = std::variant<SignedOut, CopyFailed, NewWork, Failed, Interrupted, CannotRead, KeptSending, Offline>;

  // Every case is an outcome.
  template <class Case>
    requires(!std::is_same_v<std::remove_cvref_t<Case>, SignOutOutcome> && std::is_constructible_v<Value, Case &&>)
  SignOutOutcome(Case&& outcome) : value(std::forward<Case>(outcome)) {}  // NOLINT: implicit on purpose
  static SignOutOutcome interrupted(SignOutOutcome inner, std::filesystem::path preserved) {
    return SignOutOutcome(Interrupted{std::make_shared<const SignOutOutcome>(std::move(inner)), std::move(preserved)});
  }

  // The preserved folder of Interrupted or SignedOut, which the caller opens for the user.
  std::optional<std::filesystem::path> preserved_folder() const;

  Value value;
  friend bool operator==(const SignOutOutcome&, const SignOutOutcome&) = default;
};

inline bool operator==(const SignOutOutcome::Interrupted& a, const SignOutOutcome::Interrupted& b) {
  return *a.inner == *b.inner && a.preserved == b.preserved;
}

namespace sign_out_text {
inline constexpr std::string_view kAnywayDetail =
    "Log je toch uit, dan blijft wat niet verstuurd is op dit systeem staan in een bewaarde map. Op Kestrove "
    "komt het niet meer.";
inline constexpr std::string_view kSendFirst = "Eerst versturen";
inline constexpr std::string_view kSignOutAnyway = "Toch uitloggen";
inline constexpr std::string_view kInterruptedDetail = texts::reworded::kSignOutInterruptedDetail;

// The question `ask` shows for this open work.
std::string question(const OpenWork& work);
// The message after a sign-out.
std::string result(const SignOutOutcome& outcome);
}  // namespace sign_out_text

}  // namespace kestrove::appshared::signout
