/*
 * Turns the text of a refused action back into a Refusal value, so callers can branch on a code.
 * Fixed texts are compared in full first, then the password text, which carries a number, and last
 * the texts with a variable part, known by their ending or beginning. Text that fits none of these
 * gives Refusal::None.
 */
#include "kestrove/client/chain/refusal.h"

#include <array>
#include <utility>

#include "kestrove/client/chain/membership/membership.h"

namespace kestrove::client::chain {
namespace {

struct Whole {
  std::string_view text;
  Refusal kind;
};

// Several texts may share one kind. The count must equal the number of rows: a larger one
// compiles, but leaves rows with an empty text that match empty input.
constexpr std::array<Whole, 12> kWholeTexts{{
    {kNotShareable, Refusal::NotShareable},
    {kLinkNotShareable, Refusal::NotShareable},
    {kOnlyTheOwner, Refusal::OwnerOnly},
    {membership::kRuleOwnerOnly, Refusal::OwnerOnly},
    {kShareWithSelf, Refusal::ShareWithSelf},
    {kOwnerNotRemovable, Refusal::OwnerNotRemovable},
    {kEditorOnly, Refusal::EditorOnly},
    {kAppKeysFirst, Refusal::AppKeysFirst},
    {kBadExpiry, Refusal::BadExpiry},
    {kNoSuchLink, Refusal::NoSuchItem},
    {kItemNotFound, Refusal::NoSuchItem},
    {kLogOutInstead, Refusal::LogOutInstead},
}};

}  // namespace

std::string password_text(std::size_t minimum) {
  return "Het wachtwoord van een link moet minstens " + std::to_string(minimum) +
         " tekens hebben; er is geen link gemaakt.";
}

Refusal refusal_of(std::string_view text) {
  for (const auto& whole : kWholeTexts) {
    if (text == whole.text) return whole.kind;
  }
  // Built once, on the first call, from the same function that words the message, so the number in
  // both agrees.
  static const std::string kPassword = password_text(kLinkPasswordMinimum);
  if (text == kPassword) return Refusal::PasswordTooShort;
  // Here the variable part comes first, as in chain_member, which puts a user id before
  // kSuffixNotMember.
  if (text.ends_with(kSuffixNotMember)) return Refusal::NotMember;
  if (text.ends_with(kSuffixAlreadyMember)) return Refusal::AlreadyMember;
  if (text.ends_with(kSuffixUnknownLink)) return Refusal::NoSuchItem;
  if (text.starts_with(kPrefixDeletedMember)) return Refusal::DeletedMemberFirst;
  if (text.starts_with(kPrefixNoAccount)) return Refusal::NoAccount;
  return Refusal::None;
}

}  // namespace kestrove::client::chain
