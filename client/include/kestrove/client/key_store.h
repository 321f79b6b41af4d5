// The engine's secret store, and its one implementation over the device profile.
//
// `KeyStore` hands out secrets by name ("account-kek", "writer-cert", "writer-secret", "wrapped-account-secret",
// "access-token", "refresh-token"). `ProfileKeyStore` serves them from "profiel.json": both programs (the app and
// the extension) open their own store over one profile home, so every file-backed call reads the file afresh
// under the profile lock, checks that it still belongs to the login the store was opened with, and opens the
// sealed part with the key-encryption key, wiping it again before returning. One exception: get_current of
// "access-token" (read before every request) answers from the token the store read last while "profiel.json"
// is still the file it read it from (same device, inode, size, modification and change time); any write, by
// either program, replaces the file and so ends that. The token is kept in wiping storage. The session's
// recovery after a refused token reads with get, never from this.
//
// Reading a non-empty "refresh-token" begins a refresh: the store keeps "profiel.lock" until `finish_refresh`, so
// that only one process at a time can spend a refresh token. States:
//   Idle        no held lock; every file-backed call takes the profile lock for its own duration.
//   Refreshing  held lock present; entered by get("refresh-token") returning a value while idle; every call runs
//               under the held lock and leaves it held; left only through finish_refresh (or RefreshGuard).
// A refresh belongs to the thread that began it (the caller: calls block, so a refresh runs on one thread from
// the read of the refresh token to its end). Only that thread is handed the refresh token while it lasts; a
// read of "refresh-token" on another thread waits until the refresh has ended (up to the lock wait), and only
// the owner ends it: finish_refresh and abandon_refresh on another thread leave the refresh running.
//
// An unsaved pair: when the pair of a rotation cannot be written, the store keeps it in memory together with
// the refresh token it replaced (spent at the server by then). As long as the file still holds that spent
// token, every read serves the unsaved pair instead of the file's tokens and tries the write again; a file that
// holds another refresh token ends it. A put of a token of the unsaved pair succeeds even when its write fails
// (the store keeps it). A process that ends before the write succeeds loses the pair.
//
// The store's errors are StorageError values: the storage or I/O case of the sync layer's error, carried as its
// display text and its kind (the client layer does not know the sync layer; the sync side converts with
// SyncError::from_local).
//
// Shared between threads (std::shared_ptr). Calls block: file I/O, and up to the lock wait (150 s) for the profile
// lock; call them on worker threads. Lock order: state mutex before pending mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestrove/client/client_error.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/profile_lock.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {
class CancelFlag;
}  // namespace kestrove::core

namespace kestrove::client {

// The storage or I/O case of the sync layer's error: its display text and what failed. Holds no secret.
struct StorageError {
  std::string text;
  core::LocalFailure failure;

  // "De lokale toestand is niet te lezen of te schrijven ({})." around `detail`, a storage failure.
  static StorageError of_detail(std::string_view detail);
  // The client error's display text; an I/O failure of its kind when it is one (or carries one), else storage.
  static StorageError of(const ClientError& error);
  friend bool operator==(const StorageError&, const StorageError&) = default;
};
template <class T>
using StorageResult = std::expected<T, StorageError>;

namespace key_store {
inline constexpr std::string_view kAccountKek = "account-kek";
inline constexpr std::string_view kWriterCert = "writer-cert";
inline constexpr std::string_view kWriterSecret = "writer-secret";
inline constexpr std::string_view kWrappedAccountSecret = "wrapped-account-secret";
inline constexpr std::string_view kAccessToken = "access-token";
inline constexpr std::string_view kRefreshToken = "refresh-token";

inline constexpr std::string_view kNoProfile = "Er staat geen profiel; log eerst in.";
inline constexpr std::string_view kDamaged = "Het profiel is beschadigd of aangepast; log opnieuw in.";
inline constexpr std::string_view kProfileGone = "Er staat geen profiel meer; log opnieuw in.";
inline constexpr std::string_view kReplaced =
    "Het profiel is intussen vervangen door een andere login; start `kestrove sync` opnieuw.";
inline constexpr std::string_view kOnlyAtLogin = "Dit geheim verandert alleen bij het inloggen.";
inline constexpr std::string_view kTokenNotString = "Een token in de sleutelbron is geen tekst.";
inline constexpr std::string_view kDetailLockBusy = "profielslot bezet";
inline constexpr std::string_view kDetailStopped = "wachten op het profielslot gestopt";
// How often a wait that may be stopped looks at its stop.
inline constexpr std::chrono::milliseconds kStopPoll{20};

// Where the store and the session layer report what does not stop an operation. Never given a secret.
enum class Level : std::uint8_t { Debug, Info, Warning };
using DiagnosticSink = std::function<void(Level level, std::string_view text)>;
}  // namespace key_store

// The engine's view of a secret store. Calls may block.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The secret of that name, or none.
  [[nodiscard]] virtual StorageResult<std::optional<core::SecretBuffer>> get(std::string_view name) = 0;
  // get, giving up a wait for the profile lock once `stop` (may be null) is raised (a storage failure).
  // Stores that never wait: get.
  [[nodiscard]] virtual StorageResult<std::optional<core::SecretBuffer>> get_until_stopped(
      std::string_view name, const core::CancelFlag* stop) {
    (void)stop;
    return get(name);
  }
  // get_until_stopped for a value read before every request (the access token): a store may answer it from its
  // last read as long as what it reads from has not changed since. Default: get_until_stopped.
  [[nodiscard]] virtual StorageResult<std::optional<core::SecretBuffer>> get_current(std::string_view name,
                                                                                     const core::CancelFlag* stop) {
    return get_until_stopped(name, stop);
  }
  [[nodiscard]] virtual StorageResult<void> put(std::string_view name, std::span<const std::uint8_t> value) = 0;
  [[nodiscard]] virtual StorageResult<void> remove(std::string_view name) = 0;
  // Ends a refresh begun by get("refresh-token") without an outcome: releases what that read keeps held. Stores
  // that keep nothing held across a read do nothing.
  virtual void abandon_refresh() {}
};

