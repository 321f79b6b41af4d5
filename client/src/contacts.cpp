/*
 * Decides whether the public keys the server gives for a contact may be trusted, and records that
 * decision in the pins. accept() is the full path: it decodes the keys, compares them with the
 * pins, asks for confirmation where needed, writes the pin and then checks the device certificates
 * against the accepted keys. The pins in the unlocked account are the shared state, and they are
 * not changed until confirmation has succeeded. Building the URL of a share link is a separate job
 * at the end.
 */
#include "kestrove/client/contacts.h"

#include <memory>
#include <optional>

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include "kestrove/client/io.h"
#include "kestrove/core/utf8.h"

namespace kestrove::client::contacts {
namespace {

// Accepts "ja" in any mix of case with surrounding space trimmed. Everything else, such as "j",
// "yes" or an empty line, counts as a refusal.
bool is_ja(std::string_view answer) {
  const std::string_view word = io::trim(answer);
  return word.size() == 2 && (word[0] == 'j' || word[0] == 'J') && (word[1] == 'a' || word[1] == 'A');
}

void append(core::SecretBuffer::Storage& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Whether a pin of another user than `user` holds the address `email`.
bool pinned_to_another_user(const PinMap& pins, const core::Id16& user, std::string_view email) {
  const std::string wanted = normalize_email(email);
  for (const auto& [other, pin] : pins) {
    if (other != user && pin.email && normalize_email(*pin.email) == wanted) return true;
  }
  return false;
}

}  // namespace

// Lowercases through ICU, so letters outside ASCII are handled too. If ICU fails, the trimmed text
// comes back with its case unchanged, so the caller still gets an address to compare.
std::string normalize_email(std::string_view email) {
  const std::string_view trimmed = io::trim(email);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(trimmed);
  // Lowercasing can lengthen UTF-8: U+0130 takes two bytes and becomes three. The 16 spare bytes
  // let a few such letters fit on the first attempt.
  std::string lower(trimmed.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when the status already holds a failure, so the overflow of the
    // first attempt must be cleared before the second.
    status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(map.get(), lower.data(), static_cast<int32_t>(lower.size()),
                                                trimmed.data(), static_cast<int32_t>(trimmed.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs. For 100 bytes of input the buffer starts at
      // 116; if 120 are needed it grows to 120 and the second attempt fits. An exact fit gives
      // only a missing-terminator warning, which U_FAILURE does not count.
      lower.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    lower.resize(static_cast<std::size_t>(length));
    return lower;
  }
  return std::string(trimmed);
}

ClientResult<core::AccountPublicKeys> lookup_keys(const api::ContactInfo& info, std::string_view email) {
  auto keys = core::AccountPublicKeys::decode(info.account_public_keys);
  if (!keys) return std::unexpected(ClientError::integrity("De server gaf onleesbare sleutels voor dit adres."));
  // The encoded keys carry a user id of their own. If it differs from the id the server sent
  // beside them, the keys belong to another account and are reported as a changed key.
  if (keys->user != info.user_id) {
    return std::unexpected(ClientError::key_changed(std::string(email), info.user_id));
  }
  return *keys;
}

ClientError lookup_failure(const api::ApiFailure& failure, std::string_view email) {
  if (const auto* refused = failure.server(); refused != nullptr && refused->code == "not_found") {
    return ClientError::refused(Refusal::NoAccount, "Er is geen Kestrove-account met het adres " + std::string(email) + ".");
  }
  return ClientError::from(failure);
}

ContactStatus contact_status(const PinMap& pins, const core::Id16& user, const core::AccountPublicKeys& keys,
                             std::string_view email) {
  if (pinned_to_another_user(pins, user, email)) return ContactStatus::Changed;
  const auto found = pins.find(user);
  if (found == pins.end()) return ContactStatus::Unconfirmed;
  if (found->second.account_public_keys != keys.encode()) return ContactStatus::Changed;
  if (found->second.confirmed && found->second.email == email) return ContactStatus::Known;
  return ContactStatus::Unconfirmed;
}

// Writes no pin itself; success only tells accept() that it may go on. A failed read, a refusal
// and a wrong fingerprint each come back as an error.
ClientResult<void> confirm_contact(Io& io, std::string_view email, const core::AccountPublicKeys& keys,
                                   const Confirm& confirm, bool replacing) {
  const std::string fingerprint = fingerprint_of(keys);
  if (std::holds_alternative<Confirm::Ask>(confirm.value)) {
    auto answer = io.read_line("Vingerafdruk van " + std::string(email) + ": " + fingerprint +
                               ". Vergelijk deze met de ander (bijvoorbeeld telefonisch) en typ 'ja' om te "
                               "vertrouwen.");
    if (!answer) return std::unexpected(answer.error());
    if (!is_ja(*answer)) return std::unexpected(ClientError::user("Niet vertrouwd; er is niets gewijzigd."));
    return {};
  }
  if (const auto* given = std::get_if<Confirm::Fingerprint>(&confirm.value); given != nullptr) {
    if (fingerprints_match(given->text, fingerprint)) return {};
    return std::unexpected(ClientError::user("De opgegeven vingerafdruk komt niet overeen met die van " +
                                             std::string(email) + "; er is niets gewijzigd."));
  }
  // Neither a question nor a fingerprint was allowed, so the caller gets the fingerprint to show.
  // The unit name is left empty for with_unit_name() to fill in.
  return std::unexpected(ClientError::needs_confirmation(fingerprint, std::nullopt, keys.user, replacing));
}

ClientResult<Accepted> accept(Unlocked& unlocked, Io& io, std::string_view email, const api::ContactInfo& info,
                              const Confirm& confirm) {
  auto keys = lookup_keys(info, email);
  if (!keys) return std::unexpected(keys.error());
  const core::Id16& user = info.user_id;
  PinMap& pins = unlocked.secrets.pins;

  if (user == unlocked.user_id) {
    // The account itself: its keys are known from its own secret, never from the server.
    if (unlocked.public_keys() != *keys) {
      return std::unexpected(ClientError::key_changed(std::string(email), user));
    }
  } else {
    // An address pinned to another account now answered by this one is as much a changed key as new keys for
    // the pinned account: the server could otherwise swap in an account of its own unasked.
    const bool address_moved = pinned_to_another_user(pins, user, email);
    const ContactStatus status = contact_status(pins, user, *keys, email);
    const bool replacing = status == ContactStatus::Changed;
    // A changed key stops here unless trust_new_key is set, before any question is asked or any
    // pin is touched. With the flag set, confirmation is still required below.
    if (replacing && !unlocked.trust_new_key) {
      return std::unexpected(ClientError::key_changed(std::string(email), user));
    }
    if (status == ContactStatus::Known) {
      // A known contact is not asked about again, but a fingerprint that was passed in is still
      // compared, so a wrong one fails here too.
      if (std::holds_alternative<Confirm::Fingerprint>(confirm.value)) {
        if (auto confirmed = confirm_contact(io, email, *keys, confirm, false); !confirmed) {
          return std::unexpected(confirmed.error());
        }
      }
    } else {
      if (auto confirmed = confirm_contact(io, email, *keys, confirm, replacing); !confirmed) {
        return std::unexpected(confirmed.error());
      }
      const auto existing = pins.find(user);
      if (!replacing && existing != pins.end() && existing->second.confirmed && existing->second.email &&
          *existing->second.email != email) {
        io.err("Deze sleutel is al bekend als " + *existing->second.email + ".");
      } else {
        if (address_moved) {
          // The address belongs to this account from now on; the other account keeps its keys without it.
          const std::string moved = normalize_email(email);
          for (auto& [other, pin] : pins) {
            // If the other pin kept this address, contact_status() would find it at the next
            // lookup and report Changed again.
            if (other != user && pin.email && normalize_email(*pin.email) == moved) pin.email.reset();
          }
        }
        Pins(pins, unlocked.trust_new_key).pin(user, *keys, std::string(email), /*confirmed=*/true);
        if (replacing) {
          io.err("Let op: de nieuwe sleutel van " + std::string(email) + " (vingerafdruk " + fingerprint_of(*keys) +
                 ") is op jouw verzoek vertrouwd.");
        }
      }
    }
  }

  const auto pinned = pins.find(user);
  // The branch for the user's own account adds no pin, so that account must already have one for
  // the call to succeed.
  if (pinned == pins.end())
    return std::unexpected(ClientError::integrity("De sleutel van dit contact is niet gepind."));

  Accepted accepted{pinned->second, {}};
  std::size_t skipped = 0;
  for (const auto& device : info.devices) {
    auto cert = core::WriterCert::decode(device.writer_cert);
    // The certificate must name this user and this device's writer id as well as verify, or a
    // valid certificate could be listed under a different device. A bad one costs only that
    // device; the contact is still accepted.
    if (cert && cert->user == user && cert->writer == device.writer_id && cert->verify(*keys).has_value()) {
      accepted.devices.push_back(DeviceCert{device.writer_id, std::move(*cert)});
    } else {
      ++skipped;
    }
  }
  if (skipped > 0) {
    io.err("Let op: " + std::to_string(skipped) + " apparaat/apparaten van " + std::string(email) +
           " had(den) geen geldig certificaat en is/zijn overgeslagen.");
  }
  return accepted;
}

// Builds base/l/id#key.fingerprint, without doubling a slash at the end of base. The key comes
// after the '#' because clients do not send a URL's fragment to the server.
core::SecretBuffer format_link_url(std::string_view base, const core::Id16& link_id, const core::LinkKey& key,
                                   const core::link::OwnerFingerprint& owner_fingerprint) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const core::SecretBuffer key_fragment = key.to_fragment();
  const std::string fingerprint_fragment = core::link::owner_fingerprint_to_fragment(owner_fingerprint);
  const std::string id = link_id.to_uuid_text();
  core::SecretBuffer url;
  auto& out = url.storage();
  // Reserves the exact total, with 3 for "/l/" and 1 each for '#' and '.', so the storage does not
  // have to move while it holds the key.
  out.reserve(base.size() + 3 + id.size() + 1 + key_fragment.size() + 1 + fingerprint_fragment.size());
  append(out, base);
  append(out, "/l/");
  append(out, id);
  out.push_back('#');
  append(out, key_fragment.text());
  out.push_back('.');
  append(out, fingerprint_fragment);
  return url;
}

}  // namespace kestrove::client::contacts
