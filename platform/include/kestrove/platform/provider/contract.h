// The contract between the host of the synced folder and the extension that serves it. The host keeps a
// replica of the folder on this computer and asks the extension about items, listings and content, and hands
// it the user's changes; the extension implements `Extension` and `Enumerator` and answers through the
// completion it is given. Whoever drives the host (the scripted front of the tests, the FUSE front) never
// reaches the extension directly, and the extension never knows which front is in use.
//
// Rules for the extension: every call returns at once and ends, from any thread, with exactly one
// completion (one `finish...` of an observer, or one call of `done`); the host ignores any further one. An
// answer that does not come within the host's wait counts as "try again later" and a late answer is
// dropped (the request's progress is cancelled first), so a created item may be asked for again with
// `create_option::kMayAlreadyExist`.
//
// Errors are values the host knows by domain and code: its own domain (the numbers below) and the general
// file domain; an error of any other domain is treated as "try again later".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::platform::provider {

inline constexpr std::string_view kProviderDomain = "nl.kestrove.bestandsdienst";
inline constexpr std::string_view kFileDomain = "nl.kestrove.bestand";

// The host's own numbers (kProviderDomain).
namespace code {
inline constexpr std::int64_t kNotAuthenticated = -1000;
inline constexpr std::int64_t kSyncAnchorExpired = -1002;
inline constexpr std::int64_t kInsufficientQuota = -1003;
inline constexpr std::int64_t kServerUnreachable = -1004;
inline constexpr std::int64_t kNoSuchItem = -1005;
inline constexpr std::int64_t kOlderExtensionRunning = -2003;
inline constexpr std::int64_t kCannotSynchronize = -2005;
inline constexpr std::int64_t kExcludedFromSync = -2010;
}  // namespace code

// The general file domain's numbers (kFileDomain).
namespace file_code {
inline constexpr std::int64_t kFileCorrupt = 259;
inline constexpr std::int64_t kUserCancelled = 3072;
inline constexpr std::int64_t kRetryLater = 4101;
}  // namespace file_code

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;

  bool same_as(const Error& other) const { return domain == other.domain && code == other.code; }
  static Error provider(std::int64_t c, std::string text = {}) { return {std::string(kProviderDomain), c, std::move(text)}; }
  static Error retry_later() { return {std::string(kFileDomain), file_code::kRetryLater, {}}; }
};

// The errors after which the host asks nothing more about the item or container until the extension signals
// an equal error (same domain and code) resolved: -1000, -1003, -1004, -2005 and -2010 of the host's domain.
bool resolvable(const Error& error);
bool resolvable(std::string_view domain, std::int64_t number);
// "Try again later": the general domain's 4101, and every error of a domain the host does not know.
bool retry_later(const Error& error);

// The identifiers of the three containers that are no items of the extension.
inline constexpr std::string_view kRootContainer = "root";
inline constexpr std::string_view kTrashContainer = "trash";
inline constexpr std::string_view kWorkingSet = "working-set";

// Stored in the replica: the numbers never change.
enum class ItemKind : std::uint8_t { File = 0, Folder = 1, Symlink = 2 };

struct ItemVersion {
  std::string content;
  std::string metadata;
  bool operator==(const ItemVersion&) const = default;
};

// How the host keeps an item's content here. A file's own policy wins, else its nearest folder's that says
// one; Eagerly: fetched as soon as it is known (and again after each change elsewhere), without waiting to be
// opened. Stored: the numbers never change.
enum class ContentPolicy : std::uint8_t { Inherited = 0, Lazily = 1, Eagerly = 2 };

struct Item {
  std::string id;
  std::string parent;  // kRootContainer for the top, kTrashContainer for a trashed item
  std::string name;
  ItemKind kind = ItemKind::File;
  std::uint64_t size = 0;
  ItemVersion version;
  std::optional<std::string> symlink_target;
  std::vector<std::string> decorations;
  std::map<std::string, std::string> user_info;
  // What the user may do with the item, as the host's capability bits: reading 1, writing 2, reparenting 4,
  // renaming 8, trashing 16, deleting 32, evicting 64 (0: the extension did not say).
  std::uint32_t capabilities = 0;
  // The last change of the content, as the extension says it; none when it did not say (the host then shows
  // when the content arrived here).
  std::optional<std::chrono::system_clock::time_point> content_modification_date;
  ContentPolicy content_policy = ContentPolicy::Inherited;
};

