// Share jobs: the stored record of one request to share a folder with one or more people. A job knows which
// folder, which unit it lives in (or will, once the folder has been split off as a unit of its own), how far
// that split has come, and per recipient how far sharing has come. The queue changes jobs step by step and
// stores the whole list after every change (job_file.h); the records themselves enforce no transition.
//
// Also here: what the queue reports (ShareJobEvent, ShareJobAdd), what the share window asks to share
// (ShareJobTarget), and the rules for the addresses the user types (ShareAddresses).
//
// Plain values: equality and hashing over every field in declared order (enumerations over case and
// payload). A ShareJob is identified by its `id`, a ShareRecipient by its `email`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/fields.h"

namespace kestrove::appshared::sharing {

using Moment = std::chrono::system_clock::time_point;

// The access a recipient gets; stored as "edit" or "view".
enum class ShareJobRole : std::uint8_t { Edit, View };

std::string_view role_text(ShareJobRole role);
// Exactly "edit" or "view"; nothing for any other text.
std::optional<ShareJobRole> role_from_text(std::string_view text);
ShareJobRole role_from_core(kern::records::Role role);
kern::records::Role core_role(ShareJobRole role);

// Why sharing cannot go on for a recipient or a whole job.
struct ShareJobFailure {
  using Yourself = kern::records::NoValue<struct YourselfTag>;  // the address is the user's own
  using NotOwner = kern::records::NoValue<struct NotOwnerTag>;  // the user does not own the folder or unit
  using Gone = kern::records::NoValue<struct GoneTag>;          // the folder no longer exists
  struct Other {  // any other failure, with the user text to show
    std::string text;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.text);
    }
    friend bool operator==(const Other&, const Other&) = default;
  };
  using Value = std::variant<Yourself, NotOwner, Gone, Other>;
  Value value;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const ShareJobFailure&, const ShareJobFailure&) = default;
};

// How far sharing with one person has come.
struct ShareRecipientState {
  using Waiting = kern::records::NoValue<struct WaitingTag>;  // not tried yet, or put back by the user
  using Retrying = kern::records::NoValue<struct RetryingTag>;  // failed for a passing reason; again at nextTry
  struct ConfirmKey {  // the user must confirm this check code before anything is shared
    std::string fingerprint;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.fingerprint);
    }
    friend bool operator==(const ConfirmKey&, const ConfirmKey&) = default;
  };
  struct Confirmed {  // the user confirmed this check code; sharing goes on with it
    std::string fingerprint;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.fingerprint);
    }
    friend bool operator==(const Confirmed&, const Confirmed&) = default;
  };
  using UnknownContact = kern::records::NoValue<struct UnknownContactTag>;  // no account has the address
  struct Failed {  // given up for this person
    ShareJobFailure failure;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.failure);
    }
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Done = kern::records::NoValue<struct DoneTag>;  // shared
  using Value = std::variant<Waiting, Retrying, ConfirmKey, Confirmed, UnknownContact, Failed, Done>;
  Value value;

  // Nothing is left for the queue to do without the user: confirmKey, failed, unknownContact, done.
  bool is_settled() const;
  // confirmKey, failed, unknownContact.
  bool needs_user() const;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const ShareRecipientState&, const ShareRecipientState&) = default;
};

// Where the split of the folder into a unit of its own stands.
struct ShareSplitPhase {
  using Needed = kern::records::NoValue<struct NeededTag>;  // must be split; nothing started yet
  using Running = kern::records::NoValue<struct RunningTag>;  // under way
  struct Failed {  // the last attempt failed with this reason; the user can retry
    std::string reason;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.reason);
    }
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Impossible {  // the folder cannot be prepared; the job will not go on
    ShareJobFailure failure;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.failure);
    }
    friend bool operator==(const Impossible&, const Impossible&) = default;
  };
  using Ready = kern::records::NoValue<struct ReadyTag>;  // no split needed, or it finished
  using Value = std::variant<Needed, Running, Failed, Impossible, Ready>;
  Value value;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const ShareSplitPhase&, const ShareSplitPhase&) = default;
};

struct ShareRecipient {
  std::string email;  // as given; typed addresses come through ShareAddresses::parse (trimmed, lowercase)
  ShareJobRole role = ShareJobRole::View;
  ShareRecipientState state;
  std::int64_t attempts = 0;  // failed share attempts so far
  std::optional<Moment> next_try;  // earliest next attempt while retrying

  static ShareRecipient make(std::string email, ShareJobRole role, ShareRecipientState state);

  friend bool operator==(const ShareRecipient&, const ShareRecipient&) = default;
};

