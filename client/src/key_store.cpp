#include "kestrove/client/key_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <sodium.h>

#include "kestrove/core/cancel.h"
#include "kestrove/core/utf8.h"

namespace kestrove::client {
namespace {

using namespace key_store;

StorageError text_error(std::string_view text) { return StorageError{std::string(text)}; }

std::optional<core::SecretBuffer> token_value(const core::SecretBuffer& token) {
  if (token.empty()) return std::nullopt;
  return token.clone();
}

bool same_bytes(const core::SecretBuffer& a, std::string_view b) {
  const std::string_view text = a.text();
  return text.size() == b.size() && sodium_memcmp(text.data(), b.data(), b.size()) == 0;
}

bool is_file_backed(std::string_view name) {
  return name == kWriterCert || name == kWriterSecret || name == kWrappedAccountSecret || name == kAccessToken ||
         name == kRefreshToken;
}

std::optional<TokenKind> token_kind(std::string_view name) {
  if (name == kAccessToken) return TokenKind::Access;
  if (name == kRefreshToken) return TokenKind::Refresh;
  return std::nullopt;
}

}  // namespace

StorageError StorageError::of_detail(std::string_view detail) {
  return StorageError{"De lokale toestand is niet te lezen of te schrijven (" + std::string(detail) + ")."};
}

StorageError StorageError::of(const ClientError& error) {
  if (const auto* user = error.get_if<ClientError::User>(); user != nullptr && user->io) {
    return StorageError{user->text, core::LocalFailure::of_io(*user->io)};
  }
  if (const auto* server = error.get_if<ClientError::Server>(); server != nullptr && server->local) {
    return StorageError{server->message, *server->local};
  }
  return StorageError{error.message()};
}

Identity identity_of(const Profile& profile) {
  Identity identity;
  const std::string_view email = profile.email;
  identity.name = std::string(email.substr(0, email.find('@')));
  if (identity.name.empty()) identity.name = "Kestrove";
  identity.email = profile.email;
  identity.user_id = profile.user_id;
  identity.writer_id = profile.writer_id;
  return identity;
}

ProfileKeyStore::ProfileKeyStore(std::filesystem::path home, core::SecretKey32 kek, Profile profile,
                                 core::RandomSource& random, Options options)
    : home_(std::move(home)),
      kek_(std::move(kek)),
      profile_(std::move(profile)),
      random_(random),
      options_(std::move(options)) {}

StorageResult<std::shared_ptr<ProfileKeyStore>> ProfileKeyStore::open(const std::filesystem::path& home,
                                                                      core::SecretKey32 kek, core::RandomSource& random,
                                                                      Options options) {
  core::SecretKey32 key = std::move(kek);  // wiped with `key` on every return
  auto loaded = Profile::load(home);
  if (!loaded) return std::unexpected(StorageError::of(loaded.error()));
  if (!loaded->has_value()) return std::unexpected(text_error(kNoProfile));
  {
    auto secrets = (*loaded)->open(key);  // proves the key; wiped at the end of this block
    if (!secrets) {
      if (secrets.error().kind() == ClientError::Kind::ProfileDamaged) {
        return std::unexpected(text_error(kDamaged));
      }
      return std::unexpected(StorageError::of(secrets.error()));
    }
  }
  return std::shared_ptr<ProfileKeyStore>(
      new ProfileKeyStore(home, std::move(key), std::move(**loaded), random, std::move(options)));
}

void ProfileKeyStore::emit(Level level, std::string_view text) const {
  if (options_.diagnostics) options_.diagnostics(level, text);
}

bool ProfileKeyStore::holds_lock() const {
  std::scoped_lock lock(state_mutex_);
  return held_lock_.has_value();
}

StorageResult<ProfileLock> ProfileKeyStore::acquire_lock_locked(const core::CancelFlag* stop) const {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The first attempt comes before any time check: a free lock is taken at once.
    auto taken = ProfileLock::try_acquire(home_);
    if (!taken) return std::unexpected(StorageError::of(taken.error()));
    if (taken->has_value()) return std::move(**taken);
    if (std::chrono::steady_clock::now() - start >= options_.lock_wait) {
      emit(Level::Warning, "het profielslot bleef bezet; opgegeven");
      return std::unexpected(StorageError::of_detail(kDetailLockBusy));
    }
    if (stop == nullptr) {
      std::this_thread::sleep_for(options_.lock_retry);
    } else if (stop->wait_for(std::min(options_.lock_retry, kStopPoll))) {
      return std::unexpected(StorageError::of_detail(kDetailStopped));
    }
  }
}