// Which fields of an item a change concerns (a bit set).
using Fields = std::uint32_t;
namespace field {
inline constexpr Fields kContents = 1U << 0;
inline constexpr Fields kFilename = 1U << 1;
inline constexpr Fields kParent = 1U << 2;
inline constexpr Fields kLastUsedDate = 1U << 3;
inline constexpr Fields kTagData = 1U << 4;
inline constexpr Fields kFavoriteRank = 1U << 5;
inline constexpr Fields kCreationDate = 1U << 6;
inline constexpr Fields kModificationDate = 1U << 7;
inline constexpr Fields kFileSystemFlags = 1U << 8;
inline constexpr Fields kExtendedAttributes = 1U << 9;
inline constexpr Fields kAll = (1U << 10) - 1;
}  // namespace field

namespace create_option {
inline constexpr std::uint32_t kMayAlreadyExist = 1U << 0;
inline constexpr std::uint32_t kDeletionConflicted = 1U << 1;
}  // namespace create_option
namespace delete_option {
inline constexpr std::uint32_t kRecursive = 1U << 0;
}  // namespace delete_option

// The answer to a create or modify: the item as it is now, the fields the extension did not take yet (the
// host sends them again later) and whether the host must fetch the content anew.
struct ChangeAnswer {
  Item item;
  Fields pending_fields = 0;
  bool fetch_content = false;
};

// Fetched content: a file the extension wrote into the host's temporary directory (the host takes it over)
// and the item it belongs to.
struct Fetched {
  std::filesystem::path file;
  Item item;
};

// Receives a listing: any number of did_enumerate, then one finish or finish_with_error.
class ListObserver {
 public:
  virtual ~ListObserver() = default;
  virtual void did_enumerate(std::vector<Item> items) = 0;
  // `next_page` names the page to ask for next; none when the listing is complete.
  virtual void finish(std::optional<std::string> next_page) = 0;
  virtual void finish_with_error(Error error) = 0;
};

// Receives the changes after an anchor: updates and deletions, then one finish_changes or finish_with_error.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void did_update(std::vector<Item> items) = 0;
  virtual void did_delete(std::vector<std::string> ids) = 0;
  virtual void finish_changes(std::string anchor, bool more_coming) = 0;
  virtual void finish_with_error(Error error) = 0;
};

// The first page of every listing.
inline constexpr std::string_view kInitialPage = "";

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void enumerate_items(std::shared_ptr<ListObserver> observer, std::string page) = 0;
  // Only the working set's enumerator reports changes; an anchor the extension cannot use any more ends
  // with kSyncAnchorExpired.
  virtual void enumerate_changes(std::shared_ptr<ChangeObserver> observer, std::string anchor) = 0;
  // The anchor of now, as opaque bytes; none when the extension cannot tell.
  virtual void current_anchor(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void invalidate() {}
};

