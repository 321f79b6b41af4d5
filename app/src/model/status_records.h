// The records of the status, the attention items and the share jobs as the app model and its views hold them.
// Where the shared status layer's record has the shape the views need, the model uses it under its own name
// (BlockInfo, UploadProgress, DomainState, PendingInvite, SplitWatch, ShareJobLine, the core's split state and
// operation kind, the cases of an attention item, the stop choice, the invitation texts). The rest are the app's
// own: a status and an attention item are plain variants the views visit case by case, a share issue carries the
// texts its queue worded. Their texts are the shared layer's: attention_title and attention_detail word an item
// through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrove/appshared/attention/attention.h"
#include "kestrove/appshared/notices/invites.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/appshared/signout/stop_sending.h"
#include "kestrove/appshared/sharing/lines.h"
#include "kestrove/appshared/sharing/members.h"
#include "kestrove/appshared/status/sync_status.h"
#include "kestrove/kern/records/enums.h"

namespace kestrove::app::model {

// A folder that stopped syncing; title() words it ("<name> wacht op je bevestiging", …).
using BlockInfo = appshared::status::BlockInfo;

// The status of the whole application after a round, as the shared status layer reports it; the views visit
// its value case by case.
using SyncStatus = appshared::status::SyncStatus;
namespace sync_status {
using UpToDate = SyncStatus::UpToDate;
using Syncing = SyncStatus::Syncing;
using Offline = SyncStatus::Offline;
using Blocked = SyncStatus::Blocked;
using QuotaFull = SyncStatus::QuotaFull;
using Problem = SyncStatus::Problem;  // its text is a finished Dutch sentence
}  // namespace sync_status

// Progress of the pending uploads: operations still to send, the part sent (0 to 1) and the item being sent.
using UploadProgress = appshared::status::UploadProgress;

using DomainState = appshared::attention::DomainState;

// The kind of a pending local operation, as the core reports it.
using CoreOpKind = kern::records::CoreOpKind;

// Progress of turning a folder into a shared unit of its own, as the core reports it.
using CoreSplitState = kern::records::CoreSplitState;

using PendingInvite = appshared::notices::PendingInvite;

// The extension's notices are the request channel's own.
using ExtensionNotice = appshared::requests::ExtensionNotice;

using SplitWatch = appshared::sharing::SplitWatch;

// The progress line of one running share job, with its texts as the queue words them.
using ShareJobLine = appshared::sharing::ShareJobLine;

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

// One thing that needs the user. The cases are the shared status layer's, in the order the panel's tables
// list them; a share issue keeps the app's own shape (the issue with the texts its queue worded).
namespace attention {
using SharedCase = appshared::attention::AttentionItem;
using Invite = SharedCase::Invite;
using Blocked = SharedCase::Blocked;
using Stalled = SharedCase::Stalled;
using SendFailed = SharedCase::SendFailed;
using MountRefused = SharedCase::MountRefused;
using ShareNotInTree = SharedCase::ShareNotInTree;
using MountHeldBack = SharedCase::MountHeldBack;
using Notice = SharedCase::Notice;
using NeedsRepair = SharedCase::NeedsRepair;
using StuckOp = SharedCase::StuckOp;
using Splitting = SharedCase::Splitting;
using Sharing = SharedCase::Sharing;
struct ShareIssue {
  ShareJobIssue issue;
  friend bool operator==(const ShareIssue&, const ShareIssue&) = default;
};
using ExtensionOff = SharedCase::ExtensionOff;
using OlderExtension = SharedCase::OlderExtension;
using ContentLost = SharedCase::ContentLost;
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
using InviteTexts = appshared::notices::InviteTexts;

// One pending change the user chose to stop sending; has_content(): stopping first saves a copy of the change's
// content (a new file or a modified one whose content is not known to be gone).
using StopChoice = appshared::signout::StopChoice;

// How far a share job got with turning its folder into a shared unit of its own.
enum class ShareSplitPhase : std::uint8_t { Failed, Impossible, Needed, Running, Ready };

// The service's web domain, named where the space is full.
inline constexpr std::string_view kServiceWebDomain = "kestrove.nl";

}  // namespace kestrove::app::model
