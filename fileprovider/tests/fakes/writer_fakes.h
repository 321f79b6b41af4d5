// A core for the writer's tests: items in memory, the unit facts a test sets, failures a test queues per
// call name, and a record of every changing call (with the content the core was handed, read at the call).
// Safe on every thread.
#pragma once

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrove/fileprovider/writer/writer_core.h"

namespace kestrove::fileprovider::writer::fakes {

using kern::error::CoreError;
namespace records = kern::records;

// Binary mode keeps the content byte for byte. A path that can't be opened gives an empty string,
// the same as an empty file.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The hash is the content itself behind "h:", so two items have equal hashes exactly when their
// contents are equal: "abc" gives size 3 and "h:abc". content_hash_of_file builds the same form,
// and the two must stay alike for comparisons to hold. Version 3 is only the start value; the
// calls that create a file set it back to 0.
inline records::CoreItem file_item(std::string id, std::string parent, std::string name, std::string content = {}) {
  records::CoreItem item{.id = std::move(id), .parent = std::move(parent), .name = std::move(name)};
  item.size = content.size();
  item.content_hash = "h:" + content;
  item.version = 3;
  item.metadata_version = "3:1";
  return item;
}
// The parent is optional because the root has none. create_folder_item keeps the version 2 and
// "2:1" set here and adds only the pending mark, unlike the file creations, which go back to 0.
inline records::CoreItem folder_item(std::string id, std::optional<std::string> parent, std::string name) {
  records::CoreItem item{.id = std::move(id), .parent = std::move(parent), .name = std::move(name), .is_folder = true};
  item.version = 2;
  item.metadata_version = "2:1";
  return item;
}

// One object plays both interfaces over the same maps, so what delete_tree marks as trashed shows
// up in trash_all at once. A call that writes a line to calls does so before it takes a queued
// failure, and touches items only after that: a failed call is recorded but leaves the items as
// they were. The mutex isn't recursive, so a method that holds it may use put_locked, take and
// unit, but not put or get.
class FakeWriterCore final : public WriterCore, public TrashCore {
 public:
  static constexpr const char* kRoot = "home/root";

  FakeWriterCore() {
    put(folder_item(kRoot, std::nullopt, "Kestrove"));
    read_only["home"] = false;
  }

  // -- Set-up (under the lock by themselves).
  void put(records::CoreItem item) {
    std::scoped_lock lock(mutex);
    put_locked(std::move(item));
  }
  // Each queued error is used up by one call, oldest first: two errors under "rename" fail the
  // first two renames and let the third through. The key is the name the method passes to take,
  // such as "create_file_item", not the shorter word in its record line. content_hash_of_file,
  // cancel_op and the TrashCore reads don't look here, so an error queued for them stays unused.
  void fail(const std::string& call, CoreError error) {
    std::scoped_lock lock(mutex);
    failures[call].push_back(std::move(error));
  }
  std::vector<std::string> changes() {
    std::scoped_lock lock(mutex);
    return calls;
  }
  std::optional<records::CoreItem> get(const std::string& id) {
    std::scoped_lock lock(mutex);
    if (auto found = items.find(id); found != items.end()) return found->second;
    return std::nullopt;
  }

