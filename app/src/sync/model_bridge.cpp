#include "sync/model_bridge.h"

#include <type_traits>
#include <variant>

namespace kestrove::app::sync::bridge {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

namespace shared_attention = appshared::attention;
using SharedItem = shared_attention::AttentionItem;

}  // namespace

model::SyncStatus to_model(const appshared::status::SyncStatus& status) {
  using Shared = appshared::status::SyncStatus;
  return std::visit(Overload{
                        [](const Shared::UpToDate&) -> model::SyncStatus { return model::sync_status::UpToDate{}; },
                        [](const Shared::Syncing& s) -> model::SyncStatus {
                          return model::sync_status::Syncing{static_cast<std::uint64_t>(s.remaining)};
                        },
                        [](const Shared::Offline&) -> model::SyncStatus { return model::sync_status::Offline{}; },
                        [](const Shared::Blocked& s) -> model::SyncStatus {
                          return model::sync_status::Blocked{s.block};
                        },
                        [](const Shared::QuotaFull&) -> model::SyncStatus { return model::sync_status::QuotaFull{}; },
                        [](const Shared::Problem& s) -> model::SyncStatus { return model::sync_status::Problem{s.text}; },
                    },
                    status.value);
}

model::CoreOpKind to_model(const kern::records::CoreOpKind& kind) {
  using K = kern::records::CoreOpKind;
  using C = model::CoreOpKind::Case;
  return std::visit(Overload{
                        [](const K::CreateFile&) { return model::CoreOpKind{C::CreateFile, {}}; },
                        [](const K::CreateFolder&) { return model::CoreOpKind{C::CreateFolder, {}}; },
                        [](const K::Modify&) { return model::CoreOpKind{C::Modify, {}}; },
                        [](const K::Rename&) { return model::CoreOpKind{C::Rename, {}}; },
                        [](const K::Delete&) { return model::CoreOpKind{C::Delete, {}}; },
                        [](const K::Restore&) { return model::CoreOpKind{C::Restore, {}}; },
                        [](const K::CreateMount& m) { return model::CoreOpKind{C::CreateMount, m.unit}; },
                    },
                    kind.value);
}

model::CoreSplitState to_model(const kern::records::CoreSplitState& state) {
  using S = kern::records::CoreSplitState;
  using C = model::CoreSplitState::Case;
  return std::visit(Overload{
                        [](const S::Creating&) { return model::CoreSplitState{C::Creating, 0, 0, {}}; },
                        [](const S::Moving& m) { return model::CoreSplitState{C::Moving, m.done, m.total, {}}; },
                        [](const S::Finishing&) { return model::CoreSplitState{C::Finishing, 0, 0, {}}; },
                        [](const S::Done&) { return model::CoreSplitState{C::Done, 0, 0, {}}; },
                        [](const S::Failed& f) { return model::CoreSplitState{C::Failed, 0, 0, f.reason}; },
                    },
                    state.value);
}

model::ShareJobIssue to_model(const appshared::sharing::ShareJobIssue& issue) {
  using K = appshared::sharing::ShareJobIssue::Kind;
  using M = model::ShareJobIssue::Kind;
  model::ShareJobIssue out;
  out.job_id = issue.job_id;
  out.name = issue.name;
  out.email = issue.email;
  out.item_id = issue.item_id;
  out.unit_id = issue.unit_id;
  out.title = issue.title();
  out.detail = issue.detail();
  std::visit(Overload{
                 [&out](const K::ConfirmKey& k) { out.kind = M::ConfirmKey, out.kind_text = k.fingerprint; },
                 [&out](const K::UnknownContact&) { out.kind = M::UnknownContact; },
                 [&out](const K::Failed& k) { out.kind = M::Failed, out.kind_text = k.text; },
                 [&out](const K::SplitFailed& k) { out.kind = M::SplitFailed, out.kind_text = k.reason; },
                 [&out](const K::Impossible& k) { out.kind = M::Impossible, out.kind_text = k.text; },
                 [&out](const K::Gone&) { out.kind = M::Gone; },
             },
             issue.kind.value);
  return out;
}

model::AttentionItem to_model(const SharedItem& item) {
  namespace a = model::attention;
  return std::visit(
      Overload{
          [](const SharedItem::ExtensionOff&) -> model::AttentionItem { return a::ExtensionOff{}; },
          [](const SharedItem::OlderExtension&) -> model::AttentionItem { return a::OlderExtension{}; },
          [](const SharedItem::Invite& i) -> model::AttentionItem {
            return a::Invite{i.invite, i.postponed, i.stalls_file_manager};
          },
          [](const SharedItem::Blocked& b) -> model::AttentionItem {
            return a::Blocked{b.block, b.stalls_file_manager};
          },
          [](const SharedItem::Stalled& s) -> model::AttentionItem { return a::Stalled{s.folder_id, s.name}; },
          [](const SharedItem::ContentLost&) -> model::AttentionItem { return a::ContentLost{}; },
          [](const SharedItem::SendFailed& s) -> model::AttentionItem { return a::SendFailed{s.item_ids}; },
          [](const SharedItem::MountRefused& m) -> model::AttentionItem { return a::MountRefused{m.folder_id, m.name}; },
          [](const SharedItem::ShareNotInTree& s) -> model::AttentionItem {
            return a::ShareNotInTree{s.mount_item_id, s.name};
          },
          [](const SharedItem::MountHeldBack& m) -> model::AttentionItem {
            return a::MountHeldBack{m.folder_id, m.name};
          },
          [](const SharedItem::Notice& n) -> model::AttentionItem { return a::Notice{n.notice}; },
          [](const SharedItem::NeedsRepair& n) -> model::AttentionItem { return a::NeedsRepair{n.folder_id, n.name}; },
          [](const SharedItem::StuckOp& s) -> model::AttentionItem {
            return a::StuckOp{s.op_id, to_model(s.kind), s.item};
          },
          [](const SharedItem::Splitting& s) -> model::AttentionItem {
            std::optional<model::CoreSplitState> state;
            if (s.state) state = to_model(*s.state);
            return a::Splitting{s.watch, state};
          },
          [](const SharedItem::Sharing& s) -> model::AttentionItem { return a::Sharing{s.line}; },
          [](const SharedItem::ShareIssue& s) -> model::AttentionItem { return a::ShareIssue{to_model(s.issue)}; },
      },
      item.value);
}

appshared::signout::StopChoice to_shared(const model::StopChoice& choice) {
  return {choice.op_id, choice.item_id, model::to_core(choice.kind), choice.name, choice.content_lost};
}

}  // namespace kestrove::app::sync::bridge
