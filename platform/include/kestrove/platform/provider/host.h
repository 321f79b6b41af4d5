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
// Content kept here: a file whose content policy (Item::content_policy: its own, else its nearest folder's
// that says one) is Eagerly is fetched as soon as a listing brings it, and again after each change elsewhere,
// without waiting to be opened; a failed fetch is tried again after a pause of its own (1 s doubling to 60 s).
//
// Threads: step() does the work that is due on the calling thread, one step at a time; a thread of the host's
// own fetches the content to keep; the local edits, the
// manager's calls and the inspections may come from any thread at once. No lock is held while the extension
// is called, so it may call back into the manager from inside a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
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
  // The extension's rule for the names of new entries (a create, a new folder, a rename, a restore): a name
  // it refuses fails at once with kInvalidName (the FUSE front's EINVAL), so no program believes a file is
  // kept that the extension would never take. None: every file name is taken.
  std::function<bool(std::string_view)> accepts_name;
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

// -- What a front that works by node (the FUSE front) sees. A node is the replica's own number of an entry,
// stable for the entry's life here and never given to another entry after it went; kRootNode is the folder
// itself.
using NodeId = std::int64_t;
inline constexpr NodeId kRootNode = 1;

struct Node {
  NodeId node = 0;
  NodeId parent = 0;
  std::string name;
  ItemKind kind = ItemKind::File;
  std::uint64_t size = 0;
  bool local = false;             // the content is here
  std::optional<std::string> id;  // the extension's id; none until it accepted the creation
  std::optional<std::string> symlink_target;
  std::uint32_t capabilities = 0;  // as Item::capabilities
  std::vector<std::string> decorations;
  std::map<std::string, std::string> user_info;
  // The content file when the content is here (read-only: the host replaces, never rewrites, a content file).
  // Its path as text: a listing makes one per entry, and a path object splits into a string per component.
  std::optional<std::string> content;
  // When the content last changed: the extension's date, or the time of an edit here still waiting; none
  // when neither said one.
  std::optional<std::chrono::system_clock::time_point> content_modification_date;
  // How often the file's content was replaced under its node since the host opened: changed there, or a
  // file renamed over it here (not by content committed to the node itself). A front that hands the kernel
  // inodes makes a new one for each, so a program that has the old open keeps reading the old whole.
  std::uint32_t content_generation = 0;
};

// An entry whose name in a folder appeared, changed or went, or whose attributes changed, other than by the
// front's own request (a listing of the extension, a fetch, an eviction, an answer): a front drops what it
// cached of it. `node` when the entry still exists.
struct NodeEvent {
  NodeId parent = 0;
  std::string name;
  std::optional<NodeId> node;
  std::uint32_t content_generation = 0;  // the node's, as Node::content_generation
};
using NodeListener = std::function<void(const std::vector<NodeEvent>&)>;

// Something a front hangs on the host (the FUSE front): it lives as long as the host and is stopped first,
// while the host still serves it.
class HostAttachment {
 public:
  virtual ~HostAttachment() = default;
};

class Host final : public Manager {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Host>, Error> open(HostOptions options,
                                                                        std::shared_ptr<Extension> extension);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // -- Local edits of a front. Paths are relative to the folder's root, parts separated by "/". Each looks
  // the path up and makes the node call below, with its checks.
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

