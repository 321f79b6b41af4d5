#include "kestrove/client/profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/core/b64.h"
#include "kestrove/core/clock.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/seal.h"
#include "kestrove/core/unique_fd.h"

#include "json_text_internal.h"

namespace kestrove::client {
namespace {

constexpr std::string_view kCannotBuild = "Kon het profiel niet opbouwen.";
constexpr std::string_view kCannotWrite = "Kon het profiel niet wegschrijven.";
constexpr std::string_view kCannotRead = "Kon het profiel niet lezen.";
// Far above any real profile (a pin takes some 400 bytes): a larger file is not read, let alone parsed.
constexpr std::size_t kMaxProfileBytes = std::size_t{16} << 20;
constexpr std::string_view kTemporaryPrefix = "profiel.json.";
constexpr std::string_view kTemporarySuffix = ".tmp";
// A temporary file younger than this may belong to a writer that has created it but not yet locked it.
constexpr std::chrono::seconds kStaleAfter{60};

constexpr std::string_view kKnownKeys[] = {"server",     "email", "user_id", "writer_id", "kdf_params",
                                           "wrapped_account_secret", "sealed"};

std::unexpected<ClientError> fail(std::string_view text, core::IoKind kind) {
  return std::unexpected(ClientError::local_io(std::string(text), kind));
}
std::unexpected<ClientError> damaged() { return std::unexpected(ClientError::profile_damaged()); }


bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The rename of a new profile is durable only once the directory entry is; without this a crash could bring
// back the previous file, with a refresh token the server has already spent.
bool sync_directory(const std::filesystem::path& home) {
  core::UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  return sync_fd(dir.get());
}

bool is_temporary_name(std::string_view name) {
  return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() && name.starts_with(kTemporaryPrefix) &&
         name.ends_with(kTemporarySuffix);
}

// Removes the temporary profile files that crashed writers left in `home`: regular files of our naming, older
// than kStaleAfter, whose lock nobody holds (a live writer holds its file's lock from just after creating it until
// it is renamed or removed). Best effort: what cannot be inspected is left alone.
void remove_stale_temporaries(const std::filesystem::path& home) {
  DIR* dir = ::opendir(home.c_str());
  if (dir == nullptr) return;
  const auto now = core::system_clock().now();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_temporary_name(name)) continue;
    const std::filesystem::path path = home / name;
    core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) continue;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point{std::chrono::seconds{info.st_mtim.tv_sec}};
    if (now - modified < kStaleAfter) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) ::unlink((home / name).c_str());
}

// Writes `text` to a fresh temporary file in `home` and renames it over the profile. On failure the temporary
// file is gone and the old profile untouched.
bool replace_file(const std::filesystem::path& home, std::string_view text, core::RandomSource& random) {
  remove_stale_temporaries(home);
  std::uint8_t raw[8];
  random.fill(raw);
  std::uint64_t number = 0;
  for (std::uint8_t b : raw) number = number << 8 | b;
  char name[64];
  std::snprintf(name, sizeof name, "profiel.json.%016llx.tmp", static_cast<unsigned long long>(number));
  const std::filesystem::path temporary = home / name;

  core::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) return false;  // nothing of ours to remove: the name may be someone else's file
  // Held until the file is renamed or removed (the descriptor closes after that): the mark of a live writer.
  const bool locked = ::flock(file.get(), LOCK_EX | LOCK_NB) == 0;
  const bool written = locked && write_all(file.get(), text) && sync_fd(file.get());
  if (!written || ::rename(temporary.c_str(), (home / kProfileFileName).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // A late write error shows at close; the new file is in place by then, so it fails the save all the same.
  return file.close() == 0;
}

}  // namespace

Secrets Secrets::clone() const {
  Secrets copy;
  copy.writer_secret = writer_secret.clone();
  copy.writer_cert = writer_cert;
  copy.refresh_token = refresh_token.clone();
  copy.access_token = access_token.clone();
  copy.known_heads = known_heads;
  copy.pins = pins;
  copy.root_folder = root_folder;
  copy.unknown = unknown.clone();
  return copy;
}

namespace profile {

std::optional<core::Id16> parse_uuid(std::string_view text) { return core::Id16::parse_any_form(text); }

ClientResult<void> ensure_home(const std::filesystem::path& home) {
  std::error_code error;
  std::filesystem::create_directories(home, error);
  if (error || !std::filesystem::is_directory(home, error)) {
    return fail("Kon de thuismap niet aanmaken.",
                error ? core::io_kind_of_errno(error.value()) : core::IoKind::NotADirectory);
  }
  if (::chmod(home.c_str(), 0700) != 0) {
    return fail("Kon de rechten van de thuismap niet zetten.", core::io_kind_of_errno(errno));
  }
  return {};
}

}  // namespace profile

core::Bytes Profile::aad() const {
  core::Encoder record(core::labels::kCliProfile, 64 + server.size() + email.size());
  record.put_id(user_id).put_id(writer_id).put_bytes(core::as_bytes(server)).put_bytes(core::as_bytes(email));
  return std::move(record).finish();
}

