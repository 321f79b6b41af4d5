/*
 * Makes and recognises the names of temporary files, clears out those a dead or stalled writer
 * left behind, and converts stat results and errno values into the file layer's own types. A name
 * is built by temp_name and taken apart by parse_temp_name, so the two must change together.
 * remove_stale_temps deletes on the strength of that parse, joined with the file's age or its
 * writer's absence. No state is kept between calls.
 */
#include "fs/support_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/core/id16.h"
#include "kestrove/core/utf8.h"
#include "kestrove/sync/names.h"

namespace kestrove::sync::fs {
namespace {

// With the 1-byte dot, 10-byte mark, 32 digits, dash, a process id of up to 10 digits and 4-byte
// ending, this gives at most 247 bytes, under Linux's usual limit of 255 for a name.
constexpr std::size_t kMaxTempStem = 189;
constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

// Cuts `name` to at most `limit` bytes, removing whole UTF-8 characters from the end.
std::string cut_at_character(std::string name, std::size_t limit) {
  if (name.size() <= limit) return name;
  // Reading name[limit] is in range because the name is longer than the limit. If a 3-byte
  // character starts at byte 188, a limit of 189 lands inside it and the cut moves back to 188.
  std::size_t end = limit;
  // A continuation byte (10xxxxxx) is never the start of a character; step back to one that is.
  while (end > 0 && (static_cast<std::uint8_t>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

// seconds × 1000 + nanoseconds ÷ 1,000,000, held at ±(2^63 − 1). tv_nsec is never negative, so the sum is
// the floor of the exact time also before the epoch.
std::int64_t to_ms(const struct timespec& time) {
  const std::int64_t seconds = time.tv_sec;
  // For 1.5 s before the epoch, tv_sec is -2 and tv_nsec 500,000,000, giving -2000 + 500 = -1500.
  const std::int64_t millis = time.tv_nsec / 1'000'000;
  std::int64_t scaled = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &scaled)) return seconds < 0 ? -kMaxMs : kMaxMs;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(scaled, millis, &sum)) return kMaxMs;
  return sum < -kMaxMs ? -kMaxMs : sum;
}

}  // namespace

std::string random_hex16(core::RandomSource& random) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto id = core::Id16::random(random);
  std::string out;
  out.reserve(32);
  for (const auto byte : id.bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::string temp_name(std::string_view target_name, core::RandomSource& random) {
  std::string out = ".";
  out += cut_at_character(names::safe_local_name(target_name), kMaxTempStem);
  out += ".kestrove-";
  out += random_hex16(random);
  out += "-";
  out += std::to_string(::getpid());
  out += ".tmp";
  return out;
}

std::optional<TempName> parse_temp_name(std::string_view name) {
  static constexpr std::string_view kMark = ".kestrove-";
  static constexpr std::string_view kEnd = ".tmp";
  static constexpr std::size_t kHex = 32;
  if (name.size() < 2 + kMark.size() + kHex + kEnd.size() || name.front() != '.' || !name.ends_with(kEnd)) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(0, name.size() - kEnd.size());
  TempName parsed;
  // The writer's process id, when the name carries one: 1 to kMaxWriterPid, no leading zero.
  if (const auto dash = rest.rfind('-');
      dash != std::string_view::npos && rest.size() - dash - 1 >= 1 && rest.size() - dash - 1 <= 7) {
    const std::string_view digits = rest.substr(dash + 1);
    // A tail that fails here stays in `rest`, where its dash falls among the last 32 characters
    // and the hexadecimal check refuses the name.
    if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) && digits.front() != '0') {
      std::int64_t pid = 0;
      for (const char c : digits) pid = pid * 10 + (c - '0');
      if (pid > kMaxWriterPid) return std::nullopt;
      parsed.writer = static_cast<std::int32_t>(pid);
      rest = rest.substr(0, dash);
    }
  }
  // Checked again because the first length test also counted the process id's bytes; without it
  // the substr below could start before the beginning.
  if (rest.size() < 2 + kMark.size() + kHex) return std::nullopt;
  const std::string_view hex = rest.substr(rest.size() - kHex);
  if (!std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  if (!rest.substr(0, rest.size() - kHex).ends_with(kMark)) return std::nullopt;
  return parsed;
}

bool is_temp_name(std::string_view name) { return parse_temp_name(name).has_value(); }

// Signal 0 delivers nothing and only tests for existence. EPERM means the process lives under
// another user, so only ESRCH counts as gone. Zero and negative ids are kept out because kill
// would address process groups.
bool writer_is_gone(std::int32_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

Result<std::uint32_t> remove_stale_temps(LocalFs& fs, const std::filesystem::path& directory, std::int64_t now_ms) {
  auto entries = fs.read_dir(directory);
  if (!entries) {
    if (entries.error() == io_err(IoKind::NotFound)) return 0u;
    return std::unexpected(std::move(entries.error()));
  }
  std::uint32_t removed = 0;
  for (const auto& entry : *entries) {
    if (entry.meta.kind != FsKind::File) continue;
    const auto temp = parse_temp_name(entry.name);
    if (!temp) continue;
    std::int64_t age = 0;
    // An age of exactly 3,600,000 ms is not yet stale, nor is a time in the future or a difference
    // that overflows; such files go only if their writer is gone.
    const bool stale = !__builtin_sub_overflow(now_ms, entry.meta.modified_ms, &age) && age > kStaleTempMs;
    if (!stale && !(temp->writer && writer_is_gone(*temp->writer))) continue;
    if (auto gone = fs.remove_file(directory / entry.name); !gone) {
      if (gone.error() == io_err(IoKind::NotFound)) continue;
      return std::unexpected(std::move(gone.error()));
    }
    ++removed;
  }
  return removed;
}

// The "case-" between mark and digits makes parse_temp_name refuse this name, so
// remove_stale_temps leaves probes alone.
std::string case_probe_name(core::RandomSource& random) { return ".kestrove-case-" + random_hex16(random) + ".tmp"; }

SyncError io_err(IoKind kind) { return SyncError::io_kind(kind); }

FsMeta std_meta(const struct ::stat& st) {
  FsMeta meta;
  if (S_ISREG(st.st_mode)) {
    meta.kind = FsKind::File;
    meta.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    meta.kind = FsKind::Dir;
  } else if (S_ISLNK(st.st_mode)) {
    meta.kind = FsKind::Symlink;
  } else {
    meta.kind = FsKind::Other;
  }
  meta.modified_ms = to_ms(st.st_mtim);
  return meta;
}

Result<std::optional<FsKind>> kind_of(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FsKind>{};
    return std::unexpected(SyncError::from_errno(errno));
  }
  return std::optional<FsKind>{std_meta(st).kind};
}

std::string lossy_utf8(std::string_view bytes) { return core::utf8::decode_lossy(bytes); }

}  // namespace kestrove::sync::fs