// Who a profile belongs to, as shown to the user.
struct Identity {
  std::string name;
  std::string email;
  core::Id16 user_id;
  core::Id16 writer_id;
};
// `name` is the part of the e-mail address before the first "@" (the whole address without one), "Kestrove"
// when that part is empty.
Identity identity_of(const Profile& profile);

enum class TokenKind : std::uint8_t { Access, Refresh };

class ProfileKeyStore final : public KeyStore {
 public:
  struct Options {
    // How long acquire_lock keeps trying, and the pause between its attempts.
    std::chrono::milliseconds lock_wait = std::chrono::seconds{150};
    std::chrono::milliseconds lock_retry = std::chrono::milliseconds{50};
    key_store::DiagnosticSink diagnostics;
  };

  // Opens the store over `home`, proving `kek` by opening the sealed part once. `kek` is wiped on every path.
  // `random` (nonces for rewriting the profile) must outlive the store.
  [[nodiscard]] static StorageResult<std::shared_ptr<ProfileKeyStore>> open(const std::filesystem::path& home,
                                                                            core::SecretKey32 kek,
                                                                            core::RandomSource& random,
                                                                            Options options);
  [[nodiscard]] static StorageResult<std::shared_ptr<ProfileKeyStore>> open(const std::filesystem::path& home,
                                                                            core::SecretKey32 kek,
                                                                            core::RandomSource& random) {
    return open(home, std::move(kek), random, Options{});
  }

  ProfileKeyStore(const ProfileKeyStore&) = delete;
  ProfileKeyStore& operator=(const ProfileKeyStore&) = delete;
  ~ProfileKeyStore() override = default;

  [[nodiscard]] StorageResult<std::optional<core::SecretBuffer>> get(std::string_view name) override;
  [[nodiscard]] StorageResult<std::optional<core::SecretBuffer>> get_until_stopped(
      std::string_view name, const core::CancelFlag* stop) override;
  [[nodiscard]] StorageResult<std::optional<core::SecretBuffer>> get_current(std::string_view name,
                                                                             const core::CancelFlag* stop) override;
  [[nodiscard]] StorageResult<void> put(std::string_view name, std::span<const std::uint8_t> value) override;
  [[nodiscard]] StorageResult<void> remove(std::string_view name) override;
  void abandon_refresh() override { finish_refresh(std::nullopt); }

  // The pins saved in the profile, read without the profile lock. The profile's user, writer and server must
  // still be the store's: pins of another login are never handed out.
  [[nodiscard]] StorageResult<PinMap> saved_pins() const;
  // Whether `kek` is the store's key (constant time).
  bool same_kek(const core::SecretKey32& kek) const { return core::equal(kek_, kek); }
  // The profile as it was when the store was opened.
  const Profile& profile() const { return profile_; }
  const std::filesystem::path& home() const { return home_; }

