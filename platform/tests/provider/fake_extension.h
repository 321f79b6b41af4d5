// A small extension over an in-memory "server" for the host's tests. Items get ids "s1", "s2", ...; every
// accepted change is one entry of a change log, which the working-set enumerator reports after an anchor
// "<generation>:<entry>". Tests script answers (errors, pending fields) per kind of request and count calls.
// With a journal file, every accepted change is appended (and flushed to disk) before it is answered, and a
// new fake replays the journal: the server outlives a killed process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrove/platform/files/files.h"
#include "kestrove/platform/provider/contract.h"
#include "kestrove/platform/provider/manager.h"

namespace kestrove::platform::provider::testing {

// Answers a host's requests from items held in memory, so tests need no real server. A create,
// modify, delete or fetch first passes begin(), which counts it, runs a scripted hook and takes a
// scripted error; an accepted change is then made under m_, logged and journaled, and answered.
// The server_ methods change the same items directly, and FakeWorkingSet reads items_ and log_
// under the same mutex. Hooks and callbacks run with m_ released, because it is not recursive and
// they may call back in. A fetch succeeds only once a manager is set.
class FakeExtension : public Extension {
 public:
  struct Stored {
    Item item;
    std::string content;
  };
  enum Request { kCreate, kModify, kDelete, kFetch, kList, kChanges };

  // Replays before any other thread can know the object, so replay() takes no lock.
  explicit FakeExtension(std::optional<std::string> journal = std::nullopt) : journal_(std::move(journal)) {
    if (journal_) replay();
  }

  // -- Scripting and inspection (any thread).
  void fail_next(Request r, Error e) { std::scoped_lock l(m_); errors_[r].push_back(std::move(e)); }
  // Taken only by a request that is applied: one that fails leaves the fields queued for the next
  // of its kind.
  void pend_next(Request r, Fields f) { std::scoped_lock l(m_); pending_[r].push_back(f); }
  // Runs inside the next request of that kind, before it is applied (nothing locked).
  void before_next(Request r, std::function<void()> hook) { std::scoped_lock l(m_); hooks_[r] = std::move(hook); }
  // Runs after the next request of that kind was applied, before it is answered (a listing: after a page was
  // read).
  void after_apply_next(Request r, std::function<void()> hook) { std::scoped_lock l(m_); after_[r] = std::move(hook); }
  std::function<void()> take_after(Request r) { std::scoped_lock l(m_); return take_after_locked(r); }
  // Counts requests that were refused too, since begin() counts before it looks for an error.
  int calls(Request r) const { std::scoped_lock l(m_); auto it = calls_.find(r); return it == calls_.end() ? 0 : it->second; }
  std::vector<std::uint32_t> create_options() const { std::scoped_lock l(m_); return create_options_; }
  std::vector<Fields> modify_fields() const { std::scoped_lock l(m_); return modify_fields_; }
  int pending_notices() const { std::scoped_lock l(m_); return pending_notices_; }
  int materialized_notices() const { std::scoped_lock l(m_); return materialized_notices_; }
  void set_manager(Manager* m) { std::scoped_lock l(m_); manager_ = m; }

  // With answers ahead, renames, moves and removals are answered at once (an edit's answer carries the version
  // from before it) but reach what the server lists and reports only at land(), one new version each.
  void answer_ahead(bool on) { std::scoped_lock l(m_); answers_ahead_ = on; }
  // Makes the held edits real, in the order they were answered.
  void land() {
    std::vector<std::function<void()>> edits;
    {
      std::scoped_lock l(m_);
      // The queue is emptied and the mode switched off in one hold of the lock; with the mode
      // still on, the edits below would only queue themselves again.
      edits = std::exchange(landing_, {});
      answers_ahead_ = false;
    }
    // Runs unlocked because each edit locks m_ itself. An edit passes begin() a second time here,
    // so it counts as another call and can take a scripted error or hook.
    for (auto& edit : edits) edit();
  }