struct ShareJob {
  std::string id;
  std::string account;  // the account the job belongs to
  std::optional<std::string> item_id;  // the folder to share, when the job was made for an item
  std::optional<std::string> parent_id;
  std::string name;  // display name of the folder, untrimmed
  std::optional<std::string> unit_id;  // the unit shared: known at once, or filled in by the split
  ShareSplitPhase split;
  std::int64_t split_attempts = 0;
  std::optional<std::int64_t> split_waits;  // waits while starting the split; cleared once it runs
  std::optional<Moment> next_try;  // earliest moment the split is taken up again
  std::vector<ShareRecipient> recipients;  // in the order added
  Moment created{};

  // split starts as ready without `needs_split`; otherwise running when a unit id is given, else needed.
  static ShareJob make(std::string id, std::string account, std::optional<std::string> item_id,
                       std::optional<std::string> parent_id, std::string name, std::optional<std::string> unit_id,
                       bool needs_split, std::vector<ShareRecipient> recipients, Moment created);

  // needed, running or failed.
  bool is_split_in_progress() const;
  // The given item id equals the job's, or the given unit id equals the job's (exact texts).
  bool concerns(const std::optional<std::string>& item, const std::optional<std::string>& unit) const;

  friend bool operator==(const ShareJob&, const ShareJob&) = default;
};

// What the queue reports to its owner (for notifications). Not stored.
struct ShareJobEvent {
  struct Shared {
    std::string job_id, name, unit_id;
    std::vector<std::string> emails;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.job_id, s.name, s.unit_id, s.emails);
    }
    friend bool operator==(const Shared&, const Shared&) = default;
  };
  struct UnknownContact {
    std::string job_id, name, email;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.job_id, s.name, s.email);
    }
    friend bool operator==(const UnknownContact&, const UnknownContact&) = default;
  };
  struct NeedsConfirmation {
    std::string job_id, name, email;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.job_id, s.name, s.email);
    }
    friend bool operator==(const NeedsConfirmation&, const NeedsConfirmation&) = default;
  };
  struct Failed {  // a recipient failed, or without an address the job itself
    std::string job_id, name;
    std::optional<std::string> email;
    std::string text;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.job_id, s.name, s.email, s.text);
    }
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Ready {  // the split finished
    std::string job_id, name, unit_id;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.job_id, s.name, s.unit_id);
    }
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Gone {
    std::string job_id, name;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.job_id, s.name);
    }
    friend bool operator==(const Gone&, const Gone&) = default;
  };
  using Value = std::variant<Shared, UnknownContact, NeedsConfirmation, Failed, Ready, Gone>;
  Value value;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const ShareJobEvent&, const ShareJobEvent&) = default;
};

// The answer of adding to the queue.
struct ShareJobAdd {
  struct Added {
    std::string job_id;
    std::vector<std::string> emails;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.job_id, s.emails);
    }
    friend bool operator==(const Added&, const Added&) = default;
  };
  struct AlreadyQueued {
    std::string job_id;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.job_id);
    }
    friend bool operator==(const AlreadyQueued&, const AlreadyQueued&) = default;
  };
  using Value = std::variant<Added, AlreadyQueued>;
  Value value;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const ShareJobAdd&, const ShareJobAdd&) = default;
};

// What the share window asks to share.
struct ShareJobTarget {
  std::optional<std::string> item_id;
  std::optional<std::string> parent_id;
  std::string name;
  std::optional<std::string> unit_id;
  bool needs_split = false;  // the folder must first become a unit

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.item_id, s.parent_id, s.name, s.unit_id, s.needs_split);
  }
  friend bool operator==(const ShareJobTarget&, const ShareJobTarget&) = default;
};

// The addresses the user types.
struct ShareAddresses {
  struct Parsed {
    std::vector<std::string> valid;    // trimmed, lowercased, each once, in order of first occurrence
    std::vector<std::string> invalid;  // likewise
    friend bool operator==(const Parsed&, const Parsed&) = default;
  };
  // Splits at white space, "," and ";"; trims white space and the brackets and quotes <>"'()[] from each
  // piece; lowercases it (full Unicode mapping); sorts it by looks_like_email.
  static Parsed parse(std::string_view text);
  // Exactly one "@", something before it, and a domain of at least three characters holding a "." that neither
  // begins nor ends it.
  static bool looks_like_email(std::string_view text);
  // Equal once both are trimmed of white space and lowercased.
  static bool same(std::string_view a, std::string_view b);
};

}  // namespace kestrove::appshared::sharing

KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::ShareJobFailure);
KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::ShareRecipientState);
KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::ShareSplitPhase);
// The two records with moments hash them as counts of the clock (the bindings' hashing knows no moments).
template <>
struct std::hash<kestrove::appshared::sharing::ShareRecipient> {
  std::size_t operator()(const kestrove::appshared::sharing::ShareRecipient& value) const noexcept;
};
template <>
struct std::hash<kestrove::appshared::sharing::ShareJob> {
  std::size_t operator()(const kestrove::appshared::sharing::ShareJob& value) const noexcept;
};
KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::ShareJobEvent);
KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::ShareJobAdd);
KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::ShareJobTarget);
