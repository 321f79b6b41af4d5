/*
 * Builds the client's error values from failures in the crypto and API layers and turns each into
 * the Dutch text a user reads. The from() overloads settle on one case of the variant case_, and
 * message() later reads that case back through kind(). On the way up, with_unit_name() can add a
 * name that the code raising the error did not have.
 */
#include "kestrove/client/client_error.h"

#include <string>
#include <utility>

#include "kestrove/client/io.h"

namespace kestrove::client {
namespace {

// Starts with a space because message() appends it directly to the server's text.
constexpr std::string_view kRotationHint =
    " Er is toegang ingetrokken; de eigenaar moet eerst `kestrove share rotate <pad>` uitvoeren.";

}  // namespace

namespace error {

std::string key_changed_message(std::string_view name) {
  return "De sleutel van " + std::string(name) +
         " is veranderd. Dit kan een aanval zijn. Er is niets gewijzigd. Controleer de vingerafdruk met de ander en "
         "gebruik `--trust-new-key` als die klopt.";
}

}  // namespace error

// Out of line: inlined into callers, GCC 12 reports the moved-from optional text as maybe uninitialised.
ClientError ClientError::needs_confirmation(std::string fingerprint, std::optional<std::string> unit_name,
                                            core::Id16 user_id, bool changed) {
  return ClientError{NeedsConfirmation{std::move(fingerprint), std::move(unit_name), user_id, changed}};
}

ClientError ClientError::key_changed(std::optional<std::string> email, core::Id16 user_id) {
  return ClientError{KeyChanged{std::move(email), user_id}};
}

ClientError ClientError::from(const core::CryptoError& error) {
  return integrity("Cryptografische controle mislukt: " + error.message() + ".");
}

ClientError ClientError::from(const api::ApiFailure& failure) {
  if (failure.chain_conflict() != nullptr) return server("chain_conflict", "De map is intussen gewijzigd.");
  if (const auto* refused = failure.server(); refused != nullptr) {
    if (refused->reason) return server(refused->code, refused->message + " (reden: " + *refused->reason + ")");
    return ClientError{Server{refused->code, refused->message, refused->local}};
  }
  // Relies on a failure that is neither a chain conflict nor a server refusal being a connection
  // failure.
  return offline(failure.connection_failure()->text);
}

ClientError ClientError::with_unit_name(std::optional<std::string> name) const& {
  return ClientError(*this).with_unit_name(std::move(name));
}

// Fills only a NeedsConfirmation that has no name yet, so it can be applied to any error. The
// first name wins: once "a" is set, a later call with "b" changes nothing.
ClientError ClientError::with_unit_name(std::optional<std::string> name) && {
  if (auto* confirmation = std::get_if<NeedsConfirmation>(&case_);
      confirmation != nullptr && !confirmation->unit_name.has_value()) {
    confirmation->unit_name = std::move(name);
  }
  return std::move(*this);
}

std::string ClientError::message() const {
  switch (kind()) {
    case Kind::User:
      return std::get<User>(case_).text;
    case Kind::WrongPassword:
      return "Het wachtwoord klopt niet; het account opent niet.";
    case Kind::ProfileDamaged:
      return "Het profiel is beschadigd of aangepast; log opnieuw in.";
    case Kind::NeedsConfirmation:
      return "Niet vertrouwd; er is niets gewijzigd.";
    case Kind::KeyChanged: {
      const auto& changed = std::get<KeyChanged>(case_);
      return error::key_changed_message(changed.email ? *changed.email : changed.user_id.to_uuid_text());
    }
    case Kind::Integrity:
      return std::get<Integrity>(case_).text;
    case Kind::Offline:
      return "Geen verbinding met de server: " + std::get<Offline>(case_).reason;
    case Kind::Server: {
      const auto& refused = std::get<Server>(case_);
      // Only the refusal text comes from the server, so it is sanitised before the fixed hint is
      // added.
      std::string text = io::sanitize(refused.message);
      if (refused.code == "rotation_required") text += kRotationHint;
      return text;
    }
  }
  // There is no default case, so a compiler with switch warnings on can point out a Kind that was
  // added without a text.
  return {};
}

}  // namespace kestrove::client