  // -- WriterCore.
  CoreResult<std::optional<records::CoreItem>> root_item() override {
    std::scoped_lock lock(mutex);
    if (auto e = take("root_item")) return std::unexpected(*e);
    if (!has_root) return std::nullopt;
    return items.at(kRoot);
  }
  CoreResult<std::optional<records::CoreItem>> item(const std::string& id) override {
    std::scoped_lock lock(mutex);
    if (auto e = take("item")) return std::unexpected(*e);
    if (auto found = items.find(id); found != items.end()) return std::optional(found->second);
    return std::optional<records::CoreItem>();
  }
  CoreResult<records::CoreItemState> item_state(const std::string& id) override {
    std::scoped_lock lock(mutex);
    if (auto e = take("item_state")) return std::unexpected(*e);
    // A state set by the test wins over the one derived from items. Without one, a trashed item
    // still counts as Known, because deleting keeps its entry.
    if (auto found = states.find(id); found != states.end()) return found->second;
    if (items.contains(id)) return records::CoreItemState::Known;
    return records::CoreItemState::Unknown;
  }
  CoreResult<std::vector<records::CoreItem>> children(const std::string& parent_id) override {
    std::scoped_lock lock(mutex);
    if (auto e = take("children")) return std::unexpected(*e);
    std::vector<records::CoreItem> out;
    // Walks order rather than the map, which sorts by text and would put "home/n10" before
    // "home/n2".
    for (const auto& id : order) {
      const auto& item = items.at(id);
      if (item.parent == parent_id && !item.trashed) out.push_back(item);
    }
    return out;
  }
  CoreResult<std::optional<std::string>> display_parent(const std::string& id) override {
    std::scoped_lock lock(mutex);
    if (auto e = take("display_parent")) return std::unexpected(*e);
    ++reads["display_parent"];
    if (auto shown = shown_under.find(id); shown != shown_under.end()) return std::optional(shown->second);
    if (auto found = items.find(id); found != items.end()) return found->second.parent;
    return std::optional<std::string>();
  }
  CoreResult<std::vector<records::CoreVersion>> versions(const std::string& id) override {
    std::scoped_lock lock(mutex);
    if (auto e = take("versions")) return std::unexpected(*e);
    return versions_of[id];
  }
  CoreResult<bool> folder_read_only(const std::string& unit) override {
    std::scoped_lock lock(mutex);
    if (auto e = take("folder_read_only")) return std::unexpected(*e);
    if (auto found = read_only.find(unit); found != read_only.end()) return found->second;
    return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  }
  CoreResult<bool> folder_owned(const std::string& unit) override {
    std::scoped_lock lock(mutex);
    if (auto e = take("folder_owned")) return std::unexpected(*e);
    if (auto found = owned.find(unit); found != owned.end()) return found->second;
    return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
  }
  CoreResult<records::CoreFolderStatus> folder_status(const std::string& unit) override {
    std::scoped_lock lock(mutex);
    if (auto e = take("folder_status")) return std::unexpected(*e);
    if (auto found = statuses.find(unit); found != statuses.end()) return found->second;
    return records::CoreFolderStatus{};
  }
  CoreResult<bool> sharer_owns_unit(const std::string& unit) override {
    std::scoped_lock lock(mutex);
    if (auto e = take("sharer_owns_unit")) return std::unexpected(*e);
    return sharer_owns[unit];
  }
  // The filter is ignored: whatever it names, the answer is the whole of ops, so a test puts in
  // only what the writer should see.
  CoreResult<std::vector<records::CorePendingOp>> pending_ops(const std::optional<std::string>&) override {
    std::scoped_lock lock(mutex);
    if (auto e = take("pending_ops")) return std::unexpected(*e);
    ++reads["pending_ops"];
    return ops;
  }
  CoreResult<records::CoreCreated> create_file_item(const std::string& parent_id, const std::string& name,
                                                    const std::string& content_path, bool dedupe) override {
    std::scoped_lock lock(mutex);
    auto content = read_file(content_path);
    // For "a.txt" holding "x" the line reads "create_file home/root a.txt dedupe [x]". The flag
    // shows only here: the item is stored under the given name even if a sibling already has it.
    calls.push_back("create_file " + parent_id + " " + name + (dedupe ? " dedupe" : "") + " [" + content + "]");
    paths.push_back(content_path);
    if (auto e = take("create_file_item")) return std::unexpected(*e);
    if (!items.contains(parent_id)) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
    // The new id takes the unit of its parent and the next number: the first creation under
    // "home/root" becomes "home/n1". Files and folders draw from the same counter, so their new
    // ids can't collide with each other.
    auto item = file_item(unit(parent_id) + "/n" + std::to_string(next++), parent_id, name, content);
    item.version = 0;
    item.metadata_version = "0:0";
    item.pending = true;
    put_locked(item);
    return records::CoreCreated{"op", item};
  }
  // How often each of the reads an answer's item needs was made.
  std::map<std::string, int> reads;
  // Names the batch leaves out (answered empty, as the engine does for a file its checks refuse).
  std::set<std::string> batch_leaves_out;
  CoreResult<std::vector<records::CoreCreated>> create_file_items(const std::string& parent_id,
                                                                  const std::vector<std::string>& names,
                                                                  const std::vector<std::string>& content_paths) override {
    std::scoped_lock lock(mutex);
    std::string line = "create_files " + parent_id;
    for (std::size_t i = 0; i < names.size(); ++i) line += " " + names[i] + " [" + read_file(content_paths[i]) + "]";
    calls.push_back(line);
    for (const auto& p : content_paths) paths.push_back(p);
    if (auto e = take("create_file_items")) return std::unexpected(*e);
    if (!items.contains(parent_id)) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
    std::vector<records::CoreCreated> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // An empty entry keeps the answer aligned with the request, so out[i] belongs to names[i].
      // It uses no number: of a, b and c with b left out, a becomes n1 and c becomes n2 on a fresh
      // fake.
      if (batch_leaves_out.contains(names[i])) {
        out.emplace_back();
        continue;
      }
      auto item = file_item(unit(parent_id) + "/n" + std::to_string(next++), parent_id, names[i],
                            read_file(content_paths[i]));
      item.version = 0;
      item.metadata_version = "0:0";
      item.pending = true;
      put_locked(item);
      out.push_back({"op", item});
    }
    return out;
  }
  CoreResult<records::CoreCreated> create_folder_item(const std::string& parent_id, const std::string& name) override {
    std::scoped_lock lock(mutex);
    calls.push_back("create_folder " + parent_id + " " + name);
    if (auto e = take("create_folder_item")) return std::unexpected(*e);
    if (!items.contains(parent_id)) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
    auto item = folder_item(unit(parent_id) + "/n" + std::to_string(next++), parent_id, name);
    item.pending = true;
    put_locked(item);
    return records::CoreCreated{"op", item};
  }
  CoreResult<records::CoreCreated> modify_file_item(const std::string& id, std::uint64_t base,
                                                    const std::string& content_path) override {
    std::scoped_lock lock(mutex);
    auto content = read_file(content_path);
    calls.push_back("modify " + id + " base=" + std::to_string(base) + " [" + content + "]");
    paths.push_back(content_path);
    if (auto e = take("modify_file_item")) return std::unexpected(*e);
    auto found = items.find(id);
    if (found == items.end()) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
    // base is only recorded, not compared with the stored version, and the version itself stays as
    // it was; a test of a stale base has to queue the error.
    found->second.size = content.size();
    found->second.content_hash = "h:" + content;
    found->second.pending = true;
    return records::CoreCreated{"op", found->second};
  }
  CoreResult<std::string> content_hash_of_file(const std::string& content_path) override {
    std::scoped_lock lock(mutex);
    ++hashes;
    return "h:" + read_file(content_path);
  }
  CoreResult<std::string> rename(const std::string& id, std::uint64_t base, const std::optional<std::string>& parent,
                                 const std::optional<std::string>& name) override {
    std::scoped_lock lock(mutex);
    // An absent value is written as "-" and leaves that field alone: a rename in place gives
    // "rename home/n1 base=0 parent=- name=b.txt".
    calls.push_back("rename " + id + " base=" + std::to_string(base) + " parent=" + parent.value_or("-") +
                    " name=" + name.value_or("-"));
    if (auto e = take("rename")) return std::unexpected(*e);
    auto found = items.find(id);
    if (found == items.end()) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
    if (parent) found->second.parent = *parent;
    if (name) found->second.name = *name;
    return std::string("op");
  }
  CoreResult<std::string> move_across(const std::string& id, const std::string& parent,
                                      const std::optional<std::string>& name, const core::CancelFlag& cancel) override {
    std::function<CoreResult<std::string>(const core::CancelFlag&)> hook;
    {
      std::scoped_lock lock(mutex);
      calls.push_back("move_across " + id + " -> " + parent + " name=" + name.value_or("-"));
      if (auto e = take("move_across")) return std::unexpected(*e);
      // The hook is copied under the lock but run after its release, so that it can wait for the
      // cancel flag or call the fake again without blocking other threads or itself. Without a
      // hook the move succeeds and the stored item keeps its parent.
      hook = on_move_across;
    }
    if (hook) return hook(cancel);
    return std::string("op");
  }
  CoreResult<void> cancel_op(const std::string& op_id) override {
    std::scoped_lock lock(mutex);
    calls.push_back("cancel_op " + op_id);
    return {};
  }
  CoreResult<bool> cancel_open_delete(const std::string& id) override {
    std::scoped_lock lock(mutex);
    if (auto e = take("cancel_open_delete")) return std::unexpected(*e);
    withdrawn.push_back(id);
    return false;
  }
  CoreResult<std::vector<std::string>> delete_tree(const std::string& id, std::uint64_t base) override {
    std::scoped_lock lock(mutex);
    calls.push_back("delete_tree " + id + " base=" + std::to_string(base));
    if (auto e = take("delete_tree")) return std::unexpected(*e);
    if (!items.contains(id)) return std::unexpected(CoreError::of(CoreError::Kind::NotFound));
    std::vector<std::string> gone{id};
    // gone is both the result and the work list: it grows while it is walked, so parents come
    // before their children. With n2 in n1 and n3 in n2, deleting n1 starts as {n1}, adds n2 at i
    // = 0 and n3 at i = 1. The index matters, as push_back may move the elements and would
    // invalidate an iterator.
    for (std::size_t i = 0; i < gone.size(); ++i) {
      for (const auto& other : order) {
        if (items.at(other).parent == gone[i]) gone.push_back(other);
      }
    }
    for (const auto& each : gone) items.at(each).trashed = true;
    return gone;
  }
  CoreResult<void> stop_sharing(const std::string& unit) override {
    std::scoped_lock lock(mutex);
    calls.push_back("stop_sharing " + unit);
    if (auto e = take("stop_sharing")) return std::unexpected(*e);
    return {};
  }
  TrashCore& trash() override { return *this; }

