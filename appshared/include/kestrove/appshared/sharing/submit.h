// From the share window to the queue and the core: ShareSubmit turns what the user typed into one queued
// share job (or a refusal with its text); ShareFlow shares a unit with one address at once, outside the
// queue (look the address up, let the user acknowledge a changed key, share); LinkRules hold the rules of
// share links. All on the main loop.
//
// Sharing goes to the address the user typed, never to the one in the key record the server returned: a
// key for another address ends the attempt and nothing is shared (the server's answer must not decide who
// gets access). A key seen for the first time is used at once; its fingerprint stays visible.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrove/appshared/sharing/backends.h"
#include "kestrove/appshared/sharing/members.h"
#include "kestrove/appshared/sharing/records.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::appshared::sharing {

// What the submission needs of the share-job queue.
class ShareJobAdding {
 public:
  virtual ~ShareJobAdding() = default;
  // Queues a job for `target` with these addresses and role; absent when the queue is not attached to an
  // account.
  virtual std::optional<ShareJobAdd> add(const ShareJobTarget& target, const std::vector<std::string>& emails,
                                         ShareJobRole role) = 0;
};

struct ShareSubmitOutcome {
  struct Queued {
    std::string job_id;
    std::vector<std::string> emails;  // the addresses the job now shares with
    std::string message;
    friend bool operator==(const Queued&, const Queued&) = default;
  };
  struct Rejected {
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  using Value = std::variant<Queued, Rejected>;
  Value value;
  friend bool operator==(const ShareSubmitOutcome&, const ShareSubmitOutcome&) = default;
};

struct ShareSubmit {
  static constexpr std::string_view kNotReady = "Kestrove is nog niet klaar. Probeer het zo nog eens.";
  // `member_emails`: the addresses of the unit's current members (already_member_emails).
  static ShareSubmitOutcome submit(std::string_view text, ShareJobRole role, const ShareJobTarget& target,
                                   const std::vector<std::string>& member_emails, ShareJobAdding& queue);
  // Queues a job without recipients, so that the folder is prepared for a share link.
  static ShareSubmitOutcome prepare_for_link(const ShareJobTarget& target, ShareJobAdding& queue);
};

enum class ShareFlowError : std::uint8_t {
  NoLookup,          // share before a lookup
  InvalidEmail,      // no "@", or one at either end
  MustAcknowledge,   // the key changed and the user did not acknowledge it
  ChangedMeanwhile,  // the key changed between lookup and share; the lookup now holds the new one
  OtherAddress,      // the key found belongs to another address; nothing was shared
};

// The flow's own refusal, or the core's error unchanged.
using ShareFlowFailure = std::variant<ShareFlowError, kern::error::CoreError>;
template <class T>
using ShareFlowResult = std::expected<T, ShareFlowFailure>;

// Empty (no lookup) → looked up → acknowledged; a successful share and reset() go back to empty.
// Requires: the flow outlives the Tasks it returns.
class ShareFlow {
 public:
  static constexpr std::string_view kOtherAddress =
      "Kestrove kreeg voor dit adres de gegevens van een ander adres terug. Er is niets gedeeld.";

  explicit ShareFlow(ShareBackend& backend) : backend_(backend) {}

  const std::optional<ContactLookup>& lookup() const { return lookup_; }
  bool acknowledged() const { return acknowledged_; }

  platform::loop::Task<ShareFlowResult<ContactLookup>> look(std::string email);
  void acknowledge();
  void reset();
  platform::loop::Task<ShareFlowResult<void>> share(std::string folder_id, kern::records::Role role);

 private:
  ShareBackend& backend_;
  std::optional<ContactLookup> lookup_;
  bool acknowledged_ = false;
};

struct LinkRules {
  static constexpr std::size_t kMinimumPassword = 8;
  static constexpr std::array<int, 3> kExpiryChoices{7, 30, 90};  // days
  // At least kMinimumPassword Unicode scalar values.
  static bool password_ok(std::string_view password);
  // `days` after `now`, in milliseconds since 1970.
  static std::int64_t expiry(int days, std::chrono::system_clock::time_point now);
  static std::string_view warning(bool is_file);
};

}  // namespace kestrove::appshared::sharing
