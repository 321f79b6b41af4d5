/*
 * Holds a profile and its key in memory and reconciles secrets with the copy on disk before they
 * are written. A save runs under the profile lock as merge_from_disk, then save_locked;
 * save_merged does all of it, while a caller already holding the lock calls the two itself. The
 * mutex guards only in-memory state and is taken after the file lock.
 */
#include "kestrove/client/profile_store.h"

#include <sodium.h>

#include "kestrove/client/profile_lock.h"

namespace kestrove::client {
namespace {

// Lengths are compared first because sodium_memcmp reads the same number of bytes from both.
bool same(const core::SecretBuffer& a, const core::SecretBuffer& b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.view().data(), b.view().data(), a.size()) == 0);
}

}  // namespace

ProfileStore::ProfileStore(ProfileStore&& other) noexcept : home_(std::move(other.home_)), random_(other.random_) {
  std::scoped_lock lock(other.mutex_);
  profile_ = std::move(other.profile_);
  kek_ = std::move(other.kek_);
  unsaved_ = std::move(other.unsaved_);
}

Profile ProfileStore::profile() const {
  std::scoped_lock lock(mutex_);
  return profile_;
}

// No profile on disk counts as success; that, like any error, leaves secrets untouched.
ClientResult<void> ProfileStore::merge_from_disk(Secrets& secrets) const {
  auto loaded = Profile::load(home_);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return {};
  const Profile& disk = **loaded;
  std::unique_lock lock(mutex_);
  if (disk.user_id != profile_.user_id || disk.writer_id != profile_.writer_id) {
    return std::unexpected(ClientError::user(std::string(kOtherLogin)));
  }
  auto opened = disk.open(kek_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Secrets& theirs = *opened;  // wiped when `opened` goes

  secrets.refresh_token = theirs.refresh_token.clone();
  secrets.access_token = theirs.access_token.clone();
  // Say A was sent, B came back and saving failed: the disk still has A, so B is used. If another
  // process has saved C since, C stands.
  if (unsaved_ && same(unsaved_->sent, theirs.refresh_token)) {
    // The disk still holds the token the server retired for our unsaved pair.
    secrets.refresh_token = unsaved_->refresh_token.clone();
    secrets.access_token = unsaved_->access_token.clone();
  }
  // A pin already in memory wins over the one on disk.
  for (const auto& [user, pin] : theirs.pins) secrets.pins.try_emplace(user, pin);
  for (const auto& [folder, anchor] : theirs.known_heads) {
    // With seq 5 in memory and 7 on disk, 7 is taken; at equal seq the anchor in memory stays.
    auto [known, inserted] = secrets.known_heads.try_emplace(folder, anchor);
    if (!inserted && anchor.seq > known->second.seq) known->second = anchor;
  }
  if (!secrets.root_folder) secrets.root_folder = theirs.root_folder;
  return {};
}

ClientResult<void> ProfileStore::save_merged(Secrets& secrets) {
  auto lock = ProfileLock::acquire(home_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto merged = merge_from_disk(secrets); !merged) return std::unexpected(std::move(merged.error()));
  return save_locked(secrets);
}

// The caller must hold the profile lock. A failed save returns before the reset, so unsaved_ is
// still there for the next merge.
ClientResult<void> ProfileStore::save_locked(const Secrets& secrets) {
  std::scoped_lock lock(mutex_);
  if (auto saved = profile_.save(home_, kek_, secrets, *random_); !saved) return std::unexpected(saved.error());
  unsaved_.reset();
  return {};
}

void ProfileStore::remember_unsaved(const core::SecretBuffer& sent, const core::SecretBuffer& refresh_token,
                                    const core::SecretBuffer& access_token) {
  std::scoped_lock lock(mutex_);
  unsaved_ = Unsaved{sent.clone(), refresh_token.clone(), access_token.clone()};
}

}  // namespace kestrove::client
