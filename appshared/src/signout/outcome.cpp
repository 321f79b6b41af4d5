/*
 * Turns the open work and the result of a sign-out into the Dutch sentences the user reads.
 * result() visits the outcome's variant and gives each alternative its own text. An interrupted
 * outcome wraps another one, so its text is built by a second visit with after_removal set, which
 * drops promises that nothing changed. That flag is the only context passed along; the functions
 * keep no state.
 */
#include "kestrove/appshared/signout/outcome.h"

#include <vector>

namespace kestrove::appshared::signout {

// Only these two alternatives carry a folder. An Interrupted is read from the outside, so its
// inner outcome need not be searched.
std::optional<std::filesystem::path> SignOutOutcome::preserved_folder() const {
  if (const auto* interrupted = std::get_if<Interrupted>(&value)) return interrupted->preserved;
  if (const auto* signed_out = std::get_if<SignedOut>(&value)) return signed_out->preserved;
  return std::nullopt;
}

namespace sign_out_text {

std::string question(const OpenWork& work) {
  const std::uint64_t count = work.count();
  // The question can come up with a count of zero, so this case gets its own wording instead of "0
  // bestanden".
  if (count == 0) return std::string(texts::reworded::kSignOutStillHandingOver);
  // When a source was missing or syncing had not settled, the count is a lower bound, hence
  // "minstens" (at least).
  const std::string prefix = work.certain ? "Nog" : "Nog minstens";
  if (count == 1) return prefix + " 1 bestand is niet verstuurd. Eerst versturen, of toch uitloggen?";
  return prefix + " " + std::to_string(count) + " bestanden zijn niet verstuurd. Eerst versturen, of toch uitloggen?";
}

namespace {

std::string joined(const std::vector<std::string>& sentences) {
  std::string text;
  for (const auto& sentence : sentences) {
    if (!text.empty()) text += ' ';
    text += sentence;
  }
  return text;
}

// Sentences are added in reading order and joined with single spaces, so each optional part must
// be a complete sentence of its own.
std::string signed_out(const SignOutOutcome::SignedOut& done) {
  std::vector<std::string> sentences{"Je bent uitgelogd."};
  if (done.preserved) sentences.emplace_back(texts::reworded::kSignedOutPreserved);
  if (done.copies) sentences.emplace_back("Een kopie van wat nog verstuurd moest worden staat apart bewaard.");
  if (done.without_copy > 0) {
    std::string sentence = "Van ";
    sentence += done.without_copy == 1 ? "1 bestand" : std::to_string(done.without_copy) + " bestanden";
    sentence += " had Kestrove al geen kopie meer, dus dat kon niet apart bewaard worden.";
    // Content missing from the core may still be on disk, so this hint is given only when a
    // preserved folder exists to look in.
    if (done.preserved) sentence += " Stond het nog op dit systeem, dan staat het in de bewaarde map.";
    sentences.push_back(std::move(sentence));
  }
  if (!done.keychain_cleared) {
    sentences.emplace_back("De sleutelhanger kon niet helemaal leeg; Kestrove maakt dat af bij de volgende start.");
  }
  sentences.emplace_back("Log weer in met hetzelfde adres, dan komt je Kestrove-map terug.");
  return joined(sentences);
}

// `after_removal`: the desktop's sync domain is gone already, so "nothing changed" no longer holds.
std::string text_of(const SignOutOutcome& outcome, bool after_removal) {
  // A local struct cannot capture the function's parameter, so the flag is carried as a member.
  // Having one overload per alternative means a new outcome fails to compile until it has a text.
  struct Visit {
    bool after_removal;
    std::string operator()(const SignOutOutcome::SignedOut& done) const { return signed_out(done); }
    std::string operator()(const SignOutOutcome::CopyFailed&) const {
      std::string text =
          "Kestrove kon niet alles wat nog niet verstuurd was apart bewaren, dus je bent nog ingelogd.";
      // Once the domain is removed this reassurance would be untrue, so it is left out. CannotRead
      // and Failed below do the same with theirs.
      if (!after_removal) text += " Er is niets weggegooid.";
      return text;
    }
    std::string operator()(const SignOutOutcome::NewWork& work) const {
      std::string text = "Net voor het uitloggen ";
      text += work.count == 1 ? "kwam er 1 wijziging" : "kwamen er " + std::to_string(work.count) + " wijzigingen";
      return text + " bij. Je bent nog ingelogd en Kestrove verstuurt het eerst.";
    }
    std::string operator()(const SignOutOutcome::Failed&) const {
      return after_removal ? "Uitloggen lukte nu niet. Je bent nog ingelogd. Probeer het zo nog eens."
                           : "Uitloggen lukte nu niet. Je bent nog ingelogd en er ging niets verloren. Probeer het "
                             "zo nog eens.";
    }
    std::string operator()(const SignOutOutcome::Interrupted& interrupted) const {
      // The inner outcome is told as happening after removal, then the detail about the
      // interruption follows. A Failed inside therefore loses "er ging niets verloren".
      return text_of(*interrupted.inner, true) + " " + std::string(kInterruptedDetail);
    }
    std::string operator()(const SignOutOutcome::CannotRead&) const {
      std::string text =
          "Kestrove kon niet nagaan wat er nog verstuurd moet worden, dus je bent nog ingelogd.";
      if (!after_removal) text += " Er is niets veranderd.";
      return text + " Probeer het zo nog eens.";
    }
    // This text and the offline one ignore after_removal: the flow ends with either of them before
    // it removes the domain.
    std::string operator()(const SignOutOutcome::KeptSending&) const {
      return "Je bent nog ingelogd. Kestrove verstuurt eerst wat nog klaarstaat; log daarna uit.";
    }
    std::string operator()(const SignOutOutcome::Offline&) const {
      return "Er is geen verbinding met Kestrove. Uitloggen kan pas als er weer verbinding is; er is niets "
             "veranderd.";
    }
  };
  return std::visit(Visit{after_removal}, outcome.value);
}

}  // namespace

std::string result(const SignOutOutcome& outcome) { return text_of(outcome, false); }

}  // namespace sign_out_text

}  // namespace kestrove::appshared::signout
