/*
 * Turns the host's create, modify, delete and change-notice calls into calls on the writer and the
 * bridge, and their results into the host's answers. An entry point does its quick checks and
 * builds a plain request on the caller's thread, then leaves the slow part to spawn(). What is
 * refused or settled up front is answered right there, so a done callback may run before the call
 * that received it has returned. The spawned jobs use the ChangeRequests object through this, so
 * it has to outlive them.
 */
#include "kestrove/fileprovider/changes/change_requests.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kestrove/appshared/provider/anchors.h"
#include "kestrove/core/worker.h"
#include "kestrove/fileprovider/hosting/host_seam.h"
#include "kestrove/platform/log/log.h"
#include "items/provider_item.h"

namespace kestrove::fileprovider::changes {

namespace host = platform::provider;
using appshared::provider::ItemRef;

// The request threads: started by spawn(), the finished ones joined at the next spawn, all of them by the
// destructor.
class ChangeRequests::Tasks {
 public:
  ~Tasks() {
    std::vector<Spawned> all;
    {
      // The list is moved out under the lock and joined after it, so mutex_ is not held for as
      // long as the slowest request takes.
      std::scoped_lock lock(mutex_);
      all = std::move(workers_);
    }
    for (auto& w : all) w.thread.join();
  }
  void spawn(std::function<void()> work) {
    // Shared by the thread and its entry in workers_: the entry moves when the vector grows or
    // erases, so the thread could not keep a pointer into it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<Spawned> finished;
    std::scoped_lock lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // These threads have stored their flag, the last statement of their function, so the join
    // waits only for them to unwind, although mutex_ is held.
    for (auto& w : finished) w.thread.join();
    workers_.push_back({core::Worker("change-request",
                                     [work = std::move(work), done] {
                                       work();
                                       done->store(true);
                                     }),
                        done});
  }

 private:
  struct Spawned {
    core::Worker thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Spawned> workers_;  // Guarded by mutex_.
};

namespace {

const platform::log::Log& log() {
  static const platform::log::Log instance("extensie");
  return instance;
}

// Every kind other than Item counts as a container, so a kind added later is kept away from the
// writer's modify and delete until someone decides otherwise.
bool is_container(const ItemRef& ref) { return ref.kind() != ItemRef::Kind::Item; }

// Reads the version back out of the metadata text the host returns with an item. Text that does
// not parse gives no base instead of an error; modify and delete pass that absence on to the
// writer.
std::optional<std::uint64_t> base_of(const host::ItemVersion& version) {
  const auto& text = version.metadata;
  auto parsed = appshared::provider::ItemVersionText::parse(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!parsed) return std::nullopt;
  return parsed->version;
}

host::Error host_error_of(const errors::HostError& error) { return hosting::to_host(error); }

// One page of a listing: the items' core ids, then the page after it; a failure ends it with nothing.
class PageCollector final : public host::ListObserver {
 public:
  void did_enumerate(std::vector<host::Item> items) override {
    std::scoped_lock lock(mutex_);
    for (const auto& item : items) {
      auto ref = hosting::ref_of(item.id);
      // Containers are left out, and since ids_ is a set, an item delivered in two batches of the
      // page counts once.
      if (!is_container(ref)) ids_.insert(ref.id());
    }
  }
  void finish(std::optional<std::string> next_page) override { end(Page{ids_, std::move(next_page)}); }
  void finish_with_error(host::Error) override { end(std::nullopt); }

  struct Page {
    std::set<std::string> ids;
    std::optional<std::string> next;
  };
  // The page, or none after a failure or when it did not end in time.
  std::optional<Page> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate makes an end that came before this call count at once. The limit covers the
    // page as a whole, not each batch of it.
    if (!changed_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
    return result_;
  }

