/*
 * Turns an attention item into its title, its detail and its identifier. Title and detail first
 * answer the cases the app words itself and return early; what remains is converted by to_shared
 * and worded by the shared layer. The identifier skips that route and is built straight from the
 * item's own fields. No state is kept here between calls.
 */
#include "model/status_records.h"

#include <string_view>
#include <type_traits>

#include "model/reworded_texts.h"

namespace kestrove::app::model {
namespace {

template <class... Fs>
struct StatusOverloaded : Fs... {
  using Fs::operator()...;
};

using SharedItem = appshared::attention::AttentionItem;

// The item as the shared layer holds it, for its texts. A share issue keeps the texts its queue worded, so its
// card never asks the shared layer.
SharedItem to_shared(const AttentionItem& item) {
  using namespace attention;
  // The ShareIssue lambda is not a template, so overload resolution prefers it to the generic one,
  // which would otherwise try to build a SharedItem from the app's own type.
  return std::visit(StatusOverloaded{
                        [](const ShareIssue&) -> SharedItem { return {}; },  // not asked: see above
                        [](const auto& shared_case) -> SharedItem { return {shared_case}; },
                    },
                    item);
}

}  // namespace

std::string attention_title(const AttentionItem& item) {
  if (const auto* issue = std::get_if<attention::ShareIssue>(&item)) return issue->issue.title;
  return to_shared(item).title();
}

std::string attention_detail(const AttentionItem& item) {
  using appshared::requests::ExtensionNotice;
  if (const auto* issue = std::get_if<attention::ShareIssue>(&item)) return issue->issue.detail;
  if (std::holds_alternative<attention::ExtensionOff>(item)) return std::string(reworded::kExtensionOffDetail);
  // Two notices get the app's own text; another one, such as ReadOnlyRefused, falls through to the
  // shared wording.
  if (const auto* notice = std::get_if<attention::Notice>(&item)) {
    if (notice->notice == ExtensionNotice::PhoneNoFolders) return std::string(reworded::kPhoneNoFolders);
    if (notice->notice == ExtensionNotice::PhoneNotAllowed) return std::string(reworded::kPhoneNotAllowed);
  }
  return to_shared(item).detail();
}

std::string attention_id(const AttentionItem& item) {
  using namespace attention;
  // The prefix keeps cases apart that carry the same id: folder 7 gives uitnodiging-7 as an invite
  // and blokkade-7 as a block. Sharing and ShareIssue both start with delen-, and the part after
  // the job id separates them: delen-j1 against delen-j1-map when there is no address.
  return std::visit(
      StatusOverloaded{
          [](const Invite& i) { return "uitnodiging-" + i.invite.folder_id; },
          [](const Blocked& b) { return "blokkade-" + b.block.folder_id; },
          [](const Stalled& s) { return "stilstand-" + s.folder_id; },
          [](const SendFailed&) { return std::string("mislukt"); },
          [](const MountRefused& m) { return "geweigerd-" + m.folder_id; },
          [](const ShareNotInTree& s) { return "niet-in-boom-" + s.mount_item_id; },
          [](const MountHeldBack& m) { return "wacht-" + m.folder_id; },
          [](const Notice& n) { return "melding-" + std::string(appshared::requests::raw_value(n.notice)); },
          [](const NeedsRepair& n) { return "herstel-" + n.folder_id; },
          [](const StuckOp& s) { return "hangt-" + s.op_id; },
          [](const Splitting& s) { return "afsplitsen-" + s.watch.unit_id; },
          [](const Sharing& s) { return "delen-" + s.line.job_id; },
          [](const ShareIssue& s) { return "delen-" + s.issue.job_id + "-" + s.issue.email.value_or("map"); },
          [](const ExtensionOff&) { return std::string("extensie-uit"); },
          [](const OlderExtension&) { return std::string("oude-extensie"); },
          [](const ContentLost&) { return std::string("kopie-weg"); },
      },
      item);
}

}  // namespace kestrove::app::model