// The progress of one request: counts the extension sets, and a cancellation the host asks for (when it
// stops waiting, or the user gave up); the extension's handler runs once, on the cancelling thread, also
// when it is set after the cancellation. Safe on every thread.
class Progress {
 public:
  void set_total(std::uint64_t total) { std::scoped_lock l(mutex_); total_ = total; }
  void set_completed(std::uint64_t completed) { std::scoped_lock l(mutex_); completed_ = completed; }
  std::uint64_t total() const { std::scoped_lock l(mutex_); return total_; }
  std::uint64_t completed() const { std::scoped_lock l(mutex_); return completed_; }
  void set_cancellation_handler(std::function<void()> handler) {
    std::unique_lock l(mutex_);
    if (!cancelled_) {
      handler_ = std::move(handler);
      return;
    }
    l.unlock();
    if (handler) handler();
  }
  void cancel() {
    std::unique_lock l(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    auto handler = std::move(handler_);
    l.unlock();
    if (handler) handler();
  }
  bool cancelled() const { std::scoped_lock l(mutex_); return cancelled_; }

 private:
  mutable std::mutex mutex_;
  std::uint64_t total_ = 0;      // Guarded by mutex_.
  std::uint64_t completed_ = 0;  // Guarded by mutex_.
  bool cancelled_ = false;       // Guarded by mutex_.
  std::function<void()> handler_;  // Guarded by mutex_.
};
using ProgressPtr = std::shared_ptr<Progress>;

using ItemDone = std::function<void(std::expected<Item, Error>)>;
using ChangeDone = std::function<void(std::expected<ChangeAnswer, Error>)>;
using FetchDone = std::function<void(std::expected<Fetched, Error>)>;
using ErrorDone = std::function<void(std::optional<Error>)>;

// One creation of a group handed over together (Extension::create_items): create_item's arguments.
struct NewItem {
  Item tmpl;
  Fields fields = 0;
  std::optional<std::filesystem::path> contents;
  std::uint32_t options = 0;
  ChangeDone done;
};

class Extension {
 public:
  virtual ~Extension() = default;
  virtual void item(std::string id, ItemDone done) = 0;
  // An enumerator of kRootContainer, kTrashContainer, kWorkingSet or a folder's id.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Enumerator>, Error> enumerator(std::string container) = 0;
  // The fetch, create, modify and delete requests answer with their progress at once (none: not cancellable).
  virtual ProgressPtr fetch_contents(std::string id, std::optional<ItemVersion> version, FetchDone done) = 0;
  // A new item made by the user: `tmpl` carries name, parent and kind (its id is the host's own and means
  // nothing to the extension); `contents` names a file of the host to read when `fields` holds kContents.
  virtual ProgressPtr create_item(Item tmpl, Fields fields, std::optional<std::filesystem::path> contents,
                                  std::uint32_t options, ChangeDone done) = 0;
  virtual ProgressPtr modify_item(Item item, ItemVersion base, Fields changed,
                                  std::optional<std::filesystem::path> contents, std::uint32_t options,
                                  ChangeDone done) = 0;
  // Several creations at once (a few dozen at most, never an item with its own parent): each is a create_item
  // of its own, ends with its own `done` and is judged alone, so one refused or failed item leaves the others
  // as they went; an extension may take the group in one go. Answers with each one's progress, in order. By
  // default each goes to create_item.
  virtual std::vector<ProgressPtr> create_items(std::vector<NewItem> items) {
    std::vector<ProgressPtr> out;
    out.reserve(items.size());
    for (auto& n : items) {
      out.push_back(create_item(std::move(n.tmpl), n.fields, std::move(n.contents), n.options, std::move(n.done)));
    }
    return out;
  }
  virtual ProgressPtr delete_item(std::string id, ItemVersion base, std::uint32_t options, ErrorDone done) = 0;
  // The host's sets of items with changes still waiting, and of items with content here, changed.
  virtual void pending_items_changed(std::function<void()> done) = 0;
  virtual void materialized_items_changed(std::function<void()> done) = 0;
  virtual void perform_action(std::string action, std::vector<std::string> ids, ErrorDone done) = 0;
  // The visible folder refused a change in the folder `id` because the item does not allow it (a folder the
  // account may only view): the change never became a request, so this is how the extension hears of it. Called
  // on the front's threads, at most once every few seconds per folder; must not wait long.
  virtual void write_refused(std::string id) { (void)id; }
};

// An extension that answers every request with "try again later" and takes note of the changed sets: the
// stand-in while the real extension cannot serve yet, and the base of one that serves only a few requests.
class RetryLaterExtension : public Extension {
 public:
  void item(std::string, ItemDone done) override { done(std::unexpected(Error::retry_later())); }
  std::expected<std::unique_ptr<Enumerator>, Error> enumerator(std::string) override {
    return std::unexpected(Error::retry_later());
  }
  ProgressPtr fetch_contents(std::string, std::optional<ItemVersion>, FetchDone done) override {
    done(std::unexpected(Error::retry_later()));
    return nullptr;
  }
  ProgressPtr create_item(Item, Fields, std::optional<std::filesystem::path>, std::uint32_t,
                          ChangeDone done) override {
    done(std::unexpected(Error::retry_later()));
    return nullptr;
  }
  ProgressPtr modify_item(Item, ItemVersion, Fields, std::optional<std::filesystem::path>, std::uint32_t,
                          ChangeDone done) override {
    done(std::unexpected(Error::retry_later()));
    return nullptr;
  }
  ProgressPtr delete_item(std::string, ItemVersion, std::uint32_t, ErrorDone done) override {
    done(Error::retry_later());
    return nullptr;
  }
  void pending_items_changed(std::function<void()> done) override { done(); }
  void materialized_items_changed(std::function<void()> done) override { done(); }
  void perform_action(std::string, std::vector<std::string>, ErrorDone done) override { done(Error::retry_later()); }
};

}  // namespace kestrove::platform::provider