  // -- TrashCore.
  CoreResult<std::optional<std::uint64_t>> trash_removal(const std::string& id) override {
    std::scoped_lock lock(mutex);
    // The stored value is itself optional, and wrapping it yields a copy rather than a nested
    // optional: an id stored without a value answers the same as an id that isn't in the map.
    if (auto found = removals.find(id); found != removals.end()) return std::optional(found->second);
    return std::optional<std::uint64_t>();
  }
  CoreResult<std::vector<records::CoreItem>> trash_all() override {
    std::scoped_lock lock(mutex);
    std::vector<records::CoreItem> out;
    for (const auto& id : order) {
      if (items.at(id).trashed) out.push_back(items.at(id));
    }
    return out;
  }
  CoreResult<bool> deleted_loose(const std::string& id) override {
    std::scoped_lock lock(mutex);
    return loose.contains(id);
  }
  CoreResult<std::optional<std::string>> moved_to(const std::string& id) override {
    std::scoped_lock lock(mutex);
    if (auto found = moved.find(id); found != moved.end()) return std::optional(found->second);
    return std::optional<std::string>();
  }
  CoreResult<std::uint32_t> restore_tree(const std::vector<std::string>& ids) override {
    std::scoped_lock lock(mutex);
    std::string line = "restore_tree";
    for (const auto& id : ids) line += " " + id;
    calls.push_back(line);
    if (auto e = take("restore_tree")) return std::unexpected(*e);
    for (const auto& id : ids) {
      // Only the ids named are restored; children come back only if the caller lists them. Unknown
      // ids are passed over here but still count in the answer, which is the number of ids asked
      // for.
      if (auto found = items.find(id); found != items.end()) found->second.trashed = false;
    }
    return static_cast<std::uint32_t>(ids.size());
  }

