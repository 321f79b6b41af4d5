// The share window's model, apart from the window: who has access to a folder (member lines and their
// texts), what a contact-key lookup means, what can be shared from the item the user picked, the texts of
// the split question and of split progress, and the splits the app watches ("afsplitsingen" in its
// settings). Pure functions of their inputs, on any thread; only the watch list touches a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/fields.h"
#include "kestrove/kern/records/sharing.h"
#include "kestrove/platform/settings/settings.h"

namespace kestrove::appshared::sharing {

// Fixed texts of the share window.
struct ShareTexts {
  static constexpr std::string_view kPseudoMember = "Een deellink of gekoppelde app";
  static constexpr std::string_view kDeletedMember = "Account bestaat niet meer";
  static constexpr std::string_view kMemberWithoutAddress = "Een lid van deze map";
  static constexpr std::string_view kRevoke =
      "Wie al iets gezien heeft, kan het gekopieerd hebben. Stoppen met delen houdt nieuwe blikken tegen, maar "
      "haalt niets terug.";
  static constexpr std::string_view kFileNotShareable =
      "Een los bestand delen met een persoon kan nog niet. Zet het in een map en deel die, of maak hieronder een "
      "deellink.";
  static constexpr std::string_view kExtraSharing =
      "Wil je zeker weten dat je met de juiste persoon deelt? Vraag de ander om de controlecode die Kestrove bij "
      "Instellingen, Account toont, en vergelijk die met de code bij de naam. Dat hoeft niet.";
  static constexpr std::string_view kAcknowledgeChanged = "Ik weet zeker dat dit de juiste persoon is";
  static std::string shared(std::string_view name);
};

enum class ContactCheck : std::uint8_t { FirstSeen, Confirmed, Changed };

// What looking up a recipient's key found.
struct ContactLookup {
  std::string email;
  std::string user_id;
  std::string fingerprint;
  ContactCheck check = ContactCheck::Confirmed;

  // `changed` wins over `first_seen`.
  static ContactLookup from_key(const kern::records::CoreContactKey& key);
  bool must_acknowledge() const { return check == ContactCheck::Changed; }
  bool shares_right_away() const { return !must_acknowledge(); }
  std::string explanation() const;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.email, s.user_id, s.fingerprint, s.check);
  }
  friend bool operator==(const ContactLookup&, const ContactLookup&) = default;
};

struct FingerprintTrust {
  struct Trusted {
    std::string fingerprint;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.fingerprint);
    }
    friend bool operator==(const Trusted&, const Trusted&) = default;
  };
  struct Unverified {
    std::string fingerprint;
    template <class Self>
    static auto fields(Self& s) {
      return std::tie(s.fingerprint);
    }
    friend bool operator==(const Unverified&, const Unverified&) = default;
  };
  using Unknown = kern::records::NoValue<struct UnknownTrustTag>;
  using Value = std::variant<Trusted, Unverified, Unknown>;
  Value value;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.value);
  }
  friend bool operator==(const FingerprintTrust&, const FingerprintTrust&) = default;
};

// One row of the member list.
struct MemberLine {
  std::string id;  // the member's position in the core's list, "-", its user id
  std::string user_id;
  std::string title;
  std::string name;  // how the member is named inside sentences
  std::string email;  // the address shown; may be empty
  std::string confirmed_email;  // the address that counts as the member's for sharing; may be empty
  kern::records::Role role = kern::records::Role::View;
  bool owner = false;
  bool pseudo = false;
  bool me = false;
  FingerprintTrust trust;
  std::optional<std::string> warning;

  std::string_view role_text() const;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.id, s.user_id, s.title, s.name, s.email, s.confirmed_email, s.role, s.owner, s.pseudo, s.me,
                    s.trust, s.warning);
  }
  friend bool operator==(const MemberLine&, const MemberLine&) = default;
};

FingerprintTrust fingerprint_trust(const kern::records::CoreMember& member);
// Owners first, then ordinary members, then share links and apps; the core's order within each group.
std::vector<MemberLine> member_lines(const std::vector<kern::records::CoreMember>& members, std::string_view my_email);
// The confirmed addresses of the people in `lines`, in order (the user's own included), as they are.
std::vector<std::string> already_member_emails(const std::vector<MemberLine>& lines);

// What the window knows of the item the user picked.
struct ShareItemFacts {
  std::string item_id;
  bool is_folder = false;
  bool is_root = false;
  std::optional<std::string> mount_unit;
  bool trashed = false;
  bool owns_containing_unit = false;
  bool owns_mount_unit = false;
};

enum class ShareImpossible : std::uint8_t { Root, Trashed, NotOwner };
std::string_view impossible_text(ShareImpossible why);

struct ShareTarget {
  struct Unit {
    std::string folder_id;
    bool owner = false;
    friend bool operator==(const Unit&, const Unit&) = default;
  };
  struct SplitFirst {
    std::string item_id;
    friend bool operator==(const SplitFirst&, const SplitFirst&) = default;
  };
  struct FileLink {
    std::string folder_id;
    std::string node_id;
    bool owner = false;
    friend bool operator==(const FileLink&, const FileLink&) = default;
  };
  struct NotPossible {
    ShareImpossible why = ShareImpossible::NotOwner;
    friend bool operator==(const NotPossible&, const NotPossible&) = default;
  };
  using Value = std::variant<Unit, SplitFirst, FileLink, NotPossible>;
  Value value;
  friend bool operator==(const ShareTarget&, const ShareTarget&) = default;
};

ShareTarget share_target(const ShareItemFacts& facts);

// A byte count as a file size in powers of 1000, in the Dutch number format ("12 bytes", "1,5 MB"); counts
// above the largest signed 64-bit value are shown as that value.
std::string file_size_text(std::uint64_t bytes);
std::string split_question(std::string_view name, std::uint64_t bytes);
std::string split_progress_text(const kern::records::CoreSplitState& state);

// A split the app follows, stored under kSplitWatchesKey in the app's settings.
struct SplitWatch {
  std::string unit_id;
  std::string item_id;
  std::string name;

  template <class Self>
  static auto fields(Self& s) {
    return std::tie(s.unit_id, s.item_id, s.name);
  }
  friend bool operator==(const SplitWatch&, const SplitWatch&) = default;
};

inline constexpr std::string_view kSplitWatchesKey = "afsplitsingen";
// Empty when the key is missing or its value is not a list of complete watches.
std::vector<SplitWatch> load_split_watches(const platform::settings::SettingsFile& settings);
// Stores the whole list (a JSON array as bytes); removes the key when it cannot be encoded.
[[nodiscard]] platform::files::FileResult<void> save_split_watches(platform::settings::SettingsFile& settings,
                                                                   const std::vector<SplitWatch>& watches);

}  // namespace kestrove::appshared::sharing

KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::ContactLookup);
KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::FingerprintTrust);
KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::MemberLine);
KESTROVE_KERN_HASHABLE(kestrove::appshared::sharing::SplitWatch);
