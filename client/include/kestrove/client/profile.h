// The device profile: "profiel.json" in the profile home. It names the server and the account, carries the
// password-hashing parameters and the account secret wrapped under the key-encryption key, and a sealed part
// (Secrets) with everything else the device must keep secret or must not lose.
//
// File form (byte-exact, no line feed at the end):
//   {
//     "server": "…",
//     "email": "…",
//     "user_id": "<lower-case hyphenated uuid>",
//     "writer_id": "<lower-case hyphenated uuid>",
//     "kdf_params": "<base64url>",
//     "wrapped_account_secret": "<base64url>",
//     "sealed": "<base64url>"
//   }
// Reading demands all seven keys once each, takes ids in any standard UUID text form and allows only white space
// after the object; every fault is ProfileDamaged. A file larger than 16 MiB is damaged without being parsed.
// Keys this version does not know (a newer version's fields) are kept and written back after the seven, in
// key order, so that an older process saving the profile does not drop them.
//
// `sealed` is a kind-1 envelope under the key-encryption key of the compact secrets JSON, with associated data
// label "kestrove/v1/cli-profile" | user_id (16) | writer_id (16) | server (4 + n) | email (4 + n), so changing
// any of these four fields makes the profile fail to open. The secrets JSON is written and read only inside
// wiping buffers: the writer secret and the tokens never reach a std::string or a JSON library. Its unknown
// top-level keys are kept (in wiping storage) and written back too.
//
// None of these operations takes the profile lock; callers hold a ProfileLock around load, change and save.
// Profile is plain data; Secrets is move-only and wipes its secret fields. Neither is shared between threads
// without the owner's synchronisation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/client_error.h"
#include "kestrove/client/utc_time.h"
#include "kestrove/core/chain_anchor.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::client {

inline constexpr std::string_view kProfileFileName = "profiel.json";

// One pinned contact key (trust on first use).
struct Pin {
  core::Bytes account_public_keys;  // the canonical AccountPublicKeys record
  std::string fingerprint;
  std::optional<std::string> email;
  UtcTime first_seen{};
  bool confirmed = false;

  friend bool operator==(const Pin&, const Pin&) = default;
};

using PinMap = std::map<core::Id16, Pin>;

// The sealed part of the profile. The writer secret and both tokens wipe themselves when released; the other
// fields are not secret.
struct Secrets {
  core::SecretKey32 writer_secret;
  core::Bytes writer_cert;
  core::SecretBuffer refresh_token;
  core::SecretBuffer access_token;  // empty when there is none
  std::map<core::Id16, core::ChainAnchor> known_heads;
  PinMap pins;
  std::optional<core::Id16> root_folder;
  // Members of the secrets JSON this version does not know, as their exact text ("key":value, joined by
  // commas), written back after the known ones.
  core::SecretBuffer unknown;

  Secrets clone() const;
};

struct Profile {
  std::string server;
  std::string email;
  core::Id16 user_id;
  core::Id16 writer_id;
  core::Bytes kdf_params;
  core::Bytes wrapped_account_secret;
  core::Bytes sealed;
  // Keys of "profiel.json" this version does not know: each key with its value as compact JSON text.
  std::vector<std::pair<std::string, std::string>> unknown;

  // Reads "profiel.json" in `home`. A missing file or home is none, not an error; nothing is ever created. A
  // home path that is not a directory fails to read.
  [[nodiscard]] static ClientResult<std::optional<Profile>> load(const std::filesystem::path& home);
  // Deletes "profiel.json"; a file already gone is success.
  [[nodiscard]] static ClientResult<void> remove(const std::filesystem::path& home);

  // Opens `sealed` with `kek`. Touches no file. Any fault of the envelope or its content is ProfileDamaged.
  [[nodiscard]] ClientResult<Secrets> open(const core::SecretKey32& kek) const;
  // Seals `secrets` into `sealed` (kept even when writing then fails) and writes the whole profile atomically:
  // "profiel.json" afterwards is either the old or the new complete file, and no temporary file remains.
  // Temporary profile files that a crashed writer left (older than a minute and locked by no one) are removed
  // first; a writer keeps its temporary file locked until it is renamed or removed.
  [[nodiscard]] ClientResult<void> save(const std::filesystem::path& home, const core::SecretKey32& kek,
                                        const Secrets& secrets, core::RandomSource& random);

  // The associated data that binds `sealed` to the identity fields.
  core::Bytes aad() const;
  // The file's exact bytes; fails with "Kon het profiel niet opbouwen." when a text is not UTF-8.
  [[nodiscard]] ClientResult<std::string> to_file_text() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

namespace profile {

// Creates `home` with its parents when missing and sets its permission bits to 0700.
[[nodiscard]] ClientResult<void> ensure_home(const std::filesystem::path& home);

// The secrets JSON exactly as it is sealed (compact, keys in their fixed order), in a wiping buffer; fails
// with "Kon het profiel niet opbouwen." when a text is not UTF-8.
[[nodiscard]] ClientResult<core::SecretBuffer> secrets_json(const Secrets& secrets);
// Reads the secrets JSON; any fault is ProfileDamaged. Every text copied out of `json` lands in wiping storage
// or in a field that is not secret.
[[nodiscard]] ClientResult<Secrets> parse_secrets_json(core::ByteView json);

// An id in any standard UUID text form: hyphenated, 32 plain hexadecimal digits, braced or "urn:uuid:", either
// letter case.
std::optional<core::Id16> parse_uuid(std::string_view text);

}  // namespace profile
}  // namespace kestrove::client
