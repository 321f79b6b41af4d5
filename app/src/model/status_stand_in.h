// STAND-IN, to be replaced by appshared/status when it lands.
//
// The records of the shared status layer (sync status, attention items) and of the share-job queue (job lines
// and issues) that the app model and its views read, defined here only as far as the app needs them: their
// fields, and the texts of an attention item that its line shows. None of the logic that builds them (status
// from a round, attention items in order, notices) is here. When the shared layer arrives, this header and
// status_stand_in.cpp go, and the app includes the shared records under the same names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrove/appshared/requests/requests.h"

namespace kestrove::app::model {

// A folder that stopped syncing.
struct BlockInfo {
  enum class Reason : std::uint8_t { NeedsOwnerConfirmation, Tamper, KeyChanged, OwnKeyChanged, Other };
  std::string folder_id;
  std::string name;
  Reason reason = Reason::Other;
  std::optional<std::string> fingerprint;
  friend bool operator==(const BlockInfo&, const BlockInfo&) = default;
};
// "<name> wacht op je bevestiging" and the like; "Meld je opnieuw aan" when this device's own key changed.
std::string block_title(const BlockInfo& block);

// The status of the whole application after a round.
namespace sync_status {
struct Syncing {
  std::uint64_t remaining = 0;
  friend bool operator==(const Syncing&, const Syncing&) = default;
};
struct Blocked {
  BlockInfo block;
  friend bool operator==(const Blocked&, const Blocked&) = default;
};
struct Problem {
  std::string message;
  friend bool operator==(const Problem&, const Problem&) = default;
};
struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Offline {
  friend bool operator==(const Offline&, const Offline&) = default;
};
struct QuotaFull {
  friend bool operator==(const QuotaFull&, const QuotaFull&) = default;
};
}  // namespace sync_status
using SyncStatus = std::variant<sync_status::Syncing, sync_status::Blocked, sync_status::Problem, sync_status::UpToDate,
                                sync_status::Offline, sync_status::QuotaFull>;

// Progress of the pending uploads: operations still to send, the part sent (0 to 1) and the item being sent.
struct UploadProgress {
  std::uint64_t remaining = 0;
  double fraction = 0;
  std::optional<std::string> current;
  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

enum class DomainState : std::uint8_t { Ready, ExtensionOff, OlderExtension, Unknown };

// The kind of a pending local operation.
struct CoreOpKind {
  enum class Case : std::uint8_t { CreateFile, CreateFolder, Modify, Rename, Delete, Restore, CreateMount };
  Case kind = Case::CreateFile;
  std::string unit_id;  // CreateMount only
  friend bool operator==(const CoreOpKind&, const CoreOpKind&) = default;
};

// Progress of turning a folder into a shared unit of its own.
struct CoreSplitState {
  enum class Case : std::uint8_t { Creating, Moving, Finishing, Done, Failed };
  Case kind = Case::Creating;
  std::uint32_t done = 0;   // Moving
  std::uint32_t total = 0;  // Moving
  std::string reason;       // Failed
  friend bool operator==(const CoreSplitState&, const CoreSplitState&) = default;
};

struct PendingInvite {
  std::string folder_id;
  std::string name;
  std::string fingerprint;
  std::optional<std::string> sharer;
  bool already_in_tree = false;
  friend bool operator==(const PendingInvite&, const PendingInvite&) = default;
};

// The extension's notices are the request channel's own.
using ExtensionNotice = appshared::requests::ExtensionNotice;

struct SplitWatch {
  std::string unit_id;
  std::string item_id;
  std::string name;
  friend bool operator==(const SplitWatch&, const SplitWatch&) = default;
};

// The progress line of one running share job, with its texts as the queue words them.
struct ShareJobLine {
  std::string job_id;
  std::string name;
  std::string title;
  std::string detail;
  std::optional<double> progress;
  friend bool operator==(const ShareJobLine&, const ShareJobLine&) = default;
};

// A share job that needs the user, with its texts as the queue words them.
struct ShareJobIssue {
  enum class Kind : std::uint8_t { ConfirmKey, Failed, SplitFailed, Impossible, UnknownContact, Gone };
  std::string job_id;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> item_id;
  std::optional<std::string> unit_id;
  Kind kind = Kind::Failed;
  std::string kind_text;  // the fingerprint of ConfirmKey, the reason of Failed, SplitFailed and Impossible
  std::string title;
  std::string detail;
  friend bool operator==(const ShareJobIssue&, const ShareJobIssue&) = default;
};

// One thing that needs the user. The cases, in this order, are those of the shared status layer.
namespace attention {
struct Invite {
  PendingInvite invite;
  bool postponed = false;
  bool stalls_file_manager = false;
  friend bool operator==(const Invite&, const Invite&) = default;
};
struct Blocked {
  BlockInfo block;
  bool stalls_file_manager = false;
  friend bool operator==(const Blocked&, const Blocked&) = default;
};
struct Stalled {
  std::string folder_id;
  std::string name;
  friend bool operator==(const Stalled&, const Stalled&) = default;
};
struct SendFailed {
  std::vector<std::string> item_ids;
  friend bool operator==(const SendFailed&, const SendFailed&) = default;
};
struct MountRefused {
  std::string folder_id;
  std::string name;
  friend bool operator==(const MountRefused&, const MountRefused&) = default;
};
struct ShareNotInTree {
  std::string mount_item_id;
  std::string name;
  friend bool operator==(const ShareNotInTree&, const ShareNotInTree&) = default;
};
struct MountHeldBack {
  std::string folder_id;
  std::string name;
  friend bool operator==(const MountHeldBack&, const MountHeldBack&) = default;
};
struct Notice {
  ExtensionNotice notice = ExtensionNotice::ReadOnlyRefused;
  friend bool operator==(const Notice&, const Notice&) = default;
};
struct NeedsRepair {
  std::string folder_id;
  std::string name;
  friend bool operator==(const NeedsRepair&, const NeedsRepair&) = default;
};
struct StuckOp {
  std::string op_id;
  CoreOpKind kind;
  std::string item_id;
  friend bool operator==(const StuckOp&, const StuckOp&) = default;
};
struct Splitting {
  SplitWatch watch;
  std::optional<CoreSplitState> state;
  friend bool operator==(const Splitting&, const Splitting&) = default;
};
struct Sharing {
  ShareJobLine line;
  friend bool operator==(const Sharing&, const Sharing&) = default;
};
struct ShareIssue {
  ShareJobIssue issue;
  friend bool operator==(const ShareIssue&, const ShareIssue&) = default;
};
struct ExtensionOff {
  friend bool operator==(const ExtensionOff&, const ExtensionOff&) = default;
};
struct OlderExtension {
  friend bool operator==(const OlderExtension&, const OlderExtension&) = default;
};
struct ContentLost {
  friend bool operator==(const ContentLost&, const ContentLost&) = default;
};
}  // namespace attention

using AttentionItem =
    std::variant<attention::Invite, attention::Blocked, attention::Stalled, attention::SendFailed,
                 attention::MountRefused, attention::ShareNotInTree, attention::MountHeldBack, attention::Notice,
                 attention::NeedsRepair, attention::StuckOp, attention::Splitting, attention::Sharing,
                 attention::ShareIssue, attention::ExtensionOff, attention::OlderExtension, attention::ContentLost>;

// The title and explanation of an item, as its line and card show them.
std::string attention_title(const AttentionItem& item);
std::string attention_detail(const AttentionItem& item);
// The item's stable identifier ("uitnodiging-<folder>", "delen-<job>-<address>", …). Not unique: two share
// issues of one job for equal addresses, or a stalling folder listed twice, share one id.
std::string attention_id(const AttentionItem& item);

// The texts of an invitation, as the invite card and the attention items show them.
namespace invite_texts {
std::string headline(const PendingInvite& invite);
std::string detail(const PendingInvite& invite);
inline constexpr const char* kAccept = "Accepteren";
inline constexpr const char* kLater = "Niet nu";
inline constexpr const char* kExtra = "Extra zekerheid";
inline constexpr const char* kExtraText =
    "Dit is de controlecode van de deler. Wil je zeker weten van wie de map komt, vergelijk hem dan met de code "
    "die de deler in Kestrove ziet bij Instellingen, Account. Dat hoeft niet.";
}  // namespace invite_texts

// One pending change the user chose to stop sending.
struct StopChoice {
  std::string op_id;
  std::string item_id;
  CoreOpKind kind;
  std::string name;
  bool content_lost = false;
  friend bool operator==(const StopChoice&, const StopChoice&) = default;
};
// Whether stopping first saves a copy of the change's content: a new file or a modified one.
bool stop_has_content(const CoreOpKind& kind);

// How far a share job got with turning its folder into a shared unit of its own.
enum class ShareSplitPhase : std::uint8_t { Failed, Impossible, Needed, Running, Ready };

// The service's web domain, named where the space is full.
inline constexpr const char* kServiceWebDomain = "kestrove.nl";

}  // namespace kestrove::app::model
