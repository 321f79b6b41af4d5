// STAND-IN, to be replaced by appshared/status when it lands (see status_stand_in.h).
#include "model/status_stand_in.h"

#include <string_view>
#include <type_traits>

#include "model/reworded_texts.h"
#include "model/style.h"

namespace kestrove::app::model {
namespace {

// Joins several lambdas into one callable by inheriting from each and exposing all their call
// operators. std::visit then selects one by the type of the case at compile time, so a case added
// to the variant without a matching lambda stops the build instead of going unworded.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Invites, blocks and splits pass their names through here so their titles treat a name alike. The
// titles of the other cases that carry a name use it as it stands.
std::string shown_name(std::string_view name) { return display_name(name, false); }

// Gives the subject that opens a sentence, hence the capital in the fallback. A missing sharer and
// one of only white space both become "Iemand"; otherwise the name is returned without its outer
// white space.
std::string sharer_or_someone(const std::optional<std::string>& sharer) {
  if (!sharer) return "Iemand";
  auto trimmed = trim_white_space(*sharer);
  return trimmed.empty() ? "Iemand" : trimmed;
}

}  // namespace

// Two tests give four sentences: whether the folder was already accepted elsewhere, and whether a
// name is left after trimming. Without a name the quotes are dropped too, so no empty pair shows.
// For example, no sharer and the name " Werk " give: Iemand wil de map "Werk" met je delen.
std::string invite_texts::headline(const PendingInvite& invite) {
  const auto trimmed = trim_white_space(invite.name);
  const auto quoted = "\"" + trimmed + "\"";
  // This form addresses the user's own earlier acceptance, so the sharer is not named in it.
  if (invite.already_in_tree) {
    return trimmed.empty() ? "Accepteer een gedeelde map ook op dit systeem"
                           : "Accepteer de gedeelde map " + quoted + " ook op dit systeem";
  }
  return sharer_or_someone(invite.sharer) +
         (trimmed.empty() ? std::string(" wil een map met je delen") : " wil de map " + quoted + " met je delen");
}

// Branches on the same flag as the headline, so the two texts of one invitation describe the same
// situation. Change the condition in both together.
std::string invite_texts::detail(const PendingInvite& invite) {
  return invite.already_in_tree
             ? "Je hebt deze map op een ander systeem al geaccepteerd. Accepteer haar hier ook, dan zie je de "
               "bestanden op dit systeem."
             : "Accepteer je, dan staat de map meteen in je Kestrove-map. Kies je Niet nu, dan blijft ze hier op je "
               "wachten.";
}

namespace {

// Words one step of the split. The switch has no default, which lets the compiler warn when a case
// is added; the empty string at the end is reached only by a value outside the listed ones.
std::string split_progress_text(const CoreSplitState& state) {
  switch (state.kind) {
    case CoreSplitState::Case::Creating:
      return "De gedeelde map wordt aangemaakt.";
    case CoreSplitState::Case::Moving:
      // The counts are shown as the state holds them: done 3 and total 12 give "3 van 12
      // onderdelen zijn verplaatst." The wording is plural for a total of 1 as well.
      return std::to_string(state.done) + " van " + std::to_string(state.total) + " onderdelen zijn verplaatst.";
    case CoreSplitState::Case::Finishing:
      return "Het klaarzetten wordt afgerond.";
    case CoreSplitState::Case::Done:
      return "De map is klaargezet.";
    case CoreSplitState::Case::Failed:
      // The period is added here, so the reason is expected to be a phrase without its own closing
      // mark.
      return "Het klaarzetten lukte niet: " + state.reason + ".";
  }
  return {};
}

std::string notice_text(ExtensionNotice notice) {
  switch (notice) {
    case ExtensionNotice::ReadOnlyRefused:
      return "Deze map kun je alleen bekijken. Je wijziging is niet verstuurd, maar staat nog wel op dit systeem.";
    case ExtensionNotice::OwnerMustUseSharing:
      return "In deze map staat een gedeelde map. Gooi die eerst apart weg.";
    case ExtensionNotice::MemberLeftShare:
      return "De gedeelde map staat niet meer in jouw Kestrove. De eigenaar en de anderen houden haar.";
    // This sentence also serves as the detail of the separate ContentLost attention item, so an
    // edit here changes both.
    case ExtensionNotice::ContentLost:
      return "Kestrove kon een wijziging niet versturen omdat de kopie ervan verdwenen is. Bewaar het bestand nog "
             "eens.";
    case ExtensionNotice::MoveRefused:
      return "Een gedeelde map kan niet in een andere gedeelde map staan. Ze staat weer op haar oude plek.";
    case ExtensionNotice::OwnerStoppedSharing:
      return "Het delen is gestopt en de map staat in de prullenbak. Je kunt haar nog 30 dagen terughalen.";
    case ExtensionNotice::StopSharingFailed:
      return "Het delen stoppen is niet gelukt. De map staat er nog. Probeer het straks opnieuw.";
    case ExtensionNotice::MoveNotPossible:
      return "Dit kon niet naar die map. Het staat weer op zijn oude plek.";
    case ExtensionNotice::PhoneNoFolders:
      return std::string(reworded::kPhoneNoFolders);
    case ExtensionNotice::PhoneNotAllowed:
      return std::string(reworded::kPhoneNotAllowed);
  }
  return {};
}

// The notice's raw value, as its item id names it.
std::string_view notice_raw_value(ExtensionNotice notice) {
  // These strings end up in identifiers such as melding-readOnlyRefused, so renaming one changes
  // the identity of the item and not just a label. The returned views point at string literals,
  // which live as long as the program, so a caller may hold them without copying.
  switch (notice) {
    case ExtensionNotice::ReadOnlyRefused:
      return "readOnlyRefused";
    case ExtensionNotice::OwnerMustUseSharing:
      return "ownerMustUseSharing";
    case ExtensionNotice::MemberLeftShare:
      return "memberLeftShare";
    case ExtensionNotice::ContentLost:
      return "contentLost";
    case ExtensionNotice::MoveRefused:
      return "moveRefused";
    case ExtensionNotice::OwnerStoppedSharing:
      return "ownerStoppedSharing";
    case ExtensionNotice::StopSharingFailed:
      return "stopSharingFailed";
    case ExtensionNotice::MoveNotPossible:
      return "moveNotPossible";
    case ExtensionNotice::PhoneNoFolders:
      return "phoneNoFolders";
    case ExtensionNotice::PhoneNotAllowed:
      return "phoneNotAllowed";
  }
  return {};
}

// Receives only the reason, so its sentences say "deze map"; the folder's name appears in
// block_title, which is shown for the same block.
std::string block_detail(BlockInfo::Reason reason) {
  switch (reason) {
    case BlockInfo::Reason::NeedsOwnerConfirmation:
      return "Iemand wil deze map met je delen. Accepteer haar als je de bestanden wilt zien.";
    case BlockInfo::Reason::Tamper:
      return "De server liet iets zien wat niet klopt. Kestrove werkt deze map niet meer bij, zodat er niets "
             "verandert wat je niet wilt. Je bestanden op dit systeem blijven staan.";
    case BlockInfo::Reason::KeyChanged:
      return "De controlecode van iemand in deze map is veranderd sinds de vorige keer. Dat gebeurt alleen als "
             "die persoon een nieuw Kestrove-account heeft. Twijfel je, vraag het dan even na.";
    case BlockInfo::Reason::OwnKeyChanged:
      return "De server toont voor jouw account iets anders dan dit systeem kent. Meld je opnieuw aan om verder "
             "te gaan.";
    case BlockInfo::Reason::Other:
      return "Kestrove werkt deze map even niet bij. Je bestanden op dit systeem blijven staan.";
  }
  return {};
}

}  // namespace

// Tamper and Other deliberately share one title, because both mean that the folder has been
// halted; block_detail is where they differ.
std::string block_title(const BlockInfo& block) {
  switch (block.reason) {
    case BlockInfo::Reason::NeedsOwnerConfirmation:
      return shown_name(block.name) + " wacht op je bevestiging";
    case BlockInfo::Reason::KeyChanged:
      return shown_name(block.name) + " wacht op je controle";
    case BlockInfo::Reason::Tamper:
    case BlockInfo::Reason::Other:
      return shown_name(block.name) + " is stilgezet";
    // This reason concerns the user's own account and not one folder, so the title leaves the
    // folder's name out.
    case BlockInfo::Reason::OwnKeyChanged:
      return "Meld je opnieuw aan";
  }
  return {};
}

std::string attention_title(const AttentionItem& item) {
  using namespace attention;
  // std::visit requires one return type from all the lambdas, which is why bare literals are
  // wrapped in std::string here and in the two functions below.
  return std::visit(
      Overloaded{
          [](const Invite& i) {
            // A postponed invitation gets a short reminder with the folder's name, whether or not
            // it is already in the tree. The sharer disappears from the title this way;
            // attention_detail names them instead.
            return i.postponed ? shown_name(i.invite.name) + " wacht op je" : invite_texts::headline(i.invite);
          },
          [](const Blocked& b) { return block_title(b.block); },
          [](const Stalled& s) { return s.name + std::string(reworded::kStalledTitleSuffix); },
          [](const SendFailed& s) {
            // Exactly one item takes the singular sentence without a number. Any other count takes
            // the plural with the number in front: three ids give "3 bestanden zijn niet
            // verstuurd".
            return s.item_ids.size() == 1 ? std::string("Een bestand is niet verstuurd")
                                          : std::to_string(s.item_ids.size()) + " bestanden zijn niet verstuurd";
          },
          [](const MountRefused& m) { return m.name + " staat nog niet in je map"; },
          [](const ShareNotInTree& s) { return s.name + " staat niet meer in je map"; },
          [](const MountHeldBack& m) { return m.name + " komt zo"; },
          [](const Notice&) { return std::string("Bericht van Kestrove"); },
          [](const NeedsRepair& n) { return n.name + " moet even in orde worden gemaakt"; },
          [](const StuckOp&) { return std::string("Iets weggooien lukt niet"); },
          [](const Splitting& s) {
            const auto name = shown_name(s.watch.name);
            // The state is optional, so it is tested before it is read. A missing state and the
            // steps Creating, Moving and Finishing all fall through to the last sentence, which
            // says that the work is still going on.
            if (s.state && s.state->kind == CoreSplitState::Case::Failed) return name + " is niet klaargezet";
            if (s.state && s.state->kind == CoreSplitState::Case::Done) return name + " is klaar om te delen";
            return name + " wordt klaargezet om te delen";
          },
          [](const Sharing& s) { return s.line.title; },
          [](const ShareIssue& s) { return s.issue.title; },
          [](const ExtensionOff&) { return std::string(reworded::kExtensionOffTitle); },
          [](const OlderExtension&) { return std::string("Een oudere Kestrove draait nog"); },
          [](const ContentLost&) { return std::string("Bewaar een bestand nog eens"); },
      },
      item);
}

std::string attention_detail(const AttentionItem& item) {
  using namespace attention;
  // Shared by the invite and block cases, the two here whose detail can carry the extra sentence
  // on the file manager. The text is taken by value so that it can be extended in place and handed
  // back. Nothing is inserted between the two parts, so any space between them has to come from
  // the constant itself.
  const auto stalls = [](std::string text, bool stalls_file_manager) {
    if (stalls_file_manager) text += reworded::kStallsFileManager;
    return text;
  };
  // The first two lambdas capture by reference because they call stalls; the reference is sound
  // since the visit finishes before this function returns.
  return std::visit(
      Overloaded{
          [&](const Invite& i) {
            std::string text;
            // The detail complements the title: the postponed title leaves out who is sharing, so
            // this text opens with the sharer, or with "Iemand" when there is no usable name. An
            // invitation that is not postponed already has the sharer or the earlier acceptance in
            // its headline and uses the matching detail.
            if (i.postponed) {
              text = sharer_or_someone(i.invite.sharer) +
                     " wil deze map met je delen. Accepteer haar als je de bestanden wilt zien.";
            } else {
              text = invite_texts::detail(i.invite);
            }
            return stalls(std::move(text), i.stalls_file_manager);
          },
          [&](const Blocked& b) { return stalls(block_detail(b.block.reason), b.stalls_file_manager); },
          [](const Stalled&) { return std::string(reworded::kStalledDetail); },
          [](const SendFailed&) {
            return std::string(
                "Het staat nog veilig op dit systeem. Bewaar het nog eens of zet het ergens anders neer. Gooi je het "
                "weg, dan wacht dat tot het verstuurd is.");
          },
          [](const MountRefused&) {
            return std::string(
                "Iemand deelt deze map met je, maar ze kon nog niet in je Kestrove-map worden gezet. Probeer het "
                "opnieuw.");
          },
          [](const ShareNotInTree&) {
            return std::string(
                "Je hebt deze gedeelde map uit je Kestrove-map gehaald. De anderen hebben haar nog. Zet haar terug als "
                "je haar weer wilt zien.");
          },
          [](const MountHeldBack&) {
            return std::string(
                "Deze gedeelde map wacht op een andere map die nog geladen wordt. Dat lost zichzelf op.");
          },
          [](const Notice& n) { return notice_text(n.notice); },
          [](const NeedsRepair&) {
            return std::string(
                "Na een wijziging in wie erbij kan, moet deze map een nieuw slot krijgen. Tot dan kan er niets in "
                "veranderen. Het in orde maken gaat vanzelf als je op de knop drukt.");
          },
          [](const StuckOp&) {
            return std::string(
                "Kestrove kan iets wat je weggooide niet bij de server weghalen. Stop je ermee, dan komt het weer in "
                "je map te staan. Er gaat niets verloren.");
          },
          [](const Splitting& s) {
            // Without a state there is no step to word, so a fixed text is returned before the
            // dereference below.
            if (!s.state) return std::string(reworded::kSplitUnknownDetail);
            auto text = split_progress_text(*s.state);
            // Only a failure offers another try. The added sentence starts with a space because
            // the progress text already ends in a period: the reason "geen verbinding" gives "Het
            // klaarzetten lukte niet: geen verbinding. Je kunt het opnieuw proberen."
            if (s.state->kind == CoreSplitState::Case::Failed) text += " Je kunt het opnieuw proberen.";
            return text;
          },
          [](const Sharing& s) { return s.line.detail; },
          [](const ShareIssue& s) { return s.issue.detail; },
          [](const ExtensionOff&) { return std::string(reworded::kExtensionOffDetail); },
          [](const OlderExtension&) {
            return std::string(
                "Er draait nog een oudere versie van Kestrove. Kestrove probeert het zelf opnieuw; lukt dat over een "
                "paar minuten nog niet, start je systeem dan opnieuw op.");
          },
          [](const ContentLost&) { return notice_text(ExtensionNotice::ContentLost); },
      },
      item);
}

std::string attention_id(const AttentionItem& item) {
  using namespace attention;
  // Identifiers are built from ids and fixed words, not from names or progress, so an item keeps
  // its identifier while its texts change: a split stays afsplitsen-<unit> from Creating through
  // Done. Cases with a fixed word, such as mislukt, have the same identifier whatever they hold. A
  // share issue adds its address, or "map" without one, so two addresses within one job stay
  // distinct.
  return std::visit(
      Overloaded{
          [](const Invite& i) { return "uitnodiging-" + i.invite.folder_id; },
          [](const Blocked& b) { return "blokkade-" + b.block.folder_id; },
          [](const Stalled& s) { return "stilstand-" + s.folder_id; },
          [](const SendFailed&) { return std::string("mislukt"); },
          [](const MountRefused& m) { return "geweigerd-" + m.folder_id; },
          [](const ShareNotInTree& s) { return "niet-in-boom-" + s.mount_item_id; },
          [](const MountHeldBack& m) { return "wacht-" + m.folder_id; },
          [](const Notice& n) { return "melding-" + std::string(notice_raw_value(n.notice)); },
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

bool stop_has_content(const CoreOpKind& kind) {
  // True for the two kinds that bring file content of their own, a new file and a changed one.
  // Every other kind gives false, including one added later, until it is listed here.
  return kind.kind == CoreOpKind::Case::CreateFile || kind.kind == CoreOpKind::Case::Modify;
}

}  // namespace kestrove::app::model
