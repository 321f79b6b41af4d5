/*
 * Converts shared status records into the app model's own. Both conversions visit a variant: the
 * issue's kind is flattened into an enum with a text, and an attention item is passed on unchanged
 * unless it holds a share issue, which goes through the first conversion.
 */
#include "sync/model_bridge.h"

#include <type_traits>
#include <variant>

namespace kestrove::app::sync::bridge {
namespace {

// Inherits from each lambda and joins their call operators into one overload set, from which
// std::visit picks the best match for each alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

namespace shared_attention = appshared::attention;
using SharedItem = shared_attention::AttentionItem;

}  // namespace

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
  // The texts of the kinds that carry one share the single field kind_text; UnknownContact and
  // Gone leave it untouched. There is no catch-all lambda, so a new alternative fails to compile
  // until it is handled here.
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
  // For a ShareIssue the non-template lambda wins over the generic one. Every other alternative
  // must convert to model::AttentionItem as it is, or this does not compile.
  return std::visit(
      Overload{
          [](const SharedItem::ShareIssue& s) -> model::AttentionItem { return a::ShareIssue{to_model(s.issue)}; },
          [](const auto& shared_case) -> model::AttentionItem { return shared_case; },
      },
      item.value);
}

}  // namespace kestrove::app::sync::bridge
