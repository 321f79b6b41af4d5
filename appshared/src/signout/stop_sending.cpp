#include "kestrove/appshared/signout/stop_sending.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove/appshared/extension/core_rules.h"
#include "kestrove/core/id16.h"
#include "texts/repeated.h"

namespace kestrove::appshared::signout {

namespace fs = std::filesystem;

StepFailure::StepFailure(const kern::error::Error& error)
    : value_(error.is_core() ? std::variant<CoreError, Other>(*error.core())
                             : std::variant<CoreError, Other>(Other{error.describe()})) {}

StepFailure StepFailure::file(const platform::files::FileError& error) { return other(error.describe()); }

std::string StepFailure::describe() const { return core() != nullptr ? core()->describe() : std::get<Other>(value_).detail; }

bool StopChoice::has_content() const { return signout::has_content(kind) && !content_lost; }

bool is_open(CoreOpState state) {
  switch (state) {
    case CoreOpState::Queued:
    case CoreOpState::Uploading:
    case CoreOpState::Committing:
    case CoreOpState::Failed:
      return true;
    case CoreOpState::Done:
    case CoreOpState::Conflict:
    case CoreOpState::Cancelled:
      return false;
  }
  return false;
}

bool has_content(const CoreOpKind& kind) {
  return std::holds_alternative<CoreOpKind::CreateFile>(kind.value) ||
         std::holds_alternative<CoreOpKind::Modify>(kind.value);
}

bool looks_content_lost(const CorePendingOp& op) {
  return is_open(op.state) && has_content(op.kind) && extension::is_content_lost(op.error);
}

namespace {

constexpr std::string_view kFallbackName = texts::kFileFallbackName;

std::string clean_name(std::string_view name) {
  std::string cleaned(name);
  for (char& c : cleaned) {
    if (c == '/' || c == ':') c = '-';
  }
  // "." and ".." would name the folder or its parent; a NUL would cut the path short at the system call.
  if (cleaned.empty() || cleaned == "." || cleaned == ".." || cleaned.find('\0') != std::string::npos) {
    return std::string(kFallbackName);
  }
  return cleaned;
}

CoreError io_error() { return CoreError::storage("io"); }

std::string upper_uuid(core::RandomSource& random) {
  auto text = core::Id16::random(random).to_uuid_text();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

StepFailure errno_failure(const std::string& what) {
  return StepFailure::file(platform::files::FileError{errno, what});
}

// Moves `from` to `to` without replacing anything that appeared at `to` meanwhile.
StepResult<void> move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(errno_failure("kopie verplaatsen naar " + to.string()));
  }
  return {};
}

}  // namespace

fs::path free_name(std::string_view name, const fs::path& folder) {
  const std::string cleaned = clean_name(name);
  // The extension is what follows the last dot; a leading dot starts a hidden name, not an extension.
  std::string stem = cleaned;
  std::string extension;
  if (const auto dot = cleaned.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < cleaned.size()) {
    stem = cleaned.substr(0, dot);
    extension = cleaned.substr(dot + 1);
  }
  fs::path candidate = folder / cleaned;
  for (std::uint64_t i = 2; platform::files::exists(candidate); ++i) {
    std::string next = stem + " " + std::to_string(i);
    if (!extension.empty()) next += "." + extension;
    candidate = folder / next;
  }
  return candidate;
}