bool ProfileKeyStore::has_unsaved_pair() const {
  std::scoped_lock lock(state_mutex_);
  return unsaved_.has_value();
}

StorageResult<ProfileKeyStore::Disk> ProfileKeyStore::read_disk_locked() {
  auto loaded = Profile::load(home_);
  if (!loaded) return std::unexpected(StorageError::of(loaded.error()));
  if (!loaded->has_value()) return std::unexpected(text_error(kProfileGone));
  Profile& profile = **loaded;
  // The sealed part is not even opened for another login: its tokens are not ours to use or overwrite.
  if (profile.user_id != profile_.user_id || profile.writer_id != profile_.writer_id) {
    return std::unexpected(text_error(kReplaced));
  }
  auto secrets = profile.open(kek_);
  if (!secrets) return std::unexpected(StorageError::of(secrets.error()));
  Disk disk{std::move(profile), std::move(*secrets)};
  if (unsaved_) {
    if (same_bytes(unsaved_->spent, disk.secrets.refresh_token.text())) {
      // The file still holds the token the server retired for the unsaved pair: never hand that one out.
      disk.secrets.access_token = unsaved_->access_token.clone();
      disk.secrets.refresh_token = unsaved_->refresh_token.clone();
      disk.unsaved = true;
    } else {
      unsaved_.reset();  // the file has moved on; its tokens are the current ones
    }
  }
  return disk;
}

void ProfileKeyStore::retry_unsaved_locked(Disk& disk) {
  if (!disk.unsaved) return;
  if (auto saved = disk.profile.save(home_, kek_, disk.secrets, random_); saved) {
    unsaved_.reset();
    disk.unsaved = false;
    emit(Level::Info, "nieuw tokenpaar alsnog bewaard");
  }
}

void ProfileKeyStore::end_refresh_locked() {
  held_lock_.reset();
  refresh_owner_ = std::thread::id{};
  handed_refresh_.reset();
  refresh_ended_.notify_all();
}

template <class Body>
auto ProfileKeyStore::with_profile_lock_locked(Body&& body) -> decltype(body()) {
  if (held_lock_) return body();
  auto lock = acquire_lock_locked(nullptr);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return body();  // the lock taken here is released when `lock` goes out of scope
}

std::optional<ProfileKeyStore::FileStamp> ProfileKeyStore::stamp_now() const {
  struct stat info {};
  if (::stat((home_ / kProfileFileName).c_str(), &info) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::int64_t>(info.st_size), ns(info.st_mtim), ns(info.st_ctim)};
}

StorageResult<std::optional<core::SecretBuffer>> ProfileKeyStore::get_current(std::string_view name,
                                                                              const core::CancelFlag* stop) {
  if (name == kAccessToken) {
    std::scoped_lock state(state_mutex_);
    // A refresh under way or an unsaved pair decide what is served: the full read handles both.
    if (access_cache_ && !held_lock_ && !unsaved_) {
      const auto now = stamp_now();
      if (now && *now == access_cache_->stamp) {
        if (!access_cache_->token) return std::optional<core::SecretBuffer>{};
        return std::optional<core::SecretBuffer>(access_cache_->token->clone());
      }
    }
  }
  return get_until_stopped(name, stop);
}

StorageResult<std::optional<core::SecretBuffer>> ProfileKeyStore::get(std::string_view name) {
  return get_until_stopped(name, nullptr);
}

