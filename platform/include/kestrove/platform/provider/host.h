// Host: our own stand-in for the file-provider framework. It keeps the replica of the synced folder (an
// SQLite index and content files in a private directory of the container, which survive a crash), takes the
// user's edits from a front (the scripted front of the tests, the FUSE front), hands them to the extension
// one at a time, and follows the extension's listings and anchors.
//
// A change of an item waits in the replica until the extension accepted it. On an answer:
// - success: the item takes the answered id and versions; fields the extension left pending are sent again
//   after a pause;
// - "try again later" (and any error the host does not treat otherwise): sent again after a pause of its own,
//   1 s doubling to 60 s, per item, back at 1 s after the item's next success;
// - a resolvable error (resolvable()): parked until the extension signals an equal error resolved;
// - a refused deletion: the item comes back locally, with its content, and the change is dropped; a deletion
//   of an item the extension no longer knows counts as done;
// - a modification of an item the extension no longer knows (or deleted there) becomes a creation marked
//   kDeletionConflicted, so no local edit is lost;
// - an answer without an id, or one that does not come in time (its progress is then cancelled), is asked
//   again after the pause.
// A change that was handed over but whose answer was not recorded (a crash, an answer that did not come in
// time) is sent again; a creation then carries kMayAlreadyExist. A listing that would put an item inside
// itself or inside a file is not taken for that item.
//
// Working set: without an anchor the host asks the current anchor, lists the whole working set and makes the
// replica agree with it (items it does not list and that have no local change are removed here); with one it
// asks the changes after it, batch after batch, each applied together with its new anchor. An expired anchor
// is dropped and the working set listed again. Local changes win over remote ones until they are accepted.
//
// Threads: step() does the work that is due on the calling thread, one step at a time; the local edits, the
// manager's calls and the inspections may come from any thread at once. No lock is held while the extension
// is called, so it may call back into the manager from inside a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/provider/contract.h"
#include "kestrove/platform/provider/manager.h"

namespace kestrove::platform::provider {

inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kLongestRetry{60};

// Errors of local edits (the general file domain).
namespace file_code {
inline constexpr std::int64_t kNoSuchFile = 4;
inline constexpr std::int64_t kInvalidName = 514;
inline constexpr std::int64_t kFileExists = 516;
inline constexpr std::int64_t kNotEmpty = 66;  // a folder removed without its contents
}  // namespace file_code

struct HostOptions {
  // The replica's directory (made 0700).
  std::filesystem::path replica_dir;
  // The container root: kept data goes to "<container>/Bewaard/<new folder>".
  std::filesystem::path container;
  // Where the user sees the synced folder (visible_path()).
  std::filesystem::path visible_root;
  const clock::Clock* clock = nullptr;
  // How long the host waits for one answer of the extension (real time).
  std::chrono::milliseconds answer_wait{60'000};
};

// One waiting change, as an inspection shows it.
struct PendingChange {
  std::string path;
  std::optional<std::string> id;
  enum class Kind : std::uint8_t { Create, Modify, Delete } kind = Kind::Modify;
  Fields fields = 0;
  bool sent = false;
  std::optional<Error> parked;
};

class Host final : public Manager {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Host>, Error> open(HostOptions options,
                                                                        std::shared_ptr<Extension> extension);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // -- Local edits of a front. Paths are relative to the folder's root, parts separated by "/".
  [[nodiscard]] std::expected<void, Error> create_file(std::string_view path, std::string_view bytes);
  [[nodiscard]] std::expected<void, Error> create_folder(std::string_view path);
  [[nodiscard]] std::expected<void, Error> write_file(std::string_view path, std::string_view bytes);
  [[nodiscard]] std::expected<void, Error> rename(std::string_view from, std::string_view to);
  // A folder goes with everything in it.
  [[nodiscard]] std::expected<void, Error> remove(std::string_view path);
  // The content, fetched from the extension when it is not here.
  [[nodiscard]] std::expected<std::string, Error> read_file(std::string_view path);
  // A custom action of the extension on items (by path); the extension's error when it refused.
  [[nodiscard]] std::expected<void, Error> perform_action(std::string_view action,
                                                          const std::vector<std::string>& paths);
  // The names in a folder, in name order.
  [[nodiscard]] std::expected<std::vector<std::string>, Error> list(std::string_view path);

  // -- The work. Does what is due now (an enumeration, then every due change); true when it did anything.
  bool step();
  // Steps until nothing is due now (at most `passes` steps); how many did something.
  std::size_t run_until_idle(std::size_t passes = 1000);
  // When the next change falls due on the continuous clock; none when nothing waits but parked changes.
  std::optional<std::chrono::nanoseconds> next_due() const;

  // -- Inspection.
  [[nodiscard]] std::expected<std::vector<PendingChange>, Error> pending() const;
  // Paths of the items whose content is here.
  [[nodiscard]] std::expected<std::vector<std::string>, Error> materialized() const;
  // The anchor the host holds; none before the first listing and after an expired one.
  std::optional<std::string> anchor() const;

  // -- Manager.
  std::expected<std::filesystem::path, Error> temporary_directory() override;
  std::optional<Error> signal_enumerator(std::string_view container) override;
  std::optional<Error> signal_error_resolved(const Error& error) override;
  std::unique_ptr<Enumerator> materialized_items() override;
  std::unique_ptr<Enumerator> pending_items() override;
  std::optional<Error> download(std::string_view id) override;
  std::optional<Error> evict(std::string_view id) override;
  bool wait_for_stabilization(std::chrono::milliseconds limit) override;
  std::expected<std::filesystem::path, Error> visible_path(std::string_view id) override;
  std::expected<std::optional<std::filesystem::path>, Error> remove_domain(RemoveMode mode) override;

  class Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrove::platform::provider
