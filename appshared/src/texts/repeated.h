// The texts that more than one of the shared rules shows, each written once here.
#pragma once

#include <string>
#include <string_view>

namespace kestrove::appshared::texts {

// A folder's name where it has none.
inline constexpr char kSharedFolderName[] = "Een gedeelde map";
// A file's name where it has none.
inline constexpr char kFileFallbackName[] = "Bestand";
// The tails of a split folder's titles, after its name.
inline constexpr char kIsReadyToShare[] = " is klaar om te delen";
inline constexpr char kIsBeingPrepared[] = " wordt klaargezet om te delen";
// A share job's texts.
inline constexpr char kKeyOfPrefix[] = "De controlecode van ";
inline constexpr char kNotYourFolder[] = "Deze map is van iemand anders. Alleen de eigenaar kan haar delen.";
inline constexpr char kAlmostPrepared[] = "Bijna klaar met klaarzetten.";
inline constexpr char kSpaceNeededTail[] = " extra ruimte op dit systeem nodig.";
inline constexpr char kOfThe[] = " van de ";
inline constexpr char kPartsLeft[] = " onderdelen zijn over.";
inline constexpr char kUntilYouConfirm[] = " pas als jij dat bevestigt.";
// The tail of a share job's log lines that time a step from the click.
inline constexpr char kAfterTheClick[] = " na de klik";
// A refused recovery.
inline constexpr char kRecoveryRefused[] = "De herstelcode of de bevestigingscode klopt niet.";

// `name` without the white space at both ends, or "Een gedeelde map" when nothing is left.
std::string shown_folder_name(std::string_view name);

}  // namespace kestrove::appshared::texts
