// What the app shows of a running share job: one progress line while it works, one issue per problem that
// needs the user or failed; and every Dutch text about share jobs, by where it shows (names and lists, the share
// window, notifications, issues and their buttons). Folder names appear trimmed, "Een gedeelde map" when blank,
// between typographic quotes: “name”. Pure; on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kestrove/appshared/sharing/records.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/fields.h"

namespace kestrove::appshared::sharing {

// How a folder and a list of people are named in every text below.
struct ShareNameTexts {
  // "Map “name”"
  static std::string map(std::string_view name);
  // "de map “name”", for inside a sentence.
  static std::string in_sentence(std::string_view name);
  // "a", "a en b", "a, b en nog 1 ander", "a, b en nog 2 anderen".
  static std::string list(const std::vector<std::string>& addresses);
};

// The share window: its answers to what was typed, its hints, the recipients' status and the progress line.
struct ShareWindowTexts {
  static std::string sharing_title(std::string_view name, const std::vector<std::string>& addresses);
  static std::string queued(std::string_view name, const std::vector<std::string>& addresses);
  static constexpr std::string_view kAlreadyQueued =
      "Kestrove is hier al mee bezig. Je krijgt een melding als het klaar is.";
  static constexpr std::string_view kNoAddress = "Vul een e-mailadres in.";
  static std::string not_an_address(const std::vector<std::string>& pieces);
  static std::string already_member(const std::vector<std::string>& addresses);
  static constexpr std::string_view kHint =
      "Alleen mensen met een Kestrove-account. Na Delen gaat dit venster vanzelf dicht; Kestrove maakt het op de "
      "achtergrond af.";
  static std::string split_note(std::uint64_t bytes);
  static constexpr std::string_view kLinkNeedsSplit =
      "Een deellink kan zodra de map klaargezet is om te delen. Dat doet Kestrove op de achtergrond.";
  static constexpr std::string_view kLinkWaitsForSplit =
      "De map wordt klaargezet. Daarna kun je hier een deellink maken.";
  static std::string_view status(const ShareRecipient& recipient, bool split_done);
};

// The notifications of a job: shared, ready for a link, a key to look at.
struct ShareNoticeTexts {
  static std::string shared_title(std::string_view name, const std::vector<std::string>& addresses);
  static std::string_view shared_body(const std::vector<std::string>& addresses);
  static std::string ready_title(std::string_view name);
  static constexpr std::string_view kReadyBody = "Je kunt nu een deellink maken.";
  static constexpr std::string_view kConfirmNoticeTitle = "Kijk even voordat Kestrove deelt";
  static std::string confirm_notice_body(std::string_view name, std::string_view address);
};

// The issues of a job (ShareJobIssue's title and detail) and their buttons.
struct ShareIssueTexts {
  static std::string unknown_title(std::string_view address);
  static std::string unknown_detail(std::string_view name, std::string_view address);
  static std::string confirm_title(std::string_view address);
  static std::string confirm_detail(std::string_view name);
  static constexpr std::string_view kConfirmAction = "Toch delen";
  static constexpr std::string_view kDeclineAction = "Niet delen";
  static std::string gone_title(std::string_view name);
  static constexpr std::string_view kGoneDetail =
      "Kestrove heeft niets gedeeld. Misschien is de map weggegooid of verplaatst. Wil je haar toch delen, kies dan "
      "opnieuw Delen met Kestrove.";
  static std::string failed_title(std::string_view name, const std::optional<std::string>& address);
  static std::string failure(const ShareJobFailure& failure);
  static constexpr std::string_view kKeepsFailing = "Het delen lukt steeds niet. Probeer het later opnieuw.";
  static std::string split_stopped(std::string_view reason);
};

struct ShareJobLine {
  std::string job_id;
  std::string name;  // untrimmed
  std::string title;
  std::string detail;
  std::optional<double> progress;  // only while the split moves parts, with a total above 0

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.job_id, s.name, s.title, s.detail, s.progress);
  }
  friend bool operator==(const ShareJobLine&, const ShareJobLine&) = default;
};

struct ShareJobIssue {
  struct Kind {
    struct ConfirmKey {
      std::string fingerprint;
      template <class Self>
      static auto fields(Self& s) {
        return std::tie(s.fingerprint);
      }
      friend bool operator==(const ConfirmKey&, const ConfirmKey&) = default;
    };
    using UnknownContact = kern::records::NoValue<struct IssueUnknownContactTag>;
    struct Failed {
      std::string text;
      template <class Self>
      static auto fields(Self& s) {
        return std::tie(s.text);
      }
      friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct SplitFailed {
      std::string reason;
      template <class Self>
      static auto fields(Self& s) {
        return std::tie(s.reason);
      }
      friend bool operator==(const SplitFailed&, const SplitFailed&) = default;
    };
    struct Impossible {
      std::string text;
      template <class Self>
      static auto fields(Self& s) {
        return std::tie(s.text);
      }
      friend bool operator==(const Impossible&, const Impossible&) = default;
    };
    using Gone = kern::records::NoValue<struct IssueGoneTag>;
    using Value = std::variant<ConfirmKey, UnknownContact, Failed, SplitFailed, Impossible, Gone>;
    Value value;

    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.value);
    }
    friend bool operator==(const Kind&, const Kind&) = default;
  };

  std::string job_id;
  std::string name;
  std::optional<std::string> email;  // absent for a problem of the whole job
  std::optional<std::string> item_id;
  std::optional<std::string> unit_id;
  Kind kind;

  // The job id, "-", the address or "map".
  std::string id() const;
  // failed, splitFailed, unknownContact.
  bool can_retry() const;
  std::string title() const;
  std::string detail() const;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.job_id, s.name, s.email, s.item_id, s.unit_id, s.kind);
  }
  friend bool operator==(const ShareJobIssue&, const ShareJobIssue&) = default;
};

// The job's progress line, if it has one; `split_state` is the core's state of the split of its unit.
std::optional<ShareJobLine> share_job_line(const ShareJob& job,
                                           const std::optional<kern::records::CoreSplitState>& split_state);
std::vector<ShareJobIssue> share_job_issues(const ShareJob& job);

}  // namespace kestrove::appshared::sharing

KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::ShareJobLine);
KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::ShareJobIssue);