 private:
  void end(std::optional<Page> page) {
    {
      std::scoped_lock lock(mutex_);
      if (ended_) return;  // a callback after the end finds nothing to do
      ended_ = true;
      result_ = std::move(page);
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> ids_;    // Guarded by mutex_.
  bool ended_ = false;           // Guarded by mutex_.
  std::optional<Page> result_;   // Guarded by mutex_.
};

}  // namespace

// Follows the pages until one names no successor. The result is all or nothing: one page that
// fails or comes too late discards the ids gathered before it, so a partial set never passes for
// the full one. The limit holds per page, so three pages may take up to three times page_wait.
std::optional<std::set<std::string>> collect_materialized(host::Enumerator& enumerator,
                                                          std::chrono::milliseconds page_wait) {
  std::set<std::string> all;
  std::string page(host::kInitialPage);
  for (;;) {
    // A new collector for each page, held by shared_ptr: an enumerator that keeps its copy and
    // answers after the wait has given up still finds a live object, and cannot mix its items into
    // a later page.
    auto collector = std::make_shared<PageCollector>();
    enumerator.enumerate_items(collector, page);
    auto got = collector->wait(page_wait);
    if (!got) return std::nullopt;
    all.insert(got->ids.begin(), got->ids.end());
    if (!got->next) return all;
    page = std::move(*got->next);
  }
}

host::Item host_item(const appshared::provider::ItemProps& props) { return items::ProviderItem(props).to_host(); }

// The writer may have no item of its own for an unchanged answer; known then stays empty and the
// answer rests on the template and the version.
host::Item host_item(const writer::UnchangedItem& unchanged) {
  std::optional<items::ProviderItem> known;
  if (unchanged.known) known.emplace(*unchanged.known);
  return items::UnchangedItem(unchanged.tmpl, std::move(known), unchanged.version).to_host();
}

// A contents path counts only when the fields mask has the contents bit; without that bit it is
// dropped, and the writer sees a create without contents.
writer::CreateRequest ChangeRequests::create_request(const host::Item& tmpl, host::Fields fields,
                                                     std::optional<std::filesystem::path> contents,
                                                     std::uint32_t options) {
  return writer::CreateRequest{
      .name = tmpl.name,
      .parent = hosting::ref_of(tmpl.parent),
      .is_folder = tmpl.kind == host::ItemKind::Folder,
      .is_symlink = tmpl.kind == host::ItemKind::Symlink,
      .url = (fields & host::field::kContents) ? std::move(contents) : std::nullopt,
      .may_already_exist = (options & host::create_option::kMayAlreadyExist) != 0,
      .deletion_conflicted = (options & host::create_option::kDeletionConflicted) != 0,
  };
}

// Shared by the single and the grouped create. Each path calls done once, with the mapped error, a
// request to retry, or the item.
void ChangeRequests::answer_create(writer::WriterResult<writer::Answer> answer, const host::ChangeDone& done) const {
  if (!answer) {
    auto mapped = env_.writer.failure(answer.error());
    log().info("createItem: " + writer::kind(answer.error()));
    done(std::unexpected(host_error_of(mapped)));
    return;
  }
  if (!answer->item) {
    // The writer answers every create with an item; an answer without one would be taken as done.
    done(std::unexpected(host_error_of(*errors::retry_later())));
    return;
  }
  done(host::ChangeAnswer{host_item(*answer->item), answer->pending_fields, answer->fetch_content});
}

ChangeRequests::ChangeRequests(ChangeEnv env) : env_(std::move(env)), tasks_(std::make_unique<Tasks>()) {}

// Reset in the body, so the joins finish while env_ still exists, whatever order the members are
// declared in.
ChangeRequests::~ChangeRequests() { tasks_.reset(); }

// When env_.run is set it takes every job and tasks_ stays empty. The destructor does not wait for
// those jobs, so whoever supplies run must see them finished before this object goes.
void ChangeRequests::spawn(std::function<void()> work) {
  if (env_.run) {
    env_.run(std::move(work));
  } else {
    tasks_->spawn(std::move(work));
  }
}

host::ProgressPtr ChangeRequests::create_item(host::Item tmpl, host::Fields fields,
                                              std::optional<std::filesystem::path> contents, std::uint32_t options,
                                              host::ChangeDone done) {
  auto request = create_request(tmpl, fields, std::move(contents), options);
  auto progress = std::make_shared<host::Progress>();
  auto temp = env_.temp_dir();
  if (!temp) {
    done(std::unexpected(host_error_of(*errors::retry_later())));
    return progress;
  }
  spawn([this, request = std::move(request), temp = *temp, done = std::move(done)] {
    answer_create(env_.writer.create(request, temp), done);
  });
  return progress;
}

// Creates a group in one job and one writer call. The three vectors run in parallel, index by
// index, and each item keeps its own callback: three items give one create_group call and three
// answers, which may differ. Without a temporary directory all of them are told to retry.
std::vector<host::ProgressPtr> ChangeRequests::create_items(std::vector<host::NewItem> items) {
  std::vector<host::ProgressPtr> progress;
  std::vector<writer::CreateRequest> requests;
  std::vector<host::ChangeDone> dones;
  for (auto& n : items) {
    progress.push_back(std::make_shared<host::Progress>());
    requests.push_back(create_request(n.tmpl, n.fields, std::move(n.contents), n.options));
    dones.push_back(std::move(n.done));
  }
  auto temp = env_.temp_dir();
  if (!temp) {
    for (auto& done : dones) done(std::unexpected(host_error_of(*errors::retry_later())));
    return progress;
  }
  spawn([this, requests = std::move(requests), temp = *temp, dones = std::move(dones)] {
    auto answers = env_.writer.create_group(requests, temp);
    // Relies on create_group returning one answer per request, in the order of the requests.
    for (std::size_t i = 0; i < dones.size(); ++i) answer_create(std::move(answers[i]), dones[i]);
  });
  return progress;
}

host::ProgressPtr ChangeRequests::modify_item(host::Item item, host::ItemVersion base, host::Fields changed,
                                              std::optional<std::filesystem::path> contents, std::uint32_t,
                                              host::ChangeDone done) {
  const auto ref = hosting::ref_of(item.id);
  constexpr host::Fields kEngineFields = host::field::kContents | host::field::kFilename | host::field::kParent;
  // A change that touches none of the three fields, or a container, is answered from unchanged()
  // and never reaches modify(). A rename together with some other field does go to modify(), with
  // the full mask. This branch comes before the temp_dir() check because it needs no directory.
  if ((changed & kEngineFields) == 0 || is_container(ref)) {
    auto progress = std::make_shared<host::Progress>();
    spawn([this, ref, item = std::move(item), base = std::move(base), done = std::move(done)] {
      auto answer = env_.writer.unchanged(ref, item, base);
      if (!answer) {
        done(std::unexpected(host_error_of(env_.writer.failure(answer.error()))));
        return;
      }
      done(host::ChangeAnswer{host_item(*answer), 0, false});
    });
    return progress;
  }
  auto temp = env_.temp_dir();
  if (!temp) {
    done(std::unexpected(host_error_of(*errors::retry_later())));
    return std::make_shared<host::Progress>();
  }
  writer::ModifyRequest request{
      .id = ref.id(),
      .name = item.name,
      .parent = hosting::ref_of(item.parent),
      .fields = changed,
      .url = std::move(contents),
      .base = base_of(base),
  };
  // The flag is shared because a cancel may arrive while modify() runs or after it has ended. The
  // handler holds the token and not the progress, so progress does not own itself through its
  // handler.
  auto token = std::make_shared<core::CancelFlag>();
  auto progress = std::make_shared<host::Progress>();
  progress->set_total(1);
  progress->set_cancellation_handler([token] { token->cancel(); });
  log().info("modifyItem velden=" + std::to_string(changed));
  spawn([this, request = std::move(request), temp = *temp, token, progress, done = std::move(done)] {
    auto answer = env_.writer.modify(request, temp, *token);
    if (!answer) {
      auto mapped = env_.writer.failure(answer.error());
      log().info("modifyItem: " + writer::kind(answer.error()));
      done(std::unexpected(host_error_of(mapped)));
      return;
    }
    // Set before done is called, so the host sees 1 of 1 when the answer arrives; after a failure
    // it stays at 0.
    progress->set_completed(1);
    if (!answer->item) {
      done(std::unexpected(host_error_of(*errors::retry_later())));
      return;
    }
    done(host::ChangeAnswer{host_item(*answer->item), answer->pending_fields, answer->fetch_content});
  });
  return progress;
}

host::ProgressPtr ChangeRequests::delete_item(std::string id, host::ItemVersion base, std::uint32_t options,
                                              host::ErrorDone done) {
  auto progress = std::make_shared<host::Progress>();
  const auto ref = hosting::ref_of(id);
  // Deleting a container is answered with nullopt, meaning no error, without asking the writer.
  if (is_container(ref)) {
    done(std::nullopt);
    return progress;
  }
  log().info("deleteItem opties=" + std::to_string(options));
  const bool recursive = (options & host::delete_option::kRecursive) != 0;
  spawn([this, core_id = ref.id(), version = base_of(base), recursive, done = std::move(done)] {
    auto deleted = env_.writer.delete_item(core_id, version, recursive);
    if (!deleted) {
      auto mapped = env_.writer.failure(deleted.error());
      log().info("deleteItem: " + writer::kind(deleted.error()));
      done(host_error_of(mapped));
      return;
    }
    done(std::nullopt);
  });
  return progress;
}

void ChangeRequests::pending_items_changed(std::function<void()> done) {
  log().info("pendingItemsDidChange");
  spawn([this, done = std::move(done)] {
    env_.bridge.check_pending_ops();
    env_.bridge.kick_push();
    done();
  });
}

// Passes the set of materialized items to the bridge. done is called on every path, also without a
// manager or an enumerator. When the listing fails the bridge is not told anything, so a failure
// is not mistaken for an empty set.
void ChangeRequests::materialized_items_changed(std::function<void()> done) {
  auto* manager = env_.manager ? env_.manager() : nullptr;
  if (!manager) {
    done();
    return;
  }
  std::shared_ptr<host::Enumerator> enumerator = manager->materialized_items();
  if (!enumerator) {
    done();
    return;
  }
  // The job holds its own reference to the enumerator, which keeps it alive until the last page is
  // read.
  spawn([this, enumerator, done = std::move(done)] {
    if (auto ids = collect_materialized(*enumerator)) env_.bridge.materialized_changed(std::move(*ids));
    done();
  });
}

}  // namespace kestrove::fileprovider::changes
