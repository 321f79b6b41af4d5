// One "server" for several test devices in one process: the host's fake extension with a trash, and one
// DeviceExtension per device over it (the device's own manager answers fetches, evictions and downloads).
// The custom actions do what the real extension does with them: "terugzetten" restores from the trash,
// "lokaal" downloads, "online" evicts, "delen" is recorded; any other one is unsupported (3328).
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "provider/fake_extension.h"

namespace kestrove::platform::fuse::testing {

using provider::Error;
using provider::Item;
using provider::ItemKind;

inline constexpr std::int64_t kUnsupported = 3328;

class SharedServer : public provider::testing::FakeExtension {
 public:
  // The trash: items by id, the parent each had before.
  struct Trashed {
    Stored stored;
    std::string was_in;
  };

  void trash(const std::string& id) {
    std::scoped_lock l(m_);
    std::vector<std::string> gone{id};
    for (std::size_t i = 0; i < gone.size(); ++i) {
      for (const auto& [k, v] : items_) {
        if (v.item.parent == gone[i]) gone.push_back(k);
      }
    }
    for (const auto& g : gone) {
      auto it = items_.find(g);
      if (it == items_.end()) continue;
      trash_[g] = {it->second, it->second.item.parent};
      items_.erase(it);
      log_.push_back({g, true});
    }
  }
  // Back from the trash, with what was inside; into `parent` under `name` when given.
  bool restore(const std::string& id, std::optional<std::string> parent = {}, std::optional<std::string> name = {}) {
    std::scoped_lock l(m_);
    if (!trash_.contains(id)) return false;
    std::vector<std::string> back{id};
    for (std::size_t i = 0; i < back.size(); ++i) {
      for (const auto& [k, v] : trash_) {
        if (v.stored.item.parent == back[i]) back.push_back(k);
      }
    }
    for (const auto& b : back) {
      auto t = trash_.at(b);
      trash_.erase(b);
      if (b == id) {
        t.stored.item.parent = parent.value_or(t.was_in);
        if (name) t.stored.item.name = *name;
      }
      items_[b] = t.stored;
      log_.push_back({b, false});
    }
    return true;
  }
  std::vector<Item> trashed() const {
    std::scoped_lock l(m_);
    std::vector<Item> out;
    for (const auto& [id, t] : trash_) {
      Item it = t.stored.item;
      if (!trash_.contains(it.parent)) it.parent = std::string(provider::kTrashContainer);
      out.push_back(it);
    }
    return out;
  }
  std::set<std::string> hidden() const { std::scoped_lock l(m_); return hidden_; }
  std::vector<std::string> shared() const { std::scoped_lock l(m_); return shared_; }
  void set_capabilities(const std::string& id, std::uint32_t caps, std::vector<std::string> decorations = {}) {
    std::scoped_lock l(m_);
    auto& s = items_.at(id);
    s.item.capabilities = caps;
    s.item.decorations = std::move(decorations);
    log_.push_back({id, false});
  }
  std::optional<Stored> by_path(const std::string& path) const {
    std::string parent(provider::kRootContainer);
    std::optional<Stored> at;
    std::size_t start = 0;
    while (start <= path.size()) {
      const auto slash = path.find('/', start);
      const auto part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      at = find(parent, part);
      if (!at) return std::nullopt;
      parent = at->item.id;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return at;
  }

  // -- What devices forward.
  provider::ProgressPtr delete_item(std::string id, provider::ItemVersion v, std::uint32_t o,
                                    provider::ErrorDone done) override {
    {
      std::scoped_lock l(m_);
      if (trash_.contains(id)) {
        hidden_.insert(id);
        trash_.erase(id);
        done(std::nullopt);
        return nullptr;
      }
      if (!items_.contains(id)) {
        done(Error::provider(provider::code::kNoSuchItem));
        return nullptr;
      }
    }
    (void)v;
    (void)o;
    // As the extension does: a deletion puts the item in the server's trash and hides it there at once.
    trash(id);
    hide(id);
    done(std::nullopt);
    return nullptr;
  }
  // An item and what was inside leave the trash listing (they stay on the server).
  void hide(const std::string& id) {
    std::scoped_lock l(m_);
    std::vector<std::string> gone{id};
    for (std::size_t i = 0; i < gone.size(); ++i) {
      for (const auto& [k, v] : trash_) {
        if (v.stored.item.parent == gone[i]) gone.push_back(k);
      }
    }
    for (const auto& g : gone) {
      if (trash_.erase(g) != 0) hidden_.insert(g);
    }
  }
  provider::ProgressPtr modify_item(Item item, provider::ItemVersion base, provider::Fields changed,
                                    std::optional<std::filesystem::path> contents, std::uint32_t options,
                                    provider::ChangeDone done) override {
    bool in_trash = false;
    {
      std::scoped_lock l(m_);
      in_trash = trash_.contains(item.id);
    }
    if (!in_trash && (changed & provider::field::kParent) != 0 && item.parent == provider::kTrashContainer) {
      // A move into the trash: listed there, restorable.
      trash(item.id);
      std::scoped_lock l(m_);
      ++trash_moves_;
      auto found = trash_.find(item.id);
      if (found == trash_.end()) {
        done(std::unexpected(Error::provider(provider::code::kNoSuchItem)));
        return nullptr;
      }
      Item answer = found->second.stored.item;
      answer.parent = std::string(provider::kTrashContainer);
      done(provider::ChangeAnswer{answer, 0, false});
      return nullptr;
    }
    if (in_trash) {
      restore(item.id, item.parent, item.name);
      std::scoped_lock l(m_);
      done(provider::ChangeAnswer{items_.at(item.id).item, 0, false});
      return nullptr;
    }
    return FakeExtension::modify_item(std::move(item), base, changed, std::move(contents), options, std::move(done));
  }
  std::expected<std::unique_ptr<provider::Enumerator>, Error> enumerator(std::string container) override;

  // How many moves into the trash were asked for.
  int trash_moves() const {
    std::scoped_lock l(m_);
    return trash_moves_;
  }

  std::map<std::string, Trashed> trash_;  // Guarded by m_.
  int trash_moves_ = 0;                   // Guarded by m_.
  std::set<std::string> hidden_;          // Guarded by m_.
  std::vector<std::string> shared_;       // Guarded by m_.
};

class TrashListing : public provider::Enumerator {
 public:
  explicit TrashListing(SharedServer& s) : s_(s) {}
  void enumerate_items(std::shared_ptr<provider::ListObserver> observer, std::string) override {
    auto items = s_.trashed();
    if (!items.empty()) observer->did_enumerate(std::move(items));
    observer->finish(std::nullopt);
  }
  void enumerate_changes(std::shared_ptr<provider::ChangeObserver> observer, std::string) override {
    observer->finish_with_error(Error::provider(provider::code::kSyncAnchorExpired));
  }
  void current_anchor(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }

