// The texts the app shows in more than one place, each written once here; the rest stand where they are shown.
#pragma once

namespace kestrove::app::model::texts {

// An inline constexpr array is one object for all the files that include this header, and its type
// holds its length. sizeof counts bytes with the closing zero, not letters.
inline constexpr char kPassword[] = "Wachtwoord";
inline constexpr char kDone[] = "Klaar";
inline constexpr char kRecoveryCode[] = "Herstelcode";
inline constexpr char kBack[] = "Terug";
// An opening fragment: the trailing space separates it from whatever is appended.
inline constexpr char kAndMore[] = "En nog ";
inline constexpr char kShare[] = "Delen";
inline constexpr char kAgain[] = "Opnieuw";
inline constexpr char kCancel[] = "Annuleren";
inline constexpr char kNotAfterAll[] = "Toch niet";
inline constexpr char kReleaseFolder[] = "Deze map loslaten";
inline constexpr char kStopSending[] = "Stop met versturen";
inline constexpr char kTryAgain[] = "Opnieuw proberen";
inline constexpr char kOpenFolder[] = "Open Kestrove-map";
inline constexpr char kNewPassword[] = "Nieuw wachtwoord";
inline constexpr char kNewRecoveryCode[] = "Nieuwe herstelcode";
inline constexpr char kYourNewPassword[] = "Je nieuwe wachtwoord";
inline constexpr char kOnceMore[] = "Nog een keer";
inline constexpr char kCode[] = "Code";
inline constexpr char kAuthenticatorCode[] = "Code uit je telefoonapp";
// Adjacent literals are joined without a separator, so a piece that breaks off mid-sentence must
// end in its own space; here that keeps "en" apart from "probeer".
inline constexpr char kNewCodeRetry[] =
    "Die code klopte niet. Wacht op de volgende code in je telefoonapp en "
    "probeer het opnieuw.";
// Says two things, that the keychain failed and that this code won't be asked for later, so it
// fits only where both hold.
inline constexpr char kKeychainHint[] =
    "De sleutelhanger werkte niet mee; Kestrove vraagt je later niet naar "
    "deze code.";
inline constexpr char kCheckWrong[] = "Dat klopt nog niet. Kijk nog eens op je papier.";
// Names a delay of one minute, so this text and the time after which the clipboard is cleared have
// to change together.
inline constexpr char kOnClipboard[] = "De code staat op het klembord en verdwijnt daar over een minuut.";
inline constexpr char kNewCodeTitle[] = "Je nieuwe herstelcode";
inline constexpr char kCodeTitle[] = "Je herstelcode";
// True only once the new code has replaced the old one.
inline constexpr char kNewCodeNote[] = "Je vorige herstelcode werkt niet meer.";
inline constexpr char kPrintTitle[] = "Kestrove herstelcode";
inline constexpr char kNotSignedInYet[] = "Nog niet aangemeld";
inline constexpr char kSecondStep[] = "Tweede stap";
// Each é takes two bytes in UTF-8, so these 12 letters and spaces fill 14 bytes plus the closing
// zero.
inline constexpr char kOneMoreStep[] = "Nog één stap";
inline constexpr char kShowItsYou[] = "Laat zien dat jij het bent";
// Breaks off after "Minstens " so that the minimum length can follow; the number itself is not
// written here.
inline constexpr char kPasswordAdvice[] =
    "Kies een lang wachtwoord, bijvoorbeeld drie of vier woorden achter "
    "elkaar. Minstens ";
// Names 6 digits, so another code length needs another text.
inline constexpr char kAuthenticatorHelp[] =
    "Open de app met codes op je telefoon en typ de 6 cijfers die je bij "
    "Kestrove ziet.";
inline constexpr char kBusy[] = "Kestrove is nog even bezig. Probeer het zo nog eens.";
inline constexpr char kOffline[] = "Er is geen verbinding. Probeer het straks nog eens.";
inline constexpr char kClose[] = "Sluiten";
// A whole sentence with a trailing space, so a second one can follow it directly.
inline constexpr char kSendingStopped[] = "Het versturen is gestopt. ";
// Needs its subject in front: "brief.txt" gives "brief.txt staat in de map Bewaard van Kestrove."
// The verb is singular, so it suits one name.
inline constexpr char kKeptInSaved[] = " staat in de map Bewaard van Kestrove.";
inline constexpr char kRetried[] = "Opnieuw geprobeerd.";
inline constexpr char kFolderRepaired[] = "De map is weer in orde.";
inline constexpr char kSamePassword[] = "Hetzelfde wachtwoord";
inline constexpr char kPreviousPassword[] = "Je vorige wachtwoord";
inline constexpr char kStartOver[] = "Opnieuw beginnen";
inline constexpr char kBothLost[] =
    "Wachtwoord én herstelcode kwijt betekent bestanden kwijt. Niemand, "
    "ook Kestrove niet, kan ze dan terughalen.";
inline constexpr char kChangePassword[] = "Wachtwoord wijzigen";
inline constexpr char kShowItsYouPlease[] = "Laat even zien dat jij het bent";
inline constexpr char kSharedWithAnna[] = "Gedeeld met Anna";
inline constexpr char kDont[] = "Niet doen";
inline constexpr char kAlwaysLocal[] = "Altijd lokaal bewaren";
inline constexpr char kOnlineOnly[] = "Alleen online";
inline constexpr char kNeverMind[] = "Laat maar";
inline constexpr char kKeyOrPasskey[] = "YubiKey of passkey";
// "Dat" points back to a sentence shown before this one, and the trailing space leaves room for
// another after it.
inline constexpr char kNewAccountOnly[] =
    "Dat gebeurt alleen als deze persoon een nieuw Kestrove-account heeft. Twijfel je, vraag het dan "
    "even na. ";

}  // namespace kestrove::app::model::texts