StorageResult<std::optional<core::SecretBuffer>> ProfileKeyStore::get_until_stopped(std::string_view name,
                                                                                    const core::CancelFlag* stop) {
  if (name == kAccountKek) return core::SecretBuffer(std::span<const std::uint8_t>(kek_.view()));
  if (!is_file_backed(name)) return std::optional<core::SecretBuffer>{};

  std::unique_lock state(state_mutex_);
  if (name == kRefreshToken && held_lock_ && !owns_refresh_locked()) {
    // Another thread's refresh holds the token it was handed: this read waits for its end, and then reads
    // what that refresh left, so that one token is never handed to two refreshes.
    const auto deadline = std::chrono::steady_clock::now() + options_.lock_wait;
    const auto slice = stop != nullptr ? std::chrono::milliseconds(kStopPoll) : options_.lock_wait;
    while (!refresh_ended_.wait_for(state, slice, [&] { return !held_lock_.has_value(); })) {
      if (stop != nullptr && stop->is_cancelled()) return std::unexpected(StorageError::of_detail(kDetailStopped));
      if (std::chrono::steady_clock::now() >= deadline) {
        emit(Level::Warning, "het profielslot bleef bezet; opgegeven");
        return std::unexpected(StorageError::of_detail(kDetailLockBusy));
      }
    }
  }
  std::optional<ProfileLock> taken;
  if (!held_lock_) {
    auto lock = acquire_lock_locked(stop);
    if (!lock) return std::unexpected(std::move(lock.error()));
    taken.emplace(std::move(*lock));
  }
  // Under the profile lock no writer changes the file: the stamp is that of the file read next.
  const auto stamp = name == kAccessToken ? stamp_now() : std::nullopt;
  auto disk = read_disk_locked();
  if (!disk) return std::unexpected(std::move(disk.error()));  // a lock taken above is released with `taken`
  retry_unsaved_locked(*disk);
  const Secrets& secrets = disk->secrets;
  std::optional<core::SecretBuffer> value;
  if (name == kWriterCert) {
    value.emplace(std::span<const std::uint8_t>(secrets.writer_cert));
  } else if (name == kWriterSecret) {
    value.emplace(std::span<const std::uint8_t>(secrets.writer_secret.view()));
  } else if (name == kWrappedAccountSecret) {
    value.emplace(std::span<const std::uint8_t>(disk->profile.wrapped_account_secret));
  } else if (name == kAccessToken) {
    value = token_value(secrets.access_token);
    access_cache_.reset();
    if (stamp && !disk->unsaved) {
      access_cache_ = CachedAccess{*stamp, value ? std::optional<core::SecretBuffer>(value->clone()) : std::nullopt};
    }
  } else {
    value = token_value(secrets.refresh_token);
    // A refresh token handed out begins a refresh: the lock stays ours until finish_refresh, so that no other
    // process spends the same token meanwhile.
    if (value && taken) {
      held_lock_ = std::move(taken);
      refresh_owner_ = std::this_thread::get_id();
      handed_refresh_ = value->clone();
    }
  }
  return value;
}

StorageResult<void> ProfileKeyStore::put(std::string_view name, std::span<const std::uint8_t> value) {
  const auto kind = token_kind(name);
  if (!kind) return std::unexpected(text_error(kOnlyAtLogin));
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (!core::utf8::is_valid(text)) return std::unexpected(text_error(kTokenNotString));
  return put_token(*kind, text);
}

StorageResult<void> ProfileKeyStore::put_token(TokenKind kind, std::string_view text) {
  {
    std::scoped_lock pending(pending_mutex_);
    auto& slot = kind == TokenKind::Access ? pending_access_ : pending_refresh_;
    if (slot && same_bytes(*slot, text)) {
      slot.reset();  // finish_refresh already wrote this value
      return {};
    }
  }
  std::scoped_lock state(state_mutex_);
  const std::pair<TokenKind, std::string_view> change{kind, text};
  auto written = with_profile_lock_locked([&] { return write_tokens_locked(std::span(&change, 1)); });
  if (!written && unsaved_ && same_bytes(kind == TokenKind::Access ? unsaved_->access_token : unsaved_->refresh_token, text)) {
    return {};  // the store already keeps this token as part of the unsaved pair and writes it when it can
  }
  return written;
}

StorageResult<void> ProfileKeyStore::remove(std::string_view name) {
  const auto kind = token_kind(name);
  if (!kind) return std::unexpected(text_error(kOnlyAtLogin));
  std::scoped_lock state(state_mutex_);
  const std::pair<TokenKind, std::string_view> change{*kind, std::string_view{}};
  return with_profile_lock_locked([&] { return write_tokens_locked(std::span(&change, 1)); });
}