  // Guarded by mutex (set-up writes them before the writer runs, or under the lock).
  std::mutex mutex;
  std::map<std::string, records::CoreItem> items;
  // The ids of items in order of first insertion, each once. Loops look them up with at(), which
  // throws if an id is missing, so an item taken out of items must leave order too.
  std::vector<std::string> order;
  bool has_root = true;
  std::map<std::string, records::CoreItemState> states;
  std::map<std::string, bool> read_only;
  std::map<std::string, bool> owned;
  std::map<std::string, records::CoreFolderStatus> statuses;
  std::map<std::string, bool> sharer_owns;
  std::vector<records::CorePendingOp> ops;
  std::map<std::string, std::vector<records::CoreVersion>> versions_of;
  std::map<std::string, std::optional<std::uint64_t>> removals;
  std::set<std::string> loose;
  std::map<std::string, std::string> moved;
  // Display parents other than the stored parent (an item at the root of a unit shows under its mount point).
  std::map<std::string, std::string> shown_under;
  std::function<CoreResult<std::string>(const core::CancelFlag&)> on_move_across;
  // The items whose open deletes the writer asked to withdraw (cancel_open_delete), in order.
  std::vector<std::string> withdrawn;
  std::map<std::string, std::deque<CoreError>> failures;
  std::vector<std::string> calls;
  std::vector<std::string> paths;
  int hashes = 0;
  int next = 1;

 private:
  // The part before the first slash; an id without a slash is its own unit, as find then gives
  // npos and substr keeps the whole text.
  static std::string unit(const std::string& id) { return id.substr(0, id.find('/')); }
  void put_locked(records::CoreItem item) {
    // Must come before the assignment, which would make every id look known. Replacing an item
    // keeps its old place in order.
    if (!items.contains(item.id)) order.push_back(item.id);
    items[item.id] = std::move(item);
  }
  std::optional<CoreError> take(const std::string& call) {
    auto found = failures.find(call);
    if (found == failures.end() || found->second.empty()) return std::nullopt;
    auto error = found->second.front();
    found->second.pop_front();
    return error;
  }
};

}  // namespace kestrove::fileprovider::writer::fakes