StepResult<fs::path> save_copy(const CorePendingOp& op, std::string_view name, StopBackend& backend,
                               const CopyDirs& dirs, core::RandomSource& random) {
  if (auto made = platform::files::ensure_private_directory(dirs.temp); !made) {
    return std::unexpected(StepFailure::file(made.error()));
  }
  // The core writes the copy itself and refuses a target that exists, so the name cannot be claimed as a file
  // first. It is claimed as a directory of this user's alone (an exclusive mkdir), and the core writes the copy
  // inside it: whatever mode the core gives the file, nobody else can reach its content.
  const std::string claimed = "bewaar-" + upper_uuid(random);
  const fs::path private_dir = dirs.temp / claimed;
  if (::mkdir(private_dir.c_str(), 0700) != 0) return std::unexpected(errno_failure("tijdelijke map maken"));
  const fs::path temp = private_dir / claimed;
  const auto drop_temp = [&] {
    ::unlink(temp.c_str());
    ::rmdir(private_dir.c_str());
  };

  auto written = backend.copy_op_content(op.op_id, temp);
  if (!written) {
    drop_temp();
    return std::unexpected(StepFailure(written.error()));
  }
  struct stat info {};
  const bool size_read = ::lstat(temp.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  std::optional<std::uint64_t> expected;
  if (std::holds_alternative<CoreOpKind::CreateFile>(op.kind.value)) expected = backend.expected_size(op.item);
  const bool right = size_read && static_cast<std::uint64_t>(info.st_size) == *written &&
                     (!expected || *expected == *written);
  if (!right) {
    drop_temp();
    return std::unexpected(StepFailure(io_error()));
  }
  // The core may have replaced the file we made; keep the copy private whatever it did.
  ::chmod(temp.c_str(), 0600);

  std::error_code ec;
  fs::create_directories(dirs.saved, ec);
  if (ec) {
    drop_temp();
    return std::unexpected(StepFailure::file(platform::files::FileError{ec.value(), "map maken: " + dirs.saved.string()}));
  }
  const fs::path dest = free_name(name, dirs.saved);
  // free_name keeps every name a single component; this guards that promise before anything is moved.
  if (dest.parent_path() != dirs.saved || dest.filename() != dest.filename().lexically_normal() ||
      dest.filename() == "." || dest.filename() == "..") {
    drop_temp();
    return std::unexpected(StepFailure(io_error()));
  }
  if (auto moved = move_no_replace(temp, dest); !moved) {
    drop_temp();
    return std::unexpected(moved.error());
  }
  ::rmdir(private_dir.c_str());
  return dest;
}

std::optional<CorePendingOp> current(const StopChoice& choice, const std::vector<CorePendingOp>& ops) {
  for (const auto& op : ops) {
    if (op.op_id != choice.op_id) continue;
    const bool same = op.item == choice.item_id && op.kind == choice.kind;
    const bool stoppable = op.state == CoreOpState::Failed ||
                           (op.state == CoreOpState::Queued && std::holds_alternative<CoreOpKind::Delete>(op.kind.value));
    if (same && stoppable) return op;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// Cancels `op_id` and reports `done`, or Failed with the cancellation's error.
StopOutcome cancel_then(StopBackend& backend, const std::string& op_id, StopOutcome done) {
  auto cancelled = backend.cancel_op(op_id);
  if (!cancelled) return {StopOutcome::Failed{StepFailure(cancelled.error()).core_or(io_error())}};
  return done;
}
}  // namespace

StopOutcome run(const StopChoice& choice, StopBackend& backend, const CopyDirs& dirs, core::RandomSource& random) {
  auto ops = backend.pending_ops();
  if (!ops) return {StopOutcome::Failed{StepFailure(ops.error()).core_or(io_error())}};
  const auto op = current(choice, *ops);
  if (!op) return {StopOutcome::Changed{}};
  if (!has_content(op->kind)) return cancel_then(backend, op->op_id, {StopOutcome::Stopped{}});

  auto copy = save_copy(*op, choice.name, backend, dirs, random);
  if (copy) {
    auto cancelled = backend.cancel_op(op->op_id);
    if (!cancelled) {
      return {StopOutcome::SavedButStillSending{*copy, StepFailure(cancelled.error()).core_or(io_error())}};
    }
    return {StopOutcome::Saved{*copy}};
  }
  const CoreError error = copy.error().core_or(io_error());
  if (copy.error().core() != nullptr && extension::is_in_source(error)) {
    return cancel_then(backend, op->op_id, {StopOutcome::StoppedInSource{}});
  }
  if (copy.error().core() != nullptr && extension::is_spool_missing(error)) {
    if (choice.content_lost) return cancel_then(backend, op->op_id, {StopOutcome::StoppedWithoutCopy{}});
    return {StopOutcome::Changed{}};
  }
  return {StopOutcome::Failed{error}};
}

}  // namespace kestrove::appshared::signout