StorageResult<void> ProfileKeyStore::write_tokens_locked(
    std::span<const std::pair<TokenKind, std::string_view>> changes) {
  access_cache_.reset();
  auto disk = read_disk_locked();
  if (!disk) return std::unexpected(std::move(disk.error()));
  for (const auto& [kind, text] : changes) {
    auto& slot = kind == TokenKind::Access ? disk->secrets.access_token : disk->secrets.refresh_token;
    slot = core::SecretBuffer::from_text(text);  // the old buffer wipes itself
  }
  auto saved = disk->profile.save(home_, kek_, disk->secrets, random_);
  if (!saved) return std::unexpected(StorageError::of(saved.error()));
  unsaved_.reset();  // written along with the change, or already ended by the read
  return {};
}

void ProfileKeyStore::finish_refresh(std::optional<NewPair> outcome, const core::SecretBuffer* spent) {
  std::scoped_lock state(state_mutex_);
  const bool owner = owns_refresh_locked();
  if (outcome) {
    const std::pair<TokenKind, std::string_view> changes[] = {
        {TokenKind::Access, outcome->access_token.text()},
        {TokenKind::Refresh, outcome->refresh_token.text()},
    };
    auto written = with_profile_lock_locked([&] { return write_tokens_locked(changes); });
    if (written) {
      std::scoped_lock pending(pending_mutex_);
      pending_access_ = outcome->access_token.clone();
      pending_refresh_ = outcome->refresh_token.clone();
    } else {
      // Not reported: the server has already retired the token sent, so the pair is kept in memory, served in
      // place of the file's tokens and written by the next call that can.
      if (spent == nullptr && owner && handed_refresh_) spent = &*handed_refresh_;
      if (spent != nullptr) {
        // A pair rotated from an unsaved one replaces it; the file still holds the first spent token.
        core::SecretBuffer replaced = unsaved_ && same_bytes(unsaved_->refresh_token, spent->text())
                                          ? unsaved_->spent.clone()
                                          : spent->clone();
        unsaved_ = Unsaved{std::move(replaced), outcome->access_token.clone(), outcome->refresh_token.clone()};
      }
      emit(Level::Warning, "nieuw tokenpaar niet bewaard; het wordt opnieuw geprobeerd");
    }
  }
  if (owner) end_refresh_locked();
}

std::optional<ProfileKeyStore::NewPair> ProfileKeyStore::adopt_refreshed(
    const std::optional<core::SecretBuffer>& in_memory) {
  std::scoped_lock state(state_mutex_);
  if (!owns_refresh_locked()) return std::nullopt;
  auto disk = read_disk_locked();
  if (!disk) return std::nullopt;
  const Secrets& secrets = disk->secrets;
  const bool newer = !secrets.access_token.empty() &&
                     (!in_memory || !same_bytes(secrets.access_token, in_memory->text())) &&
                     !secrets.refresh_token.empty();
  if (!newer) return std::nullopt;
  NewPair pair{secrets.access_token.clone(), secrets.refresh_token.clone()};
  {
    std::scoped_lock pending(pending_mutex_);
    pending_access_ = pair.access_token.clone();
    pending_refresh_ = pair.refresh_token.clone();
  }
  end_refresh_locked();
  return pair;
}

StorageResult<PinMap> ProfileKeyStore::saved_pins() const {
  auto loaded = Profile::load(home_);
  if (!loaded) return std::unexpected(StorageError::of(loaded.error()));
  if (!loaded->has_value()) return std::unexpected(text_error(kNoProfile));
  const Profile& profile = **loaded;
  // Pins decide whom we trust: those of another login (even one sealed under the same key) are not ours.
  if (profile.user_id != profile_.user_id || profile.writer_id != profile_.writer_id ||
      profile.server != profile_.server) {
    return std::unexpected(text_error(kReplaced));
  }
  auto secrets = profile.open(kek_);
  if (!secrets) return std::unexpected(StorageError::of(secrets.error()));
  return secrets->pins;
}

RefreshGuard::~RefreshGuard() {
  if (store_ == nullptr) return;
  if (diagnostics_) diagnostics_(key_store::Level::Warning, "verversing afgebroken; het profielslot wordt losgelaten");
  store_->abandon_refresh();
}

}  // namespace kestrove::client