ClientResult<std::string> Profile::to_file_text() const {
  std::string text = "{\n  \"server\": ";
  if (!json_text::append_string(text, server)) return fail(kCannotBuild, core::IoKind::InvalidData);
  text += ",\n  \"email\": ";
  if (!json_text::append_string(text, email)) return fail(kCannotBuild, core::IoKind::InvalidData);
  text += ",\n  \"user_id\": \"" + user_id.to_uuid_text() + "\"";
  text += ",\n  \"writer_id\": \"" + writer_id.to_uuid_text() + "\"";
  text += ",\n  \"kdf_params\": \"" + core::b64::encode(kdf_params) + "\"";
  text += ",\n  \"wrapped_account_secret\": \"" + core::b64::encode(wrapped_account_secret) + "\"";
  text += ",\n  \"sealed\": \"" + core::b64::encode(sealed) + "\"";
  for (const auto& [key, value] : unknown) {
    text += ",\n  ";
    if (!json_text::append_string(text, key)) return fail(kCannotBuild, core::IoKind::InvalidData);
    text += ": " + value;
  }
  text += "\n}";
  return text;
}

ClientResult<std::optional<Profile>> Profile::load(const std::filesystem::path& home) {
  core::UniqueFd file(::open((home / kProfileFileName).c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    // ENOTDIR: the home (or a folder above it) is a file; that is no missing profile but one we cannot read.
    if (errno == ENOENT) return std::optional<Profile>{};
    return fail(kCannotRead, core::io_kind_of_errno(errno));
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(kCannotRead, core::io_kind_of_errno(errno));
    }
    if (got == 0) break;
    if (kMaxProfileBytes - text.size() < static_cast<std::size_t>(got)) return damaged();
    text.append(chunk, static_cast<std::size_t>(got));
  }

  // nlohmann keeps the last of two equal keys; the profile refuses them, so the top-level keys are watched.
  bool repeated = false;
  std::vector<std::vector<std::string>> open_objects;
  const auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open_objects.emplace_back();
    if (event == Event::object_end && !open_objects.empty()) open_objects.pop_back();
    if (event == Event::key && open_objects.size() == 1) {
      auto& keys = open_objects.back();
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) repeated = true;
      keys.push_back(key);
    }
    return true;
  };
  const nlohmann::json json = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  if (json.is_discarded() || repeated || !json.is_object()) return damaged();

  const auto text_of = [&](const char* key) -> const std::string* {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
  };
  const auto bytes_of = [&](const char* key, core::Bytes& out) {
    const std::string* value = text_of(key);
    return value != nullptr && core::b64::decode_into(*value, out);
  };
  const auto id_of = [&](const char* key, core::Id16& out) {
    const std::string* value = text_of(key);
    if (value == nullptr) return false;
    auto id = profile::parse_uuid(*value);
    if (id) out = *id;
    return id.has_value();
  };

  Profile profile;
  const std::string* server = text_of("server");
  const std::string* email = text_of("email");
  if (server == nullptr || email == nullptr || !id_of("user_id", profile.user_id) ||
      !id_of("writer_id", profile.writer_id) || !bytes_of("kdf_params", profile.kdf_params) ||
      !bytes_of("wrapped_account_secret", profile.wrapped_account_secret) || !bytes_of("sealed", profile.sealed)) {
    return damaged();
  }
  profile.server = *server;
  profile.email = *email;
  for (const auto& [key, value] : json.items()) {
    if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys)) continue;
    // The parser accepted only UTF-8, so writing the value back cannot fail.
    profile.unknown.emplace_back(key, value.dump());
  }
  return profile;
}

ClientResult<void> Profile::remove(const std::filesystem::path& home) {
  if (::unlink((home / kProfileFileName).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return fail("Kon het profiel niet verwijderen.", core::io_kind_of_errno(errno));
  }
  return {};
}

ClientResult<Secrets> Profile::open(const core::SecretKey32& kek) const {
  // The opened plaintext is a SecretBuffer: wiped over its whole allocation on every path out of here.
  auto plaintext = core::primitives::open(kek, aad(), sealed);
  if (!plaintext) return damaged();
  return profile::parse_secrets_json(plaintext->view());
}

ClientResult<void> Profile::save(const std::filesystem::path& home, const core::SecretKey32& kek,
                                 const Secrets& secrets, core::RandomSource& random) {
  auto plaintext = profile::secrets_json(secrets);
  if (!plaintext) return std::unexpected(plaintext.error());
  sealed = core::primitives::seal(kek, aad(), plaintext->view(), random);
  plaintext->wipe();

  auto text = to_file_text();
  if (!text) return std::unexpected(text.error());
  if (auto home_ready = profile::ensure_home(home); !home_ready) return std::unexpected(home_ready.error());
  if (!replace_file(home, *text, random) || !sync_directory(home)) return fail(kCannotWrite, core::IoKind::Other);
  return {};
}

}  // namespace kestrove::client
