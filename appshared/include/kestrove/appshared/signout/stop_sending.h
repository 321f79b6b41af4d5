// Stop sending: take one stuck change (an upload that keeps failing, a deletion waiting in the queue) out of
// the core's queue without losing the file's content. Before a change with content is cancelled, the content
// the core holds for it is copied into a folder of the user's choosing; the same copy routine saves unsent
// content at sign-out (copies.h).
//
// Everything here is synchronous and runs on the calling thread; the core is reached through StopBackend,
// whose calls block. No state is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrove/core/random.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/error/error.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/platform/files/files.h"

namespace kestrove::appshared::signout {

using kern::error::CoreError;
using kern::records::CoreOpKind;
using kern::records::CoreOpState;
using kern::records::CorePendingOp;

// A failure of one step of stopping or signing out: the core's refusal, or anything else (a fault of the
// bindings, the file system, the desktop), which is kept only as a description for the log. The procedures
// report every failure as a CoreError; as_core() says which one stands for the others.
class StepFailure {
 public:
  StepFailure(CoreError error) : value_(std::move(error)) {}  // NOLINT: the core's refusal is a failure
  StepFailure(const kern::error::Error& error);                // NOLINT: so is a call of the bindings'
  static StepFailure file(const platform::files::FileError& error);
  static StepFailure other(std::string detail) { return StepFailure(Other{std::move(detail)}); }

  // The core's refusal, or nullptr when the failure is something else.
  const CoreError* core() const { return std::get_if<CoreError>(&value_); }
  // The core's refusal, or `instead` for any other failure.
  CoreError core_or(const CoreError& instead) const { return core() != nullptr ? *core() : instead; }
  // For log lines; never a user text.
  std::string describe() const;

  friend bool operator==(const StepFailure&, const StepFailure&) = default;

 private:
  struct Other {
    std::string detail;
    friend bool operator==(const Other&, const Other&) = default;
  };
  explicit StepFailure(Other other) : value_(std::move(other)) {}
  std::variant<CoreError, Other> value_;
};

template <class T>
using StepResult = std::expected<T, StepFailure>;

// What stopping needs of the core. The process's core object implements it: pending_ops() are the queued
// operations of all folders; expected_size() the item's size, absent when the item cannot be read or found.
// Every member blocks the calling thread.
class StopBackend {
 public:
  virtual ~StopBackend() = default;
  [[nodiscard]] virtual std::expected<std::vector<CorePendingOp>, kern::error::Error> pending_ops() = 0;
  virtual std::optional<std::uint64_t> expected_size(std::string_view item_id) = 0;
  // Copies the content the core holds for the operation to `dest` (absolute); returns the bytes written.
  [[nodiscard]] virtual std::expected<std::uint64_t, kern::error::Error> copy_op_content(
      std::string_view op_id, const std::filesystem::path& dest) = 0;
  [[nodiscard]] virtual std::expected<void, kern::error::Error> cancel_op(std::string_view op_id) = 0;
};

// The user's request to stop one change, as it was offered.
struct StopChoice {
  std::string op_id;
  std::string item_id;
  CoreOpKind kind;             // the operation's kind when the choice was made
  std::string name;            // the file name to give the saved copy
  bool content_lost = false;   // offered for a change whose content is known to be gone
  bool has_content() const;    // a content kind whose content is not known to be gone
  friend bool operator==(const StopChoice&, const StopChoice&) = default;
};

struct StopOutcome {
  struct Saved {  // copied and stopped
    std::filesystem::path copy;
    friend bool operator==(const Saved&, const Saved&) = default;
  };
  struct SavedButStillSending {  // copied, but the cancellation failed: the change is still queued
    std::filesystem::path copy;
    CoreError error;
    friend bool operator==(const SavedButStillSending&, const SavedButStillSending&) = default;
  };
  struct Failed {  // nothing was stopped
    CoreError error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Changed {  // the change is no longer what the user chose to stop; nothing was done
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  struct Stopped {  // a change without content was cancelled
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct StoppedWithoutCopy {  // cancelled; the core no longer had the content, as the choice said
    friend bool operator==(const StoppedWithoutCopy&, const StoppedWithoutCopy&) = default;
  };
  struct StoppedInSource {  // cancelled; the content is still in its source place
    friend bool operator==(const StoppedInSource&, const StoppedInSource&) = default;
  };
  std::variant<Saved, SavedButStillSending, Failed, Changed, Stopped, StoppedWithoutCopy, StoppedInSource> value;
  friend bool operator==(const StopOutcome&, const StopOutcome&) = default;
};

namespace stop_sending_text {
inline constexpr std::string_view kInSource = "Dit bestand staat nog in je eigen map op Kestrove. Er is niets kwijt.";
}

// Where copies go: `temp` holds the copy while it is checked (made owner-only when missing; each copy is
// written by the core into a directory of its own, 0700, and made 0600), `saved` receives it. `temp` must be a
// directory the core may write in: its temporary directory (the container's "tmp" for the app).
struct CopyDirs {
  std::filesystem::path temp;
  std::filesystem::path saved;
};

// Whether an operation is still open: queued, uploading, committing or failed.
bool is_open(CoreOpState state);
// Whether a kind carries file content: a new file or a modification (a new mount point does not).
bool has_content(const CoreOpKind& kind);
// An open content change whose error says the core's copy of its content is gone.
bool looks_content_lost(const CorePendingOp& op);

// A path for `name` directly inside `folder` at which nothing exists yet: the name itself, else "stem 2.ext",
// "stem 3.ext", … A name is someone's choice (other members of a shared folder too): "/" and ":" become "-",
// and a name that is empty, "." or "..", or holds a NUL, becomes "Bestand".
std::filesystem::path free_name(std::string_view name, const std::filesystem::path& folder);

// Copies the content of `op` through the core into a temporary file, checks its size against what the core
// wrote and, for a new file, against the item's size, and moves it to a free name in `dirs.saved`. A wrong
// copy fails with Storage("io") and leaves no temporary file. Returns the saved copy's path.
[[nodiscard]] StepResult<std::filesystem::path> save_copy(const CorePendingOp& op, std::string_view name,
                                                          StopBackend& backend, const CopyDirs& dirs,
                                                          core::RandomSource& random);

// The operation `choice` still refers to: the first with its op id, provided its item and kind are unchanged
// and it is failed, or a queued deletion. Absent otherwise.
std::optional<CorePendingOp> current(const StopChoice& choice, const std::vector<CorePendingOp>& ops);

// Carries out one request. Never fails: every failure is an outcome. A change is cancelled only after its
// content was saved, or when there is none to save.
StopOutcome run(const StopChoice& choice, StopBackend& backend, const CopyDirs& dirs, core::RandomSource& random);

}  // namespace kestrove::appshared::signout