  // Ends a refresh: writes the new pair (access first) when given, under the held lock or one taken for the
  // write, and records it as pending so that the session layer's next put of the same text is skipped; then
  // releases the held lock when the calling thread began the refresh. A failed write is not reported: the pair
  // is kept as the unsaved pair, replacing `spent` (the refresh token sent for it; when none is given, the one
  // this thread's refresh was handed), and the following reads and puts write it.
  struct NewPair {
    core::SecretBuffer access_token;
    core::SecretBuffer refresh_token;
  };
  void finish_refresh(std::optional<NewPair> outcome, const core::SecretBuffer* spent = nullptr);

  // The profile adoption check of a refresh (used by the profile-backed server access): when the store holds the
  // profile lock and the file's access token is non-empty and differs from `in_memory` (or there is none in
  // memory) while its refresh token is non-empty, another process has refreshed: that pair is recorded as
  // pending, the held lock released and the pair returned. Otherwise none, and the lock stays as it was.
  [[nodiscard]] std::optional<NewPair> adopt_refreshed(const std::optional<core::SecretBuffer>& in_memory);

  // Whether the store currently keeps the profile lock across calls (the Refreshing state).
  bool holds_lock() const;
  // Whether the store keeps a rotated pair that could not be written yet.
  bool has_unsaved_pair() const;

 private:
  struct Disk {
    Profile profile;
    Secrets secrets;
    bool unsaved = false;  // the tokens are the unsaved pair, not the file's
  };
  struct Unsaved {
    core::SecretBuffer spent;
    core::SecretBuffer access_token;
    core::SecretBuffer refresh_token;
  };
  ProfileKeyStore(std::filesystem::path home, core::SecretKey32 kek, Profile profile, core::RandomSource& random,
                  Options options);

  // Requires: state_mutex_ held (for all of these).
  // A raised `stop` (may be null) ends the wait.
  [[nodiscard]] StorageResult<ProfileLock> acquire_lock_locked(const core::CancelFlag* stop) const;
  // The file's profile and secrets, with the unsaved pair in place of the spent tokens.
  [[nodiscard]] StorageResult<Disk> read_disk_locked();
  // Writes the unsaved pair read into `disk`; dropped from memory once written.
  void retry_unsaved_locked(Disk& disk);
  bool owns_refresh_locked() const { return held_lock_ && refresh_owner_ == std::this_thread::get_id(); }
  void end_refresh_locked();
  [[nodiscard]] StorageResult<void> write_tokens_locked(
      std::span<const std::pair<TokenKind, std::string_view>> changes);
  // Runs `body` with the profile lock: the held one, or one taken here for the body's duration.
  template <class Body>
  auto with_profile_lock_locked(Body&& body) -> decltype(body());

  [[nodiscard]] StorageResult<void> put_token(TokenKind kind, std::string_view text);
  void emit(key_store::Level level, std::string_view text) const;

  // Constant after construction.
  const std::filesystem::path home_;
  const core::SecretKey32 kek_;
  const Profile profile_;
  core::RandomSource& random_;
  const Options options_;

  // Guarded by state_mutex_: the profile lock kept across calls during a refresh, the thread that began the
  // refresh and the token it was handed, and the unsaved pair. `refresh_ended_` is signalled when a refresh ends.
  mutable std::mutex state_mutex_;
  std::condition_variable refresh_ended_;
  std::optional<ProfileLock> held_lock_;
  std::thread::id refresh_owner_;
  std::optional<core::SecretBuffer> handed_refresh_;
  std::optional<Unsaved> unsaved_;
  // The access token as last read from the file, and which file it was read from (see the file comment).
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct CachedAccess {
    FileStamp stamp;
    std::optional<core::SecretBuffer> token;
  };
  std::optional<CachedAccess> access_cache_;
  // The profile file's stamp now; none when it cannot be read.
  std::optional<FileStamp> stamp_now() const;

  // Guarded by pending_mutex_: tokens finish_refresh already wrote, which the next equal put may skip.
  std::mutex pending_mutex_;
  std::optional<core::SecretBuffer> pending_access_;
  std::optional<core::SecretBuffer> pending_refresh_;
};

// Ends a refresh without an outcome when dropped while armed: a refresh abandoned half-way never leaves
// "profiel.lock" held.
class RefreshGuard {
 public:
  RefreshGuard(KeyStore& store, key_store::DiagnosticSink diagnostics = {})
      : store_(&store), diagnostics_(std::move(diagnostics)) {}
  RefreshGuard(const RefreshGuard&) = delete;
  RefreshGuard& operator=(const RefreshGuard&) = delete;
  ~RefreshGuard();
  void disarm() { store_ = nullptr; }

 private:
  KeyStore* store_;
  key_store::DiagnosticSink diagnostics_;
};

}  // namespace kestrove::client
