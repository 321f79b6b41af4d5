#include "kestrove/appshared/unlock/unlock_window.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kestrove/appshared/container/paths.h"

namespace kestrove::appshared::unlock {
namespace {

using Seconds = std::chrono::duration<double>;

std::array<std::uint8_t, 8> encode(Date at) {
  const double seconds = std::chrono::duration_cast<Seconds>(at.time_since_epoch()).count();
  auto bits = std::bit_cast<std::uint64_t>(seconds);
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return out;
}

std::optional<Date> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 8) return std::nullopt;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits |= std::uint64_t{bytes[i]} << (8 * i);
  const double seconds = std::bit_cast<double>(bits);
  // A value no clock could have written (not finite, or beyond the range of the clock's nanoseconds, about
  // ±292 years around 1970) is no window; checked before the conversion, which is undefined past that range.
  constexpr double kLimit = 9.2e9;
  if (!(seconds > -kLimit && seconds < kLimit)) return std::nullopt;
  return Date{} + std::chrono::duration_cast<Date::duration>(Seconds(seconds));
}

}  // namespace

std::optional<Date> MemoryUnlockStore::read() {
  std::scoped_lock lock(mutex_);
  return until_;
}

void MemoryUnlockStore::write(std::optional<Date> until) {
  std::scoped_lock lock(mutex_);
  until_ = until;
}

void MemoryUnlockStore::extend(Date until) {
  std::scoped_lock lock(mutex_);
  if (until_) until_ = until;
}

std::optional<Date> KeychainUnlockStore::read() {
  auto loaded = store_->load(kAccount);
  if (!loaded || !*loaded) return std::nullopt;
  return decode((*loaded)->view());
}

void KeychainUnlockStore::write(std::optional<Date> until) {
  // Failures are dropped: a window that could not be stored is a closed one.
  if (!until) {
    (void)store_->remove(kAccount);
    return;
  }
  const auto bytes = encode(*until);
  (void)store_->save(kAccount, bytes);
}

void KeychainUnlockStore::extend(Date until) {
  auto loaded = store_->load(kAccount);
  if (!loaded || !*loaded) return;  // a missing item stays missing
  const auto bytes = encode(until);
  (void)store_->save(kAccount, bytes);  // dropped on failure, like every write here
}

namespace face_id_setting {
bool is_enabled(const std::optional<platform::settings::SettingsFile>& group_settings) {
  if (!group_settings) return true;
  const auto value = group_settings->boolean(kKey);
  return value ? *value : true;
}
}  // namespace face_id_setting

UnlockWindow UnlockWindow::shared() {
  std::shared_ptr<platform::keychain::SecretStore> secrets =
      platform::keychain::make_secret_service_store(std::string(KeychainUnlockStore::kService));
  auto enabled = [] {
    auto layout = container::paths::layout();
    if (!layout) return true;
    return face_id_setting::is_enabled(
        platform::settings::SettingsFile(platform::settings::SettingsFile::group_path(layout->group())));
  };
  return UnlockWindow(std::make_shared<KeychainUnlockStore>(std::move(secrets)), enabled,
                      [] { return std::chrono::system_clock::now(); });
}

bool UnlockWindow::is_open() const {
  if (!enabled_()) return true;
  const auto until = store_->read();
  if (!until) return false;
  const auto now = now_();
  // An end further ahead than one window was not set by us: closed.
  return now < *until && *until - now <= kLength;
}

void UnlockWindow::touch() {
  if (enabled_() && is_open()) store_->extend(now_() + kLength);
}

std::optional<Date> UnlockWindow::open_until() const {
  if (!enabled_() || !is_open()) return std::nullopt;
  return store_->read();
}

void UnlockWindow::open() { store_->write(now_() + kLength); }

void UnlockWindow::close() { store_->write(std::nullopt); }

}  // namespace kestrove::appshared::unlock