  std::map<std::string, Stored> items() const { std::scoped_lock l(m_); return items_; }
  // One item (a copy of it alone), if the server has it.
  std::optional<Stored> stored(const std::string& id) const {
    std::scoped_lock l(m_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Stored> find(const std::string& parent, const std::string& name) const {
    std::scoped_lock l(m_);
    return find_locked(parent, name);
  }
  // Changes made on the server by another device.
  std::string server_add(const std::string& parent, const std::string& name, ItemKind kind, std::string content = {}) {
    // Like the other server_ methods this writes to the change log but not to the journal, so a
    // fake that replays the journal does not have the item.
    std::scoped_lock l(m_);
    Item it{.id = "s" + std::to_string(++next_id_), .parent = parent, .name = name, .kind = kind};
    it.size = content.size();
    it.version = {"c1", "m1"};
    items_[it.id] = {it, std::move(content)};
    log_.push_back({it.id, false});
    return it.id;
  }
  void server_change(const std::string& id, std::string content) {
    std::scoped_lock l(m_);
    // An unknown id throws std::out_of_range here, as in the other server_ methods that use at().
    auto& s = items_.at(id);
    s.content = std::move(content);
    s.item.size = s.content.size();
    // Only the content version moves; a date, policy or rename from elsewhere moves only the
    // metadata version.
    s.item.version.content = "c" + std::to_string(++versions_);
    log_.push_back({id, false});
  }
  // Another device says when the content last changed.
  void server_date(const std::string& id, std::chrono::system_clock::time_point when) {
    std::scoped_lock l(m_);
    items_.at(id).item.content_modification_date = when;
    items_.at(id).item.version.metadata = "m" + std::to_string(++versions_);
    log_.push_back({id, false});
  }
  // Another device set how the item's content is kept.
  void server_policy(const std::string& id, ContentPolicy policy) {
    std::scoped_lock l(m_);
    items_.at(id).item.content_policy = policy;
    items_.at(id).item.version.metadata = "m" + std::to_string(++versions_);
    log_.push_back({id, false});
  }
  // Another device renamed or moved it.
  void server_rename(const std::string& id, const std::string& parent, const std::string& name) {
    std::scoped_lock l(m_);
    auto& s = items_.at(id);
    s.item.parent = parent;
    s.item.name = name;
    s.item.version.metadata = "m" + std::to_string(++versions_);
    log_.push_back({id, false});
  }
  void server_delete(const std::string& id) {
    std::scoped_lock l(m_);
    // Takes this one item and leaves what is inside it, unlike delete_inner. The log gets its
    // entry even if the id was not there.
    items_.erase(id);
    log_.push_back({id, true});
  }
  // Anchors of the old generation no longer work.
  void expire_anchors() { std::scoped_lock l(m_); ++generation_; }
  // Must be above 0: a page of no items would name itself as the next page.
  void set_page_size(std::size_t n) { std::scoped_lock l(m_); page_size_ = n; }

  // -- Extension.
  void item(std::string id, ItemDone done) override {
    std::unique_lock l(m_);
    auto it = items_.find(id);
    if (it == items_.end()) {
      l.unlock();
      done(std::unexpected(Error::provider(code::kNoSuchItem)));
      return;
    }
    auto item = it->second.item;
    l.unlock();
    done(item);
  }

  std::expected<std::unique_ptr<Enumerator>, Error> enumerator(std::string container) override;

  // The requested version is ignored; the answer carries whatever content the item has now.
  ProgressPtr fetch_contents(std::string id, std::optional<ItemVersion>, FetchDone done) override {
    auto progress = std::make_shared<Progress>();
    fetch_inner(std::move(id), std::move(done));
    return progress;
  }
  void fetch_inner(std::string id, FetchDone done) {
    if (auto e = begin(kFetch)) return done(std::unexpected(*e));
    std::unique_lock l(m_);
    auto it = items_.find(id);
    if (it == items_.end() || manager_ == nullptr) {
      l.unlock();
      return done(std::unexpected(Error::provider(code::kNoSuchItem)));
    }
    // Content and item are copied in one hold of the lock, so the answer is consistent in itself
    // even if the server changes the item before it is delivered.
    auto stored = it->second;
    auto* manager = manager_;
    l.unlock();
    auto dir = manager->temporary_directory();
    // Named after the id, so fetching the same item again writes to the same path.
    const auto file = *dir / ("fetch-" + id);
    (void)files::write_atomic(file, stored.content);
    done(Fetched{file, stored.item});
  }

  ProgressPtr create_item(Item tmpl, Fields fields, std::optional<std::filesystem::path> contents,
                          std::uint32_t options, ChangeDone done) override {
    auto progress = std::make_shared<Progress>();
    create_inner(std::move(tmpl), fields, std::move(contents), options, std::move(done));
    return progress;
  }
  void create_inner(Item tmpl, Fields fields, std::optional<std::filesystem::path> contents, std::uint32_t options,
                    ChangeDone done) {
    {
      std::scoped_lock l(m_);
      // Noted before begin(), so the options of a creation that then fails are listed as well.
      create_options_.push_back(options);
    }
    // Must come before m_ is locked: begin() locks it itself, and its hook may call the host or
    // this fake.
    if (auto e = begin(kCreate)) return done(std::unexpected(*e));
    std::string content;
    if ((fields & field::kContents) != 0 && contents) content = files::read_file(*contents, 1 << 30).value_or("");
    std::unique_lock l(m_);
    // A repeated creation whose first answer was lost gets the item already there, matched by
    // parent and name alone. Nothing is created, logged or journaled, and scripted pending fields
    // and after-hooks stay for a later request.
    if ((options & create_option::kMayAlreadyExist) != 0) {
      if (auto existing = find_locked(tmpl.parent, tmpl.name)) {
        auto item = existing->item;
        l.unlock();
        return done(ChangeAnswer{item, 0, false});
      }
    }
    // Without that option a name already taken in the folder is an error.
    if (find_locked(tmpl.parent, tmpl.name)) {
      l.unlock();
      return done(std::unexpected(Error{std::string(kFileDomain), 516, "bestaat al"}));
    }
    Item it{.id = "s" + std::to_string(++next_id_), .parent = tmpl.parent, .name = tmpl.name, .kind = tmpl.kind};
    it.size = content.size();
    it.version = {"c" + std::to_string(++versions_), "m1"};
    it.content_modification_date = tmpl.content_modification_date;
    items_[it.id] = {it, content};
    log_.push_back({it.id, false});
    // Still under the lock, so the journal's lines have the same order as the changes, and before
    // the answer, so an answered creation survives a kill.
    write_journal("C", it, content);
    const Fields pending = take_pending_locked(kCreate);
    auto after = take_after_locked(kCreate);
    l.unlock();
    // The item is already visible on the server and the host has no answer yet; a test can make an
    // edit in exactly that gap.
    if (after) after();
    done(ChangeAnswer{it, pending, false});
  }

  // The base version and the options are ignored: an edit based on an old version is applied like
  // any other.
  ProgressPtr modify_item(Item item, ItemVersion, Fields changed, std::optional<std::filesystem::path> contents,
                          std::uint32_t, ChangeDone done) override {
    auto progress = std::make_shared<Progress>();
    modify_inner(std::move(item), changed, std::move(contents), std::move(done));
    return progress;
  }
  void modify_inner(Item item, Fields changed, std::optional<std::filesystem::path> contents, ChangeDone done) {
    {
      std::scoped_lock l(m_);
      modify_fields_.push_back(changed);
    }
    if (auto e = begin(kModify)) return done(std::unexpected(*e));
    std::optional<std::string> content;
    if ((changed & field::kContents) != 0 && contents) content = files::read_file(*contents, 1 << 30).value_or("");
    std::unique_lock l(m_);
    auto found = items_.find(item.id);
    if (found == items_.end()) {
      l.unlock();
      return done(std::unexpected(Error::provider(code::kNoSuchItem)));
    }
    auto& s = found->second;
    // Only edits without new content are held back; an edit with content is applied at once even
    // in this mode.
    if (answers_ahead_ && !content) {
      // The answer is a copy with the new name and parent but the old version; the stored item
      // stays as it was until land().
      Item answer = s.item;
      if ((changed & field::kFilename) != 0) answer.name = item.name;
      if ((changed & field::kParent) != 0) answer.parent = item.parent;
      // The held edit repeats the whole request without contents and drops its answer, as the host
      // was already told.
      landing_.push_back([this, item, changed] { modify_inner(item, changed, std::nullopt, [](auto) {}); });
      l.unlock();
      return done(ChangeAnswer{answer, 0, false});
    }
    if ((changed & field::kFilename) != 0) s.item.name = item.name;
    if ((changed & field::kParent) != 0) s.item.parent = item.parent;
    // The date is taken with new content or on its own, and an edit that brings none leaves the
    // old one.
    if ((changed & (field::kContents | field::kModificationDate)) != 0 && item.content_modification_date) {
      s.item.content_modification_date = item.content_modification_date;
    }
    if (content) {
      s.content = *content;
      s.item.size = content->size();
      s.item.version.content = "c" + std::to_string(++versions_);
    }
    // Moves on every applied edit, also one of content alone. On a new fake a creation gives
    // c2/m1, and a content edit after it gives c3/m4, both numbers coming from versions_.
    s.item.version.metadata = "m" + std::to_string(++versions_);
    log_.push_back({s.item.id, false});
    write_journal("M", s.item, s.content);
    auto answer = s.item;
    const Fields pending = take_pending_locked(kModify);
    auto after = take_after_locked(kModify);
    l.unlock();
    if (after) after();
    done(ChangeAnswer{answer, pending, false});
  }

  ProgressPtr delete_item(std::string id, ItemVersion, std::uint32_t, ErrorDone done) override {
    auto progress = std::make_shared<Progress>();
    delete_inner(std::move(id), std::move(done));
    return progress;
  }
  void delete_inner(std::string id, ErrorDone done) {
    if (auto e = begin(kDelete)) return done(*e);
    std::unique_lock l(m_);
    if (!items_.contains(id)) {
      l.unlock();
      return done(Error::provider(code::kNoSuchItem));
    }
    if (answers_ahead_) {
      // The held deletion looks up what is inside the item only at land(), so it also takes what
      // was added there meanwhile.
      landing_.push_back([this, id] { delete_inner(id, [](auto) {}); });
      l.unlock();
      return done(std::nullopt);
    }
    // Collects the item and everything below it. The list grows while it is walked, which is why
    // it is indexed and not iterated: with b in a and c in b it goes {a}, {a, b}, {a, b, c}.
    std::vector<std::string> gone{id};
    for (std::size_t i = 0; i < gone.size(); ++i) {
      for (const auto& [k, v] : items_) {
        if (v.item.parent == gone[i]) gone.push_back(k);
      }
    }
    // Every item gets its own log entry and journal line, since neither the change report nor
    // replay() works out children from a deleted folder.
    for (const auto& g : gone) {
      items_.erase(g);
      log_.push_back({g, true});
      write_journal("D", Item{.id = g}, "");
    }
    auto after = take_after_locked(kDelete);
    l.unlock();
    if (after) after();
    done(std::nullopt);
  }

  void pending_items_changed(std::function<void()> done) override {
    { std::scoped_lock l(m_); ++pending_notices_; }
    done();
  }
  void materialized_items_changed(std::function<void()> done) override {
    { std::scoped_lock l(m_); ++materialized_notices_; }
    done();
  }
  void perform_action(std::string action, std::vector<std::string> ids, ErrorDone done) override {
    std::unique_lock l(m_);
    // One entry per item, recorded also for the action that is refused below.
    for (const auto& id : ids) actions_.push_back(action + " " + id);
    l.unlock();
    done(action == "nl.kestrove.actie.weigeren" ? std::optional<Error>(Error::provider(code::kCannotSynchronize))
                                               : std::nullopt);
  }
  std::vector<std::string> actions() const { std::scoped_lock l(m_); return actions_; }

  // For the enumerator.
  struct Entry {
    std::string id;
    bool deleted;
  };
  // Public, as are the fields below, because the enumerator and some tests lock it and read or
  // change them directly.
  mutable std::mutex m_;
  std::map<std::string, Stored> items_;
  // Only ever appended to, so a position in it keeps its meaning as the second half of an anchor.
  std::vector<Entry> log_;
  int generation_ = 1;
  // Small, so that a listing of more than two items already needs several pages.
  std::size_t page_size_ = 2;

 private:
  // The common start of a request; returns the error to answer with, or nothing if the request may
  // go on.
  std::optional<Error> begin(Request r) {
    std::function<void()> hook;
    {
      std::scoped_lock l(m_);
      ++calls_[r];
      if (auto h = hooks_.find(r); h != hooks_.end()) {
        hook = std::move(h->second);
        // Removed before it runs, so a hook serves one request and may set itself again for the
        // next.
        hooks_.erase(h);
      }
    }
    // Runs before the error queue is read: a hook that calls fail_next makes this very request
    // fail.
    if (hook) hook();
    std::scoped_lock l(m_);
    auto& q = errors_[r];
    if (q.empty()) return std::nullopt;
    auto e = q.front();
    q.pop_front();
    return e;
  }
  // Zero means that nothing is left pending. The caller holds m_.
  Fields take_pending_locked(Request r) {
    auto& q = pending_[r];
    if (q.empty()) return 0;
    auto f = q.front();
    q.pop_front();
    return f;
  }
  std::function<void()> take_after_locked(Request r) {
    auto it = after_.find(r);
    if (it == after_.end()) return {};
    auto f = std::move(it->second);
    after_.erase(it);
    return f;
  }
  // The caller holds m_. It looks at the items in the order of their ids as text and returns a
  // copy of the first match.
  std::optional<Stored> find_locked(const std::string& parent, const std::string& name) const {
    for (const auto& [id, s] : items_) {
      if (s.item.parent == parent && s.item.name == name) return s;
    }
    return std::nullopt;
  }
  // Keeps names and contents free of spaces and line breaks, which separate the journal's fields
  // and lines. An empty string becomes "-", because reading with >> would skip an empty field and
  // shift the ones after it. "a b" becomes "612062".
  static std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not give a negative index.
    for (unsigned char c : s) {
      out += d[c >> 4];
      out += d[c & 15];
    }
    return out.empty() ? "-" : out;
  }
  static std::string unhex(const std::string& s) {
    if (s == "-") return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
  }
  // Writes the item's whole state, so replay() needs no earlier line to understand this one.
  // Dates, content policy and versions are not part of a line.
  void write_journal(const char* what, const Item& it, const std::string& content) {
    if (!journal_) return;
    std::string line = std::string(what) + " " + it.id + " " + hex(it.parent) + " " + hex(it.name) + " " +
                       std::to_string(static_cast<int>(it.kind)) + " " + hex(content) + "\n";
    // Opened and closed for each line, so no descriptor stays open between changes; O_APPEND puts
    // the line after those of an earlier process.
    const int fd = ::open(journal_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::fsync(fd);
    ::close(fd);
  }
  void replay() {
    std::ifstream in(*journal_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string what, id, parent, name, content;
      int kind = 0;
      ls >> what >> id >> parent >> name >> kind >> content;
      // Recorded for deletions too, before they are handled, so the list mirrors the file line by
      // line.
      applied_.push_back(what + " " + id);
      if (what == "D") {
        items_.erase(id);
        continue;
      }
      Item it{.id = id, .parent = unhex(parent), .name = unhex(name), .kind = static_cast<ItemKind>(kind)};
      // Versions are numbered anew while replaying and need not equal those given out before.
      it.version = {"c" + std::to_string(++versions_), "m1"};
      // The number after the "s" raises the counter, so "s12" makes the next new id "s13".
      // Creations deleted later in the journal count as well, so their ids are not given out
      // again.
      const auto n = std::stoi(id.substr(1));
      if (n > next_id_) next_id_ = n;
      // Creations and modifications are handled alike: the last line of an id wins.
      items_[id] = {it, unhex(content)};
    }
  }

 public:
  // The journal's lines as "C s1", "M s1", "D s1", in order (replayed journals only).
  std::vector<std::string> applied_;

 private:
  std::optional<std::string> journal_;
  std::map<Request, std::deque<Error>> errors_;
  std::map<Request, std::deque<Fields>> pending_;
  // One hook per kind, where a second replaces the first, while errors and pending fields queue up
  // and are used in order.
  std::map<Request, std::function<void()>> hooks_;
  std::map<Request, std::function<void()>> after_;
  std::map<Request, int> calls_;
  std::vector<std::uint32_t> create_options_;
  std::vector<Fields> modify_fields_;
  std::vector<std::string> actions_;
  int pending_notices_ = 0;
  int materialized_notices_ = 0;
  int next_id_ = 0;
  // Shared by content and metadata versions. The first number drawn is 2, so a changed version
  // never equals the fixed "c1" or "m1" of a new item.
  int versions_ = 1;
  bool answers_ahead_ = false;
  std::vector<std::function<void()>> landing_;
  // Not owned; whoever sets it must clear or replace it before the manager goes.
  Manager* manager_ = nullptr;
};

// Lists items and reports changes straight from the extension's fields. It keeps no position of
// its own: page and anchor carry it, so a later enumerator can go on where an earlier one stopped.
class FakeWorkingSet : public Enumerator {
 public:
  // The working set, or (`container` given) the items in that one container.
  explicit FakeWorkingSet(FakeExtension& x, std::optional<std::string> container = std::nullopt)
      : x_(x), container_(std::move(container)) {}
  void enumerate_items(std::shared_ptr<ListObserver> observer, std::string page) override {
    std::unique_lock l(x_.m_);
    ++listings_;
    // Built afresh for every page, so items added or removed between two pages shift what the next
    // one shows.
    std::vector<Item> all;
    for (const auto& [id, s] : x_.items_) {
      // Only direct children count; what lies deeper in the container is left out.
      if (!container_ || s.item.parent == *container_) all.push_back(s.item);
    }
    // A page is the offset of its first item as text: five items at two a page give "2", then "4",
    // then no next page.
    const std::size_t start = page.empty() ? 0 : std::stoull(page);
    const std::size_t end = std::min(all.size(), start + x_.page_size_);
    // The start is clamped as well, so a page past the end of a list that has shrunk is empty.
    std::vector<Item> slice(all.begin() + static_cast<std::ptrdiff_t>(std::min(start, all.size())),
                            all.begin() + static_cast<std::ptrdiff_t>(end));
    l.unlock();
    // Runs after the page was read and before it is delivered, so a test can make the listing
    // stale on purpose.
    if (auto after = x_.take_after(FakeExtension::kList)) after();
    if (!slice.empty()) observer->did_enumerate(std::move(slice));
    observer->finish(end < all.size() ? std::optional<std::string>(std::to_string(end)) : std::nullopt);
  }
  void enumerate_changes(std::shared_ptr<ChangeObserver> observer, std::string anchor) override {
    std::unique_lock l(x_.m_);
    const auto colon = anchor.find(':');
    // An anchor without a colon or of another generation is reported as expired, and the host has
    // to list everything again.
    if (colon == std::string::npos || anchor.substr(0, colon) != std::to_string(x_.generation_)) {
      l.unlock();
      return observer->finish_with_error(Error::provider(code::kSyncAnchorExpired));
    }
    const std::size_t from = std::stoull(anchor.substr(colon + 1));
    // At most three entries at a time. With six entries, "1:2" reports entries 2 to 4 and gives
    // "1:5" with more to come; "1:5" then gives "1:6" and no more.
    const std::size_t to = std::min(x_.log_.size(), from + 3);
    std::vector<Item> updated;
    std::vector<std::string> deleted;
    for (std::size_t i = from; i < to; ++i) {
      const auto& e = x_.log_[i];
      auto it = x_.items_.find(e.id);
      // The item's present state decides, not what the entry recorded: an item changed and later
      // deleted is reported as deleted for both entries, and one changed twice in a batch is
      // reported twice as it is now.
      if (it == x_.items_.end()) {
        deleted.push_back(e.id);
      } else {
        updated.push_back(it->second.item);
      }
    }
    const std::string next = std::to_string(x_.generation_) + ":" + std::to_string(to);
    const bool more = to < x_.log_.size();
    l.unlock();
    if (!updated.empty()) observer->did_update(std::move(updated));
    if (!deleted.empty()) observer->did_delete(std::move(deleted));
    observer->finish_changes(next, more);
  }
  void current_anchor(std::function<void(std::optional<std::string>)> done) override {
    std::unique_lock l(x_.m_);
    // Points past the last entry, so following it reports only what happens from now on.
    const std::string a = std::to_string(x_.generation_) + ":" + std::to_string(x_.log_.size());
    l.unlock();
    done(a);
  }
  int listings_ = 0;

 private:
  // Not owned: the extension must outlive its enumerators.
  FakeExtension& x_;
  std::optional<std::string> container_;
};

// Defined down here because it needs the complete FakeWorkingSet.
inline std::expected<std::unique_ptr<Enumerator>, Error> FakeExtension::enumerator(std::string container) {
  // Counted, and failed if scripted, once per enumerator handed out and not per page; one asked
  // for only to read changes counts as kList too.
  if (auto e = begin(kList)) return std::unexpected(*e);
  if (container == kWorkingSet) return std::make_unique<FakeWorkingSet>(*this);
  return std::make_unique<FakeWorkingSet>(*this, std::move(container));
}

}  // namespace kestrove::platform::provider::testing
