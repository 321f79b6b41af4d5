// ProfileStore: what an account-flow Api knows of the device profile: where it lives, the Profile record as
// this process last loaded or saved it, and the key that seals its secrets. Both programs (the app and the
// extension) share the profile, so before anything is saved the profile on disk is merged into the caller's
// in-memory secrets. Every read-modify-write happens under the profile lock; merge_from_disk itself takes
// none (its caller holds it).
//
// A store also remembers a token pair that the server issued but that could not be saved: the refresh token
// the server rotated is then the only one that works, so a later merge keeps it over the stale one on disk
// and the next successful save writes it.
//
// Owned by its Api; shared between that Api's threads (its state is guarded by a mutex, and the profile lock
// orders whole refreshes).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "kestrove/client/client_error.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::client {

inline constexpr std::string_view kOtherLogin =
    "Het profiel is intussen vervangen door een andere login; probeer het opnieuw.";

class ProfileStore {
 public:
  // Requires: `random` outlives the store (production passes core::system_random()).
  ProfileStore(std::filesystem::path home, Profile profile, core::SecretKey32 kek, core::RandomSource& random)
      : home_(std::move(home)), profile_(std::move(profile)), kek_(std::move(kek)), random_(&random) {}

  // Moving is for handing the store to its Api, before anything else uses it.
  ProfileStore(ProfileStore&& other) noexcept;
  ProfileStore& operator=(ProfileStore&&) = delete;

  const std::filesystem::path& home() const { return home_; }
  Profile profile() const;

  // Brings the profile on disk into `secrets`: its tokens unconditionally (unless this store holds an unsaved
  // pair that supersedes the disk's), pins and known heads the caller lacks, a known head whose seq is higher,
  // and the root folder when the caller has none. No profile file: nothing changes. A profile of another login
  // fails with kOtherLogin; an unreadable or damaged one with Profile's own error.
  // Requires: the caller holds the profile lock of home().
  [[nodiscard]] ClientResult<void> merge_from_disk(Secrets& secrets) const;

  // Takes the lock, merges, and saves `secrets` (merged) as the profile.
  [[nodiscard]] ClientResult<void> save_merged(Secrets& secrets);

  // Saves `secrets` as the profile; on success forgets an unsaved pair.
  // Requires: the caller holds the profile lock of home().
  [[nodiscard]] ClientResult<void> save_locked(const Secrets& secrets);

  // Remembers a rotated pair that could not be saved; `sent` is the refresh token it replaced.
  void remember_unsaved(const core::SecretBuffer& sent, const core::SecretBuffer& refresh_token,
                        const core::SecretBuffer& access_token);

 private:
  struct Unsaved {
    core::SecretBuffer sent;
    core::SecretBuffer refresh_token;
    core::SecretBuffer access_token;
  };

  // Constant after construction.
  std::filesystem::path home_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  Profile profile_;
  core::SecretKey32 kek_;
  core::RandomSource* random_;
  std::optional<Unsaved> unsaved_;
};

}  // namespace kestrove::client
