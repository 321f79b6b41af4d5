// Refusal kinds of the folder actions. An action refuses with a fixed Dutch text (a User error) that carries its
// kind (ClientError::refused), set where the refusal is made; the layers above read the kind, never the text.
// refusal_of recognises the texts, for the tests that check each refusal carries the kind its text stands for.
// The texts stay the one source of the wording. Quiet is the interaction object the actions run with: it asks nothing and
// drops every message.
//
// Pure and safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrove/client/client_error.h"
#include "kestrove/client/io.h"

namespace kestrove::client::chain {

// The kinds live with the error that carries them.
using Refusal = client::Refusal;

inline constexpr std::string_view kNotShareable =
    "Alleen een map die met `mkdir --shared` is gemaakt kun je delen.";
inline constexpr std::string_view kLinkNotShareable =
    "Een deellink kan alleen voor een gedeelde map (gemaakt met `mkdir --shared`) of een bestand.";
inline constexpr std::string_view kOnlyTheOwner = "Alleen de eigenaar van deze map kan dat.";
inline constexpr std::string_view kSuffixNotMember = " is geen lid van deze map.";
inline constexpr std::string_view kSuffixAlreadyMember = " is al lid van deze map.";
inline constexpr std::string_view kPrefixNoAccount = "Er is geen Kestrove-account met het adres ";
inline constexpr std::string_view kShareWithSelf = "Je kunt een map niet met jezelf delen.";
inline constexpr std::string_view kOwnerNotRemovable = "De eigenaar kan niet worden verwijderd.";
inline constexpr std::string_view kEditorOnly =
    "Alleen een bewerker (editor) kan eigenaar worden; een kijker kan in deze map niet schrijven.";
inline constexpr std::string_view kAppKeysFirst =
    "Trek eerst de app-sleutels van deze map in (`kestrove appkey revoke`); de nieuwe eigenaar kan daarna eigen "
    "sleutels maken.";
inline constexpr std::string_view kPrefixDeletedMember = "Verwijder eerst het opgeheven lid ";
inline constexpr std::string_view kBadExpiry =
    "--expires moet een datum zijn als JJJJ-MM-DD, vandaag of later en hooguit een jaar vooruit.";
inline constexpr std::size_t kLinkPasswordMinimum = 8;
inline constexpr std::string_view kNoSuchLink = "Deze link bestaat niet (meer).";
inline constexpr std::string_view kItemNotFound = "Dit onderdeel bestaat niet (meer).";
inline constexpr std::string_view kSuffixUnknownLink =
    " is onbekend, of je bent niet de eigenaar van de map waar hij bij hoort.";
inline constexpr std::string_view kLogOutInstead = "Dit apparaat meld je af door uit te loggen.";
inline constexpr std::string_view kNoQuestions = "Deze actie stelt geen vragen.";

// "Het wachtwoord van een link moet minstens {minimum} tekens hebben; er is geen link gemaakt."
std::string password_text(std::size_t minimum);

// The kind that a refusal text stands for; Refusal::None for any other text. The chain rules' own refusal of a change that
// only the owner may make counts as OwnerOnly.
Refusal refusal_of(std::string_view text);

// The actions' interaction object: asks nothing (User kNoQuestions) and drops every message.
using Quiet = QuietIo<kNoQuestions>;

}  // namespace kestrove::client::chain