 private:
  SharedServer& s_;
};

inline std::expected<std::unique_ptr<provider::Enumerator>, Error> SharedServer::enumerator(std::string container) {
  if (container == provider::kTrashContainer) return std::make_unique<TrashListing>(*this);
  return FakeExtension::enumerator(std::move(container));
}

// A device's extension: everything goes to the server, but content comes through this device's manager.
class DeviceExtension : public provider::Extension {
 public:
  explicit DeviceExtension(SharedServer& s) : s_(s) {}
  void set_manager(provider::Manager* m) { manager_ = m; }

  // A fetch that waits until released (or cancelled), for the tests of a cancelled open.
  std::atomic<bool> hold_fetch{false};
  std::atomic<bool> fetch_cancelled{false};
  std::atomic<int> fetches{0};

  void item(std::string id, provider::ItemDone done) override { s_.item(std::move(id), std::move(done)); }
  std::expected<std::unique_ptr<provider::Enumerator>, Error> enumerator(std::string c) override {
    {
      std::scoped_lock l(listed_mutex_);
      listed_.push_back(c);
    }
    return s_.enumerator(std::move(c));
  }
  // The containers whose enumerator was asked for, in order.
  std::vector<std::string> listed() {
    std::scoped_lock l(listed_mutex_);
    return listed_;
  }
  provider::ProgressPtr fetch_contents(std::string id, std::optional<provider::ItemVersion>,
                                       provider::FetchDone done) override {
    ++fetches;
    auto progress = std::make_shared<provider::Progress>();
    if (hold_fetch) {
      progress->set_cancellation_handler([this, done] {
        fetch_cancelled = true;
        done(std::unexpected(Error{std::string(provider::kFileDomain), provider::file_code::kUserCancelled, {}}));
      });
      return progress;
    }
    const auto stored = s_.stored(id);  // the one item, not a copy of the whole server
    if (!stored) {
      done(std::unexpected(Error::provider(provider::code::kNoSuchItem)));
      return progress;
    }
    auto dir = manager_->temporary_directory();
    const auto file = *dir / ("fetch-" + id + "-" + std::to_string(fetches.load()));
    // Written as the engine hands a fetched file over: whole, without a disk sync of its own (the host puts it
    // in its replica, whose commits need none either).
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << stored->content;
      if (!out.flush()) {
        done(std::unexpected(Error::retry_later()));
        return progress;
      }
    }
    done(provider::Fetched{file, stored->item});
    return progress;
  }
  provider::ProgressPtr create_item(Item t, provider::Fields f, std::optional<std::filesystem::path> c,
                                    std::uint32_t o, provider::ChangeDone done) override {
    if (c) handed_over(*c);
    return s_.create_item(std::move(t), f, std::move(c), o, std::move(done));
  }
  provider::ProgressPtr modify_item(Item i, provider::ItemVersion b, provider::Fields f,
                                    std::optional<std::filesystem::path> c, std::uint32_t o,
                                    provider::ChangeDone done) override {
    if (c) handed_over(*c);
    return s_.modify_item(std::move(i), b, f, std::move(c), o, std::move(done));
  }
  // Called with each content file the host hands over, before the server takes it (as the real extension's
  // clone and the core's spool would keep it).
  void on_content(std::function<void(const std::filesystem::path&)> watch) {
    std::scoped_lock l(watch_mutex_);
    watch_ = std::move(watch);
  }
  provider::ProgressPtr delete_item(std::string id, provider::ItemVersion b, std::uint32_t o,
                                    provider::ErrorDone done) override {
    return s_.delete_item(std::move(id), b, o, std::move(done));
  }
  void pending_items_changed(std::function<void()> done) override { done(); }
  void materialized_items_changed(std::function<void()> done) override { done(); }
  // The ids of the changes the visible folder refused, as it told them.
  std::vector<std::string> refusals() {
    std::scoped_lock l(listed_mutex_);
    return refused_;
  }
  void write_refused(std::string id) override {
    std::scoped_lock l(listed_mutex_);
    refused_.push_back(std::move(id));
  }
  void perform_action(std::string action, std::vector<std::string> ids, provider::ErrorDone done) override {
    // Run apart, as the extension does: the manager's calls must not come from inside the host's request.
    std::thread([this, action, ids, done] {
      std::optional<Error> failure;
      if (action == "nl.kestrove.actie.terugzetten") {
        for (const auto& id : ids) {
          if (id == provider::kTrashContainer || id == provider::kRootContainer) continue;
          if (!s_.restore(id)) failure = Error::provider(provider::code::kNoSuchItem);
        }
        (void)manager_->signal_enumerator(provider::kWorkingSet);
      } else if (action == "nl.kestrove.actie.online") {
        for (const auto& id : ids) (void)manager_->evict(id);
      } else if (action == "nl.kestrove.actie.lokaal") {
        for (const auto& id : ids) (void)manager_->download(id);
      } else if (action == "nl.kestrove.actie.delen") {
        std::scoped_lock l(s_.m_);
        if (!ids.empty()) s_.shared_.push_back(ids.front());
      } else {
        failure = Error{std::string(provider::kFileDomain), kUnsupported, {}};
      }
      done(failure);
    }).detach();
  }

 private:
  void handed_over(const std::filesystem::path& content) {
    std::scoped_lock l(watch_mutex_);
    if (watch_) watch_(content);
  }
  std::mutex watch_mutex_;
  std::function<void(const std::filesystem::path&)> watch_;  // guarded by watch_mutex_
  SharedServer& s_;
  provider::Manager* manager_ = nullptr;
  std::mutex listed_mutex_;
  std::vector<std::string> listed_;  // Guarded by listed_mutex_.
  std::vector<std::string> refused_;  // Guarded by listed_mutex_.
};

}  // namespace kestrove::platform::fuse::testing
