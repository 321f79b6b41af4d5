// The attention cards of the menu-bar panel: everything that asks the user to look or act (an invitation, a
// folder that stopped syncing, changes that failed to send, a missing shared folder, a folder to repair, a
// share job that waits or needs the user, a message from the extension), in the order the panel shows them.
// One pure function builds the list from what the sync controller knows after a round; AttentionItem gives
// each card its stable id, title and detail. Nothing here keeps state, touches files or calls the core.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "kestrove/appshared/notices/invites.h"
#include "kestrove/appshared/notices/ledger.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/appshared/sharing/lines.h"
#include "kestrove/appshared/sharing/members.h"
#include "kestrove/appshared/sharing/records.h"
#include "kestrove/appshared/status/sync_status.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/fields.h"

namespace kestrove::appshared::attention {

// A shared folder the user took out of the synced folder.
struct UnmountedShare {
  std::string mount_item_id;
  std::string name;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.mount_item_id, s.name);
  }
  friend bool operator==(const UnmountedShare&, const UnmountedShare&) = default;
};

// A split the app watches, with the core's state of it (absent when the core has none).
struct SplitStatus {
  sharing::SplitWatch watch;
  std::optional<kern::records::CoreSplitState> state;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.watch, s.state);
  }
  friend bool operator==(const SplitStatus&, const SplitStatus&) = default;
};

// The state of the link between the synced folder and the file manager.
enum class DomainState : std::uint8_t { Ready, ExtensionOff, OlderExtension, Unknown };

struct AttentionInput {
  std::vector<status::UnitSnapshot> units;
  std::vector<kern::records::CorePendingOp> ops;
  std::vector<std::string> stalling;  // units that keep the file manager's full scan from completing
  bool scan_may_touch_copies = false;  // stall cards only while this holds
  std::vector<std::string> mounts_refused;
  std::vector<std::string> mounts_held_back;
  std::vector<UnmountedShare> unmounted_shares;
  DomainState domain = DomainState::Ready;
  std::vector<requests::ExtensionNotice> notices;
  std::vector<SplitStatus> splits;
  notices::FolderIds postponed_invites;
  notices::FolderIds invites_in_tree;
  std::vector<sharing::ShareJob> share_jobs;
  std::map<std::string, kern::records::CoreSplitState> share_split_states;  // by unit id
};

struct AttentionItem {
  using ExtensionOff = kern::records::NoValue<struct ExtensionOffTag>;
  using OlderExtension = kern::records::NoValue<struct OlderExtensionTag>;
  struct Invite {
    notices::PendingInvite invite;
    bool postponed = false;
    bool stalls_file_manager = false;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.invite, s.postponed, s.stalls_file_manager);
    }
    friend bool operator==(const Invite&, const Invite&) = default;
  };
  struct Blocked {
    status::BlockInfo block;
    bool stalls_file_manager = false;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.block, s.stalls_file_manager);
    }
    friend bool operator==(const Blocked&, const Blocked&) = default;
  };
  // A folder with its name, for the cases that carry just that.
  template <class Tag>
  struct Folder {
    std::string folder_id;
    std::string name;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.folder_id, s.name);
    }
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  using Stalled = Folder<struct StalledTag>;
  using ContentLost = kern::records::NoValue<struct ContentLostTag>;
  struct SendFailed {
    std::vector<std::string> item_ids;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.item_ids);
    }
    friend bool operator==(const SendFailed&, const SendFailed&) = default;
  };
  using MountRefused = Folder<struct MountRefusedTag>;
  struct ShareNotInTree {
    std::string mount_item_id;
    std::string name;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.mount_item_id, s.name);
    }
    friend bool operator==(const ShareNotInTree&, const ShareNotInTree&) = default;
  };
  using MountHeldBack = Folder<struct MountHeldBackTag>;
  struct Notice {
    requests::ExtensionNotice notice;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.notice);
    }
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  using NeedsRepair = Folder<struct NeedsRepairTag>;
  struct StuckOp {
    std::string op_id;
    kern::records::CoreOpKind kind;
    std::string item;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.op_id, s.kind, s.item);
    }
    friend bool operator==(const StuckOp&, const StuckOp&) = default;
  };
  struct Splitting {
    sharing::SplitWatch watch;
    std::optional<kern::records::CoreSplitState> state;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.watch, s.state);
    }
    friend bool operator==(const Splitting&, const Splitting&) = default;
  };
  struct Sharing {
    sharing::ShareJobLine line;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.line);
    }
    friend bool operator==(const Sharing&, const Sharing&) = default;
  };
  struct ShareIssue {
    sharing::ShareJobIssue issue;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.issue);
    }
    friend bool operator==(const ShareIssue&, const ShareIssue&) = default;
  };

  // Declaration order feeds hashing; keep it.
  using Value = std::variant<ExtensionOff, OlderExtension, Invite, Blocked, Stalled, ContentLost, SendFailed,
                             MountRefused, ShareNotInTree, MountHeldBack, Notice, NeedsRepair, StuckOp, Splitting,
                             Sharing, ShareIssue>;
  Value value;

  // The card's stable identity in the panel.
  std::string id() const;
  std::string title() const;
  std::string detail() const;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const AttentionItem&, const AttentionItem&) = default;
};

// The cards, in the panel's order.
std::vector<AttentionItem> aandacht_uit_toestand(const AttentionInput& input);

// A unit's name as the panel shows it: trimmed, "Een gedeelde map" when blank, and "Een map waar je geen
// toegang meer toe hebt" for a unit that is no longer accessible.
std::string unit_display_name(std::string_view name, bool unavailable);

}  // namespace kestrove::appshared::attention

KESTROVE_KERN_HASHABLE(kestrove::appshared::attention::UnmountedShare);
KESTROVE_KERN_HASHABLE(kestrove::appshared::attention::SplitStatus);
KESTROVE_KERN_HASHABLE(kestrove::appshared::attention::AttentionItem);