  // -- Local edits by node (the errors as above; kNoSuchFile for a node that is gone).
  [[nodiscard]] std::expected<Node, Error> node(NodeId node);
  [[nodiscard]] std::expected<std::optional<Node>, Error> lookup(NodeId parent, std::string_view name);
  [[nodiscard]] std::expected<std::vector<Node>, Error> children(NodeId folder);
  // The content file of a file, fetched first when it is not here (the wait ends early, with kUserCancelled,
  // once `cancelled` says so). The node is pinned (not evicted) until as many unpin() calls followed.
  [[nodiscard]] std::expected<std::filesystem::path, Error> open_content(NodeId node,
                                                                       const std::function<bool()>& cancelled);
  // The same for a reader that must first see the node: `accept` is shown it in the hold that pins it (content
  // that is here costs one hold of the lock, not one for the node and one for the content); when it returns
  // false nothing is pinned or fetched, and the call fails with kNoSuchItem (the caller knows why).
  [[nodiscard]] std::expected<std::filesystem::path, Error> open_content(NodeId node,
                                                                       const std::function<bool()>& cancelled,
                                                                       const std::function<bool(const Node&)>& accept);
  void unpin(NodeId node);
  // A new, empty file that exists only here until its first content is committed: it is not handed over
  // before that, and a crash before that leaves nothing of it.
  [[nodiscard]] std::expected<Node, Error> create_file_node(NodeId parent, std::string_view name);
  [[nodiscard]] std::expected<Node, Error> create_folder_node(NodeId parent, std::string_view name);
  // Where a front prepares new content (the same file system as the replica).
  [[nodiscard]] std::expected<std::filesystem::path, Error> staging_directory();
  // The file `staged` (in staging_directory()) becomes the file's content; the host takes the file over.
  // Once it returned, the end of this process (however it ends) loses nothing of it; on the disk itself it
  // is after make_durable(). The node as the commit wrote it (a front may show its attributes without
  // asking again until the host tells of a change).
  [[nodiscard]] std::expected<Node, Error> commit_content(NodeId node, const std::filesystem::path& staged);
  // Puts every edit committed so far on the disk itself (what an fsync of a file in the folder asks for).
  [[nodiscard]] std::expected<void, Error> make_durable();
  // A new modification date set here (as `touch -d` does): kept, and handed to the extension as a change of
  // that field alone.
  [[nodiscard]] std::expected<void, Error> set_modification_date(NodeId node,
                                                                 std::chrono::system_clock::time_point when);
  // Renames or moves. When a file of that name is there and the node is a file, the one there keeps its
  // identity and takes the node's content (a content change), and the node itself is dropped; an empty
  // folder there gives way to a folder. Anything else there: kFileExists.
  [[nodiscard]] std::expected<void, Error> rename_node(NodeId node, NodeId new_parent, std::string_view name);
  // The rename of the entry `name` in `parent` in one hold of the lock (a front's rename otherwise looks up
  // both names and renames, three holds): `accept` is shown the entry, the folder it goes into and what is
  // there under `new_name` (null when nothing), as the hold sees them, and must not call the host. False when
  // `accept` said no or the hold found no such entry or folder: nothing changed, and the caller takes the long
  // way (lookups and rename_node) for its answer.
  using RenameCheck = std::function<bool(const Node& moved, const Node& folder, const Node* there)>;
  [[nodiscard]] std::expected<bool, Error> rename_entry(NodeId parent, std::string_view name, NodeId new_parent,
                                                        std::string_view new_name, const RenameCheck& accept);
  // A file, or a folder with everything in it.
  [[nodiscard]] std::expected<void, Error> remove_node(NodeId node);
  // Moves a file, or a folder with everything in it, into the extension's trash (where it can be restored
  // from). What the extension never had, or what still has a change of its own waiting below, is removed
  // as remove_node does.
  [[nodiscard]] std::expected<void, Error> trash_node(NodeId node);
  // Lists a folder through the extension (the listing that lets it bring the folder up to date) and takes
  // what it lists; nothing leaves the replica for not being listed. Blocks until the listing ended.
  [[nodiscard]] std::expected<void, Error> enumerate_folder(NodeId folder);
  // Keeps `attachment` until the host closes; attachments end first, the last attached first.
  void attach(std::unique_ptr<HostAttachment> attachment);
  // Whether the user sees the folder (true from the start); while not, visible_path() answers kNoSuchFile.
  void set_visible(bool visible);
  // Called with the entries whose names or attributes changed: by the stepping thread after each step, and by
  // the thread of a fetch or an eviction once it changed an item (no lock of the host held; it may run inside a
  // front's request, so it must not wait on one). One listener; once set_listener() returned, the old one is
  // not running and is never called again.
  void set_listener(NodeListener listener);

  // -- The extension's trash, asked for at once (not kept in the replica).
  [[nodiscard]] std::expected<std::vector<Item>, Error> trash_items();
  // Moves a trashed item out of the trash into a folder here, under `name`.
  [[nodiscard]] std::expected<void, Error> restore_trashed(const Item& item, NodeId parent, std::string_view name);
  // Removes a trashed item from the trash (the extension decides what that means).
  [[nodiscard]] std::expected<void, Error> remove_trashed(const Item& item);
  // A custom action on items by their ids.
  [[nodiscard]] std::expected<void, Error> perform_action_ids(std::string_view action, std::vector<std::string> ids);
  // Tells the extension that a change in the folder `id` was refused here (Extension::write_refused).
  void write_refused(std::string id);

  // -- The work. Does what is due now (an enumeration, then every due change); true when it did anything.
  bool step();
  // Steps until nothing is due now (at most `passes` steps); how many did something.
  std::size_t run_until_idle(std::size_t passes = 1000);
  // When the next change falls due on the continuous clock; none when nothing waits but parked changes.
  std::optional<std::chrono::nanoseconds> next_due() const;
  // Waits at most `limit` until work came after the last step began (a signal of the extension, a resolved
  // error, wake()); at once when some came already. A loop that found nothing to do waits here, so that a
  // change on the server is taken in without waiting out the loop's pause. Edits here do not end it.
  void wait_for_work(std::chrono::nanoseconds limit);
  // The pause after a step that did something, so that what a program does meanwhile goes together into the
  // next step: `limit`, or less when work came after the last step began (a change on the server is taken in
  // at once, also when it came while the step ran). Edits here do not end it.
  void rest(std::chrono::nanoseconds limit);
  // Ends a wait_for_work or a rest now (a stop).
  void wake();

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
  // `bytes` as the new content of the file `node` (the path calls' way to commit_content).
  std::expected<void, Error> commit_bytes(NodeId node, std::string_view bytes);
  std::unique_ptr<Impl> impl_;
  std::vector<std::unique_ptr<HostAttachment>> attachments_;
};

}  // namespace kestrove::platform::provider
