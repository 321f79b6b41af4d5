// 3.12: the loop's configuration is the opaque one of fuse_loop_cfg_create(). Below it, fuse_session_loop_mt()
// reads that object as the older public struct, and libfuse then starts a thread for every request.
#define FUSE_USE_VERSION 312
#include "kestrove/platform/fuse/front.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "front/session_io.h"
#include "front/staging.h"
#include "kestrove/core/utf8.h"
#include "kestrove/core/worker.h"

namespace kestrove::platform::fuse {

namespace provider = platform::provider;
using provider::ItemKind;
using provider::Node;
using provider::NodeId;

std::string action_identifier(std::string_view name) {
  if (name.find('.') != std::string_view::npos) return std::string(name);
  return std::string(kActionPrefix) + std::string(name);
}

int errno_of(const provider::Error& error) {
  if (error.domain == provider::kFileDomain) {
    switch (error.code) {
      case provider::file_code::kNoSuchFile: return ENOENT;
      case provider::file_code::kInvalidName: return EINVAL;
      case provider::file_code::kFileExists: return EEXIST;
      case provider::file_code::kNotEmpty: return ENOTEMPTY;
      case provider::file_code::kUserCancelled: return EINTR;
      case provider::file_code::kRetryLater: return EAGAIN;
      case 3328: return ENOTSUP;  // the feature is not supported
      default: return EIO;
    }
  }
  if (error.domain == provider::kProviderDomain) {
    switch (error.code) {
      case provider::code::kNoSuchItem: return ENOENT;
      case provider::code::kNotAuthenticated: return EACCES;
      case provider::code::kInsufficientQuota: return EDQUOT;
      case provider::code::kExcludedFromSync: return EPERM;
      case provider::code::kServerUnreachable: return EAGAIN;
      default: return EIO;
    }
  }
  return EAGAIN;  // a domain the host does not know: try again later
}

namespace {

constexpr fuse_ino_t kTrashIno = fuse_ino_t{1} << 62;
// How long the kernel keeps an entry's name and attributes without asking again. Whatever changes an item other
// than through the kernel (the extension's listings, fetches, evictions, answers) the host tells the front of,
// and the front drops that entry from the kernel's caches at once; the time only bounds what a missed drop
// could show. A name found missing is asked again soon: a miss costs a round trip, not a stale name.
constexpr double kCacheSeconds = 60.0;
constexpr double kMissingSeconds = 1.0;
// The session's threads: requests of several programs (and a program's reads ahead) are served at once.
constexpr unsigned kSessionThreads = 16;
constexpr auto kListingPause = std::chrono::seconds(2);
// Held removals (Front::Impl::held): carried out once their folder saw no removal for the hold, and at the
// latest after the longest hold.
constexpr auto kLongestHold = std::chrono::minutes(5);
// While a program has the folder open (as `rm -r` has the folder it empties), a pause in its removals of up to
// this long keeps them held: a loaded machine stalls a program for more than the hold now and then.
constexpr auto kOpenFolderHold = std::chrono::seconds(10);
// The journal of held removals, in the host's staging directory.
constexpr std::string_view kHeldJournal = "vastgehouden-verwijderingen";
// The preferred I/O size a file reports: cp, cat and the like size their buffers by it. At 1 MiB a copy
// into the folder takes a quarter of the writes (and of the kernel's dirty-page accounting between them)
// it takes at 128 KiB.
constexpr blksize_t kIoSize = 1024 * 1024;
// Reads up to this size are answered from a copy, larger ones spliced from the content file.
constexpr std::size_t kCopiedRead = 64 * 1024;

// Capability bits (provider::Item::capabilities).
constexpr std::uint32_t kCapRead = 1, kCapWrite = 2, kCapReparent = 4, kCapRename = 8, kCapTrash = 16,
                        kCapDelete = 32;
bool may(const Node& n, std::uint32_t cap) { return n.capabilities == 0 || (n.capabilities & cap) != 0; }

bool is_trash(fuse_ino_t ino) { return ino >= kTrashIno; }

// The kernel's inode of a node: the node's number, and above it the file's content generation (how often
// its content was replaced under the node: changed elsewhere, or a file renamed over it here). The kernel
// keeps its own size (and pages) of an inode it holds: a program that has the file open keeps the old
// inode, reading the old content whole, and the next lookup makes a new inode of the new content.
constexpr int kNodeBits = 40;
constexpr fuse_ino_t kGenerationMask = (fuse_ino_t{1} << (62 - kNodeBits)) - 1;
fuse_ino_t ino_of(NodeId node, std::uint32_t generation) {
  return static_cast<fuse_ino_t>(node) | ((generation & kGenerationMask) << kNodeBits);
}
fuse_ino_t ino_of(const Node& n) { return ino_of(n.node, n.content_generation); }
NodeId node_of(fuse_ino_t ino) { return static_cast<NodeId>(ino & ((fuse_ino_t{1} << kNodeBits) - 1)); }

// An item's date as the kernel takes it, and back (dates before 1970 included).
timespec timespec_of(std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return {.tv_sec = static_cast<std::time_t>(secs.count()), .tv_nsec = static_cast<long>((since - secs).count())};
}
std::chrono::system_clock::time_point time_point_of(const timespec& ts) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

// One open file: its content file (reading), or the node's staging (writing, and reading while a writer is
// open).
struct Handle {
  NodeId node = 0;
  int fd = -1;  // the content file, when reading without a staging
  bool writer = false;
  bool pinned = false;
  std::shared_ptr<Staging> staging;
};

class Front::Impl {
 public:
  Impl(provider::Host& h, MountOptions o) : host(h), options(std::move(o)) {}

  provider::Host& host;
  MountOptions options;
  fuse_session* session = nullptr;
  InitWatch init_watch;  // the session's I/O (front/session_io.h)
  core::Worker loop;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const std::time_t started = std::time(nullptr);

  std::mutex mutex;
  // Guarded by mutex: the stagings of files open for writing, by node.
  std::map<NodeId, std::shared_ptr<Staging>> stagings;
  // Guarded by mutex: the trash as last listed, with inode numbers of its own.
  std::map<std::string, fuse_ino_t> trash_ino;
  std::map<fuse_ino_t, provider::Item> trash_items;
  fuse_ino_t next_trash = kTrashIno + 1;
  std::map<NodeId, std::chrono::steady_clock::time_point> listed;
  // Guarded by mutex: when a change in each folder was last refused and the host told of it.
  std::map<NodeId, std::chrono::steady_clock::time_point> refusals_told;
  // A change refused because `n` (the folder, or the file to be written) does not allow it: the extension
  // hears of it, once per folder every few seconds (a `cp -r` into a folder the account may only view is
  // one refusal, not a thousand); the caller replies `error`.
  int refused(const Node& n, int error) {
    if (!n.id) return error;
    const auto now = std::chrono::steady_clock::now();
    const NodeId folder = n.kind == ItemKind::Folder ? n.node : n.parent;
    {
      std::scoped_lock l(mutex);
      auto& told = refusals_told[folder];
      if (told != std::chrono::steady_clock::time_point{} && now - told < kRefusalQuiet) return error;
      told = now;
    }
    host.write_refused(*n.id);
    return error;
  }
  static constexpr std::chrono::seconds kRefusalQuiet{10};
  // Guarded by mutex: files renamed over another, which the host dropped, and the file that took their
  // content. Until the kernel looks the name up again its inode of the name is the dropped one's.
  std::map<NodeId, NodeId> went_into;
  NodeId standing_for(NodeId node) {
    std::scoped_lock l(mutex);
    for (int hops = 0; hops < 64; ++hops) {
      auto it = went_into.find(node);
      if (it == went_into.end()) break;
      node = it->second;
    }
    return node;
  }

  // The cache invalidations and folder listings, done on a thread of their own (never inside a request).
  std::mutex work_mutex;
  std::condition_variable work_wake;
  std::deque<std::function<void()>> work;  // Guarded by work_mutex.
  bool stopping = false;                   // Guarded by work_mutex.
  core::Worker worker;

  void later(std::function<void()> f) {
    std::scoped_lock l(work_mutex);
    work.push_back(std::move(f));
    work_wake.notify_one();
  }
  void work_loop() {
    std::unique_lock l(work_mutex);
    for (;;) {
      work_wake.wait(l, [&] { return stopping || !work.empty(); });
      if (work.empty()) return;
      auto f = std::move(work.front());
      work.pop_front();
      l.unlock();
      f();
      l.lock();
    }
  }

  // What the kernel must drop: a name in a folder, then (when set) an inode.
  struct Dropped {
    fuse_ino_t parent = 0;
    std::string name;
    std::optional<fuse_ino_t> inode;
  };
  // One closure for a whole batch (a listing's news can name thousands of entries), dropped in its order.
  void invalidate(std::vector<Dropped> batch) {
    if (batch.empty()) return;
    later([this, batch = std::move(batch)] {
      if (session == nullptr) return;
      for (const auto& d : batch) {
        if (!d.name.empty()) (void)fuse_lowlevel_notify_inval_entry(session, d.parent, d.name.c_str(), d.name.size());
        if (d.inode) (void)fuse_lowlevel_notify_inval_inode(session, *d.inode, 0, 0);
      }
    });
  }
  void invalidate_entry(fuse_ino_t parent, const std::string& name) {
    invalidate({Dropped{.parent = parent, .name = name}});
  }
  void invalidate_inode(fuse_ino_t ino) { invalidate({Dropped{.inode = ino}}); }

  // -- Nodes as the host last gave them to the front: what a creation or a commit of content returned (the
  // kernel asks for a file's attributes again after every close of a writer: it drops its block count at
  // each flush), and what a look at attributes read. A look at a node's attributes or rights (kind, size,
  // times, capabilities) then needs no call of the host; nothing else is taken from here. Dropped by every
  // batch of the host's news that names the node (all of it when a node went), and by the front's own other
  // edits of the node; a node got while news came, or while an edit of it went on, is not kept (the host
  // may have taken the edit after it).
  struct Writing {
    int count = 0;
    bool spoiled = false;  // another edit of the node overlapped
  };
  std::mutex known_mutex;           // Never held while calling anything.
  std::map<NodeId, Node> known;     // Guarded by known_mutex.
  std::map<NodeId, Writing> writes;  // Guarded by known_mutex: the node's writes going on now.
  std::uint64_t news = 0;           // Guarded by known_mutex: batches of the host's news so far.
  static constexpr std::size_t kKnown = 4096;

  // Before a call of the host that gives `node` (a commit, a read): what got() is then handed. A new node
  // (not handed out yet) needs no asking(): news_so_far() is enough.
  std::uint64_t asking(NodeId node) {
    std::scoped_lock l(known_mutex);
    if (writes[node].count++ > 0) writes[node].spoiled = true;
    return news;
  }
  std::uint64_t news_so_far() {
    std::scoped_lock l(known_mutex);
    return news;
  }
  // After the call: `n` is what the host gave (none: the call failed).
  void got(NodeId node, const Node* n, std::uint64_t before) {
    std::scoped_lock l(known_mutex);
    bool spoiled = news != before || n == nullptr;
    if (auto it = writes.find(node); it != writes.end()) {
      spoiled = spoiled || it->second.spoiled;
      if (--it->second.count == 0) writes.erase(it);
    }
    if (spoiled) {
      known.erase(node);
      return;
    }
    if (!known.contains(node) && known.size() >= kKnown) known.erase(known.begin());
    known.insert_or_assign(node, *n);
  }
  void forget(NodeId node) {
    std::scoped_lock l(known_mutex);
    known.erase(node);
    if (auto it = writes.find(node); it != writes.end()) it->second.spoiled = true;
  }
  void forget_all() {
    std::scoped_lock l(known_mutex);
    known.clear();
    for (auto& [node, w] : writes) w.spoiled = true;
  }
  void heard(const std::vector<provider::NodeEvent>& events) {
    std::scoped_lock l(known_mutex);
    ++news;
    for (const auto& e : events) {
      if (!e.node) {
        known.clear();  // a node went: which one the news does not say
        return;
      }
      known.erase(*e.node);
    }
  }
  std::optional<Node> known_node(NodeId node) {
    std::scoped_lock l(known_mutex);
    auto it = known.find(node);
    if (it == known.end()) return std::nullopt;
    return it->second;
  }

  // -- Attributes.
  struct stat stat_of(const Node& n) {
    std::shared_ptr<Staging> staged;
    {
      std::scoped_lock l(mutex);
      if (auto it = stagings.find(n.node); it != stagings.end()) staged = it->second;
    }
    return stat_of(n, staged);
  }
  // The same with the node's staging file (if it has one) looked up by the caller.
  struct stat stat_of(const Node& n, const std::shared_ptr<Staging>& staged) {
    struct stat st{};
    st.st_ino = static_cast<ino_t>(ino_of(n));
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_blksize = kIoSize;
    timespec when{.tv_sec = started, .tv_nsec = 0};
    std::uint64_t size = n.size;
    {
      struct stat cs{};
      if (staged && ::fstat(staged->fd, &cs) == 0) {
        size = static_cast<std::uint64_t>(cs.st_size);
        when = cs.st_mtim;
      } else if (n.content_modification_date) {
        when = timespec_of(*n.content_modification_date);
      } else if (n.content && ::stat(n.content->c_str(), &cs) == 0) {
        when = cs.st_mtim;
      }
    }
    const mode_t read = may(n, kCapRead) ? 0444 : 0;
    const mode_t write = may(n, kCapWrite) ? 0200 : 0;
    switch (n.kind) {
      case ItemKind::Folder:
        st.st_mode = S_IFDIR | read | write | (read != 0 ? 0111 : 0);
        st.st_nlink = 2;
        break;
      case ItemKind::Symlink:
        st.st_mode = S_IFLNK | 0777;
        st.st_nlink = 1;
        size = n.symlink_target ? n.symlink_target->size() : 0;
        break;
      case ItemKind::File:
        st.st_mode = S_IFREG | read | write;
        st.st_nlink = 1;
        break;
    }
    st.st_size = static_cast<off_t>(size);
    st.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    st.st_mtim = st.st_ctim = st.st_atim = when;
    return st;
  }
  struct stat trash_folder_stat() const {
    struct stat st{};
    st.st_ino = kTrashIno;
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mtime = st.st_ctime = st.st_atime = started;
    return st;
  }
  struct stat trash_item_stat(fuse_ino_t ino, const provider::Item& item) const {
    struct stat st{};
    st.st_ino = ino;
    st.st_mode = item.kind == ItemKind::Folder ? (S_IFDIR | 0555) : (S_IFREG | 0444);
    st.st_nlink = item.kind == ItemKind::Folder ? 2 : 1;
    st.st_size = static_cast<off_t>(item.size);
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mtime = st.st_ctime = st.st_atime = started;
    if (item.content_modification_date) st.st_mtim = st.st_ctim = st.st_atim = timespec_of(*item.content_modification_date);
    return st;
  }

  fuse_entry_param entry_of(const Node& n) {
    fuse_entry_param e{};
    e.ino = ino_of(n);
    e.attr = stat_of(n);
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = kCacheSeconds;
    return e;
  }

  // -- The trash: listed anew on every look; inode numbers stay for the life of the mount.
  std::expected<std::vector<std::pair<fuse_ino_t, provider::Item>>, provider::Error> trash_children(fuse_ino_t dir) {
    auto items = host.trash_items();
    if (!items) return std::unexpected(items.error());
    std::set<std::string> ids;
    for (const auto& item : *items) ids.insert(item.id);
    std::scoped_lock l(mutex);
    std::vector<std::pair<fuse_ino_t, provider::Item>> out;
    std::string parent_id;
    if (dir != kTrashIno) {
      auto it = trash_items.find(dir);
      if (it == trash_items.end()) return out;
      parent_id = it->second.id;
    }
    for (const auto& item : *items) {
      auto [it, fresh] = trash_ino.try_emplace(item.id, next_trash);
      if (fresh) ++next_trash;
      trash_items[it->second] = item;
      const bool top = item.parent == provider::kTrashContainer || !ids.contains(item.parent);
      if (dir == kTrashIno ? top : item.parent == parent_id) out.emplace_back(it->second, item);
    }
    return out;
  }
  std::optional<provider::Item> trash_item(fuse_ino_t ino) {
    std::scoped_lock l(mutex);
    auto it = trash_items.find(ino);
    if (it == trash_items.end()) return std::nullopt;
    return it->second;
  }

  // -- Content.
  std::expected<std::shared_ptr<Staging>, int> staging_for(const Node& n, bool truncate, fuse_req_t req) {
    {
      std::scoped_lock l(mutex);
      if (auto it = stagings.find(n.node); it != stagings.end()) {
        ++it->second->writers;
        if (truncate) {
          (void)::ftruncate(it->second->fd, 0);
          it->second->dirty = true;
        }
        return it->second;
      }
    }
    auto dir = host.staging_directory();
    if (!dir) return std::unexpected(errno_of(dir.error()));
    std::optional<std::filesystem::path> from;
    if (!truncate) {
      auto content = host.open_content(n.node, [req] { return req != nullptr && fuse_req_interrupted(req) != 0; });
      if (!content) return std::unexpected(errno_of(content.error()));
      from = *content;
    }
    auto staged = Staging::make(*dir, n.node, from);
    if (from) host.unpin(n.node);
    if (!staged) return std::unexpected(staged.error());
    (*staged)->dirty = truncate;
    (void)::clock_gettime(CLOCK_REALTIME, &(*staged)->opened);
    std::scoped_lock l(mutex);
    // Another open made one meanwhile: that one counts, this one goes.
    if (auto it = stagings.find(n.node); it != stagings.end()) {
      ++it->second->writers;
      return it->second;
    }
    (*staged)->writers = 1;
    stagings[n.node] = *staged;
    return *staged;
  }

  // The staging of a file just made (create_file_node): its own empty content file, written in place, so the
  // first content of a new file costs no file of its own and no rename. Nobody else has the new node yet.
  std::expected<std::shared_ptr<Staging>, int> staging_of_new(const Node& n, fuse_req_t req) {
    if (!n.content) return staging_for(n, true, req);
    auto staged = Staging::in_place_of(*n.content);
    if (!staged) return staged;
    (*staged)->dirty = true;
    (void)::clock_gettime(CLOCK_REALTIME, &(*staged)->opened);
    std::scoped_lock l(mutex);
    (*staged)->writers = 1;
    stagings[n.node] = *staged;
    return *staged;
  }

  // Commits the in-place staging of `node` if it has one that is not handed over yet.
  void hand_over_in_place(NodeId node) {
    std::shared_ptr<Staging> staged;
    {
      std::scoped_lock l(mutex);
      if (auto it = stagings.find(node); it != stagings.end() && it->second->in_place) staged = it->second;
    }
    if (staged) (void)commit(node, staged);
  }

  // Hands a staging with news to the host (at every flush, so a close returns with the content handed
  // over: a rename right after it moves the finished file). Once taken, the next write makes a new one.
  int commit(NodeId node, const std::shared_ptr<Staging>& staged) {
    {
      std::scoped_lock l(mutex);
      if (staged->taken || (!staged->dirty && !staged->fresh)) return 0;
      staged->taken = true;
      if (auto it = stagings.find(node); it != stagings.end() && it->second == staged) stagings.erase(it);
    }
    const auto before = asking(node);
    auto committed = host.commit_content(node, staged->path);
    got(node, committed ? &*committed : nullptr, before);
    if (!committed) {
      if (!staged->in_place) ::unlink(staged->path.c_str());
      return errno_of(committed.error());
    }
    timespec now{};
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    std::scoped_lock l(mutex);
    if (!written_spans.contains(node) && written_spans.size() >= kWrittenSpans) {
      written_spans.erase(written_spans.begin());
    }
    written_spans[node] = {staged->opened, now};
    return 0;
  }

  // Guarded by mutex: for files written here, from the open to the hand-over of their last content: the kernel
  // keeps a file's modification time itself (the write-back cache), sets it at each write, and sends it back
  // later (a rename, an unlink, its own write-back of the inode), a time of that span. At most kWrittenSpans
  // files are kept (a new one pushes out the lowest node, mostly the oldest file); a time the kernel sends for
  // another is taken as set, at the cost of one more commit.
  struct WrittenSpan {
    timespec from{};
    timespec until{};
  };
  std::map<NodeId, WrittenSpan> written_spans;
  static constexpr std::size_t kWrittenSpans = 4096;

  // Whether `at`, a modification time the kernel sends for `n` without anything else to set, is only the
  // kernel's own time of it coming back: the time shown for it, or one from the span in which it was last
  // written here. A time a program set (`touch -d`, `cp -p`, `utimensat`) is another; a `touch -m` of a file
  // in the very milliseconds it was written is taken for the kernel's, which differs from the time kept by
  // less than that.
  bool kernels_own_time(const Node& n, const timespec& at) {
    const auto shown = stat_of(n).st_mtim;
    if (shown.tv_sec == at.tv_sec && shown.tv_nsec == at.tv_nsec) return true;
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    // The kernel's clock for file times moves in ticks: its time of a write may lie a tick before the open
    // as read here.
    constexpr std::int64_t kTick = 10'000'000;
    std::scoped_lock l(mutex);
    auto it = written_spans.find(n.node);
    return it != written_spans.end() && ns(at) >= ns(it->second.from) - kTick && ns(at) <= ns(it->second.until) + kTick;
  }

  // The handle's staging, made anew (a copy of what was handed over) when the last one was taken. Writes
  // of one handle come in on several threads at once (the kernel splits a range into requests): the first
  // to lock installs its copy, the others move over to it.
  std::expected<std::shared_ptr<Staging>, int> writable(Handle& h) {
    std::unique_lock l(mutex);
    auto move_over = [&]() -> std::shared_ptr<Staging> {
      auto it = stagings.find(h.node);
      if (it == stagings.end()) return nullptr;
      if (h.staging != it->second) {
        --h.staging->writers;
        ++it->second->writers;
        h.staging = it->second;
      }
      return h.staging;
    };
    if (!h.staging->taken) return h.staging;
    if (auto there = move_over()) return there;
    // Held while copying: another request may replace the handle's staging meanwhile, and the last
    // reference closes the descriptor the copy reads from.
    const std::shared_ptr<Staging> taken = h.staging;
    l.unlock();
    std::expected<std::shared_ptr<Staging>, int> fresh = std::unexpected(EIO);
    if (auto dir = host.staging_directory()) {
      fresh = Staging::make(*dir, h.node, std::filesystem::path("/proc/self/fd") / std::to_string(taken->fd));
    } else {
      fresh = std::unexpected(errno_of(dir.error()));
    }
    l.lock();
    if (auto there = move_over()) return there;
    if (!fresh) return std::unexpected(fresh.error());
    if (h.staging != taken) {
      // Another request of this handle installed a copy that has been handed over since: ours, of the
      // older staging, misses its writes; copy that one instead.
      l.unlock();
      return writable(h);
    }
    --h.staging->writers;
    (*fresh)->opened = taken->opened;
    (*fresh)->writers = 1;
    stagings[h.node] = *fresh;
    h.staging = *fresh;
    return h.staging;
  }

  // A modification time set here (`touch -d`, `cp -p`, the kernel's own after a write; none: now): on the
  // content being written when there is some, so it goes with it; else the host keeps it for the item.
  // 0 or the errno.
  // `in_staging` says whether the time went to the content not handed over yet (the host's node is unchanged).
  int set_mtime(const Node& n, std::optional<timespec> when, bool& in_staging) {
    if (!may(n, kCapWrite)) return EPERM;
    timespec at{};
    if (when) {
      at = *when;
    } else {
      (void)::clock_gettime(CLOCK_REALTIME, &at);
    }
    std::shared_ptr<Staging> staged;
    {
      std::scoped_lock l(mutex);
      if (auto it = stagings.find(n.node); it != stagings.end()) staged = it->second;
    }
    if (staged && !staged->taken && (staged->dirty || staged->fresh)) {
      const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, at};
      if (::futimens(staged->fd, times) != 0) return errno;
      in_staging = true;
      return 0;
    }
    auto set = host.set_modification_date(n.node, time_point_of(at));
    forget(n.node);
    return set ? 0 : errno_of(set.error());
  }

  // Whether `node` has a staging with content not handed over yet (a time set now goes with that content).
  bool writing(NodeId node) {
    std::scoped_lock l(mutex);
    auto it = stagings.find(node);
    return it != stagings.end() && !it->second->taken && (it->second->dirty || it->second->fresh);
  }

  // The handle's staging as it is now (writable() may replace it from another request).
  std::shared_ptr<Staging> staging_of(const Handle& h) {
    std::scoped_lock l(mutex);
    return h.staging;
  }

  // A file that went (removed elsewhere, or replaced) while a program here has it open: what that program
  // reads through its handle, for as long as it keeps it open. None when the handle reads nothing.
  std::optional<struct stat> stat_of_open(fuse_ino_t ino, const Handle& h) {
    const auto staged = staging_of(h);
    const int fd = staged ? staged->fd : h.fd;
    struct stat cs{};
    if (fd < 0 || ::fstat(fd, &cs) != 0) return std::nullopt;
    struct stat st{};
    st.st_ino = ino;
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_blksize = kIoSize;
    st.st_mode = S_IFREG | 0444 | (h.writer ? 0200 : 0);
    st.st_nlink = 1;
    st.st_size = cs.st_size;
    st.st_blocks = static_cast<blkcnt_t>((cs.st_size + 511) / 512);
    st.st_mtim = st.st_ctim = st.st_atim = cs.st_mtim;
    return st;
  }

  // The last writer's release hands over what the flushes did not.
  int release_writer(const std::shared_ptr<Staging>& staged, NodeId node) {
    {
      std::scoped_lock l(mutex);
      if (--staged->writers > 0) return 0;
      if (auto it = stagings.find(node); it != stagings.end() && it->second == staged) stagings.erase(it);
    }
    return commit(node, staged);
  }

  void schedule_listing(const Node& folder) {
    if (!folder.id) return;
    {
      std::scoped_lock l(mutex);
      const auto now = std::chrono::steady_clock::now();
      auto& last = listed[folder.node];
      if (last.time_since_epoch().count() != 0 && now - last < kListingPause) return;
      last = now;
    }
    const NodeId id = folder.node;
    later([this, id] { (void)host.enumerate_folder(id); });
  }

  // -- Removals held back. Programs remove a tree entry by entry, the folder last (`rm -r`, a file
  // manager's delete); the extension must see one removal of the folder, as when a folder is deleted with
  // one call: a member's removal of a shared folder leaves the owner's files in it, and a folder brought
  // back from the trash comes back with everything that went with it. So a removal is answered at once and
  // its entry hidden here (lookups, listings, the emptiness of its folder), and it is carried out only once
  // no removal came at or below its folder for the hold (or after the longest hold). A folder removed in the
  // meantime takes the removals held inside it along: they are dropped and go with the folder's. A new entry
  // under a held name, and the stop, carry the held removal out first.
  struct HeldRemoval {
    NodeId parent = 0;
    std::string name;
    std::chrono::steady_clock::time_point since;
    bool carrying = false;  // being carried out; still hidden until that ended
    // The extension could not take it yet (try again later, unreachable): tried again from then on.
    std::optional<std::chrono::steady_clock::time_point> retry_at;
  };
  std::map<NodeId, HeldRemoval> held;                                   // Guarded by mutex.
  std::map<NodeId, std::chrono::steady_clock::time_point> removed_below;  // Guarded by mutex.
  std::map<NodeId, NodeId> folder_parent;  // Guarded by mutex: the folders above removals, while some are held.
  std::map<NodeId, int> open_folders;      // Guarded by mutex: folders a program has open (opendir), how often.
  std::condition_variable held_wake;                                    // With mutex.
  bool holding_stopped = false;                                         // Guarded by mutex.
  core::Worker holder;
  // The held removals are also noted in a journal beside the staging (kHeldJournal: one node number a line,
  // appended as each is held, emptied once nothing is held), so that a process killed within the hold carries
  // them out at its next mount: a removal a program saw succeed is not lost. -1: no journal (it could not be
  // opened); the holds then live in memory only.
  int held_journal = -1;  // Guarded by mutex.

  void journal_hold_locked(NodeId node) {
    if (held_journal < 0) return;
    const auto line = std::to_string(node) + "\n";
    (void)!::write(held_journal, line.data(), line.size());
  }
  void journal_settled_locked() {
    if (held_journal >= 0 && held.empty()) (void)!::ftruncate(held_journal, 0);
  }

  bool nothing_held() {
    std::scoped_lock l(mutex);
    return held.empty();
  }
  bool is_held(NodeId node) {
    std::scoped_lock l(mutex);
    return held.contains(node);
  }

  // Holds the removal of `node` (in `parent`, under `name`); a folder's held entries go with it.
  void hold_removal(const Node& node) {
    const auto now = std::chrono::steady_clock::now();
    // The folders above, whose removal may follow: each saw a removal now.
    std::vector<NodeId> above{node.parent};
    for (NodeId at = node.parent; at != provider::kRootNode && above.size() < 4096;) {
      std::optional<NodeId> up;
      {
        std::scoped_lock l(mutex);
        if (auto it = folder_parent.find(at); it != folder_parent.end()) up = it->second;
      }
      if (!up) {
        auto n = host.node(at);
        if (!n) break;
        up = n->parent;
        std::scoped_lock l(mutex);
        folder_parent[at] = *up;
      }
      at = *up;
      above.push_back(at);
    }
    std::scoped_lock l(mutex);
    if (node.kind == ItemKind::Folder) {
      std::erase_if(held, [&](const auto& h) { return h.second.parent == node.node && !h.second.carrying; });
      removed_below.erase(node.node);
    }
    held[node.node] = {.parent = node.parent, .name = node.name, .since = now};
    journal_hold_locked(node.node);
    if (held.size() == 1) folder_parent.clear();  // a new run of removals: folders may have moved since
    for (const NodeId a : above) removed_below[a] = now;
    held_wake.notify_all();
  }

  // The held removals due now, marked as being carried out.
  std::vector<NodeId> due_removals(std::chrono::steady_clock::time_point now, bool all) {
    std::vector<NodeId> due;
    std::erase_if(removed_below, [&](const auto& r) { return now - r.second > kLongestHold; });
    for (auto& [node, h] : held) {
      if (h.carrying) continue;
      if (h.retry_at) {
        if (all || *h.retry_at <= now) {
          h.carrying = true;
          due.push_back(node);
        }
        continue;
      }
      auto quiet = removed_below.find(h.parent);
      const auto since_last = quiet == removed_below.end() ? kLongestHold : now - quiet->second;
      const bool open = open_folders.contains(h.parent);
      const bool settled = since_last >= options.removal_hold && (!open || since_last >= kOpenFolderHold);
      if (all || settled || now - h.since >= kLongestHold) {
        h.carrying = true;
        due.push_back(node);
      }
    }
    return due;
  }

  void carry_out(NodeId node);

  // Carries out the held removal of the entry under `name` in `parent`, if one is held, before a new entry
  // takes that name.
  void carry_out_named(NodeId parent, std::string_view name) {
    std::optional<NodeId> found;
    {
      std::scoped_lock l(mutex);
      for (auto& [node, h] : held) {
        if (h.parent != parent || h.name != name || h.carrying) continue;
        h.carrying = true;
        found = node;
        break;
      }
    }
    if (found) carry_out(*found);
  }

  void hold_loop() {
    std::unique_lock l(mutex);
    while (!holding_stopped) {
      held_wake.wait_for(l, options.removal_hold / 4 + std::chrono::milliseconds(10));
      if (holding_stopped) break;
      auto due = due_removals(std::chrono::steady_clock::now(), false);
      if (due.empty()) continue;
      l.unlock();
      for (const NodeId node : due) carry_out(node);
      l.lock();
    }
  }

  // Stops holding and carries out what is still held (the host still serves).
  void stop_holding() {
    std::vector<NodeId> due;
    {
      std::scoped_lock l(mutex);
      holding_stopped = true;
      held_wake.notify_all();
    }
    if (holder.joinable()) holder.join();
    {
      std::scoped_lock l(mutex);
      due = due_removals(std::chrono::steady_clock::now(), true);
    }
    for (const NodeId node : due) carry_out(node);
  }
};

namespace {

Front::Impl& impl_of(fuse_req_t req) { return *static_cast<Front::Impl*>(fuse_req_userdata(req)); }

// A name from the kernel, checked before it reaches the host: 0 or the errno.
int check_name(const char* name) {
  const std::string_view n(name);
  if (n.size() > 255) return ENAMETOOLONG;
  if (!core::utf8::is_valid(n)) return EILSEQ;
  return 0;
}

void reply_error(fuse_req_t req, const provider::Error& e) { fuse_reply_err(req, errno_of(e)); }

std::expected<Node, int> node_or_errno(Front::Impl& f, fuse_ino_t ino) {
  auto n = f.host.node(f.standing_for(node_of(ino)));
  if (!n) return std::unexpected(errno_of(n.error()));
  return *n;
}

// The same for what needs only the node's attributes and rights (Impl::known).
std::expected<Node, int> attributes_or_errno(Front::Impl& f, fuse_ino_t ino) {
  const NodeId node = f.standing_for(node_of(ino));
  if (auto n = f.known_node(node)) return *n;
  const auto before = f.asking(node);
  auto n = f.host.node(node);
  f.got(node, n ? &*n : nullptr, before);
  if (!n) return std::unexpected(errno_of(n.error()));
  return *n;
}

void op_init(void* userdata, fuse_conn_info* conn) {
  (void)userdata;
  if ((conn->capable & FUSE_CAP_SPLICE_READ) != 0) conn->want |= FUSE_CAP_SPLICE_READ;
  if ((conn->capable & FUSE_CAP_SPLICE_WRITE) != 0) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if ((conn->capable & FUSE_CAP_SPLICE_MOVE) != 0) conn->want |= FUSE_CAP_SPLICE_MOVE;
  // The kernel gathers writes in its page cache and hands them over in large pieces; a close waits until
  // they are here, so the last release sees the whole content.
  if ((conn->capable & FUSE_CAP_WRITEBACK_CACHE) != 0) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  // Cached pages are dropped by the host's listener, entry by entry; the kernel's own check of a changed
  // modification time would drop them at every look at the attributes.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  // Every listing carries the entries' attributes (not only when the kernel guesses they will be asked for).
  if ((conn->capable & FUSE_CAP_READDIRPLUS) != 0) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  }
  // The largest write whose request (with libfuse's 4 KiB for headers) fits a pipe of 1 MiB, the most an
  // unprivileged process may give a pipe by default: larger, and libfuse can never splice a write in.
  conn->max_write = 1024 * 1024 - 4096;
  conn->max_readahead = 1024 * 1024;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto& f = impl_of(req);
  if (int e = check_name(name)) return (void)fuse_reply_err(req, e);
  if (is_trash(parent)) {
    auto kids = f.trash_children(parent);
    if (!kids) return reply_error(req, kids.error());
    for (const auto& [ino, item] : *kids) {
      if (item.name != name) continue;
      fuse_entry_param e{};
      e.ino = ino;
      e.attr = f.trash_item_stat(ino, item);
      return (void)fuse_reply_entry(req, &e);
    }
    return (void)fuse_reply_err(req, ENOENT);
  }
  if (parent == FUSE_ROOT_ID && name == kTrashFolder) {
    fuse_entry_param e{};
    e.ino = kTrashIno;
    e.attr = f.trash_folder_stat();
    return (void)fuse_reply_entry(req, &e);
  }
  auto n = f.host.lookup(node_of(parent), name);
  if (!n) return reply_error(req, n.error());
  if (!*n || f.is_held((*n)->node)) {
    fuse_entry_param e{};
    e.ino = 0;  // a negative entry
    e.entry_timeout = kMissingSeconds;
    return (void)fuse_reply_entry(req, &e);
  }
  auto e = f.entry_of(**n);
  fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& f = impl_of(req);
  if (ino == kTrashIno) {
    auto st = f.trash_folder_stat();
    return (void)fuse_reply_attr(req, &st, 0);
  }
  if (is_trash(ino)) {
    auto item = f.trash_item(ino);
    if (!item) return (void)fuse_reply_err(req, ENOENT);
    auto st = f.trash_item_stat(ino, *item);
    return (void)fuse_reply_attr(req, &st, 0);
  }
  auto n = attributes_or_errno(f, ino);
  if (!n && n.error() == ENOENT && fi != nullptr) {
    // Asked through an open file (the kernel does before a read past what it knows of the size).
    if (auto st = f.stat_of_open(ino, *reinterpret_cast<Handle*>(fi->fh))) {
      return (void)fuse_reply_attr(req, &*st, kCacheSeconds);
    }
  }
  if (!n) return (void)fuse_reply_err(req, n.error());
  auto st = f.stat_of(*n);
  st.st_ino = static_cast<ino_t>(ino);  // an older inode of a file keeps its number
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  auto& f = impl_of(req);
  if (is_trash(ino)) return (void)fuse_reply_err(req, EPERM);
  auto n = attributes_or_errno(f, ino);
  if (!n) return (void)fuse_reply_err(req, n.error());
  // Removed here (held): the kernel's own times of the unlinked inode change nothing.
  if (f.is_held(n->node)) return (void)fuse_reply_err(req, ENOENT);
  if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
    if (n->kind != ItemKind::File) return (void)fuse_reply_err(req, EISDIR);
    if (!may(*n, kCapWrite)) return (void)fuse_reply_err(req, f.refused(*n, EACCES));
    auto* h = fi != nullptr ? reinterpret_cast<Handle*>(fi->fh) : nullptr;
    if (h != nullptr && h->writer) {
      auto staged = f.writable(*h);
      if (!staged) return (void)fuse_reply_err(req, staged.error());
      if (int e = room_for((*staged)->fd, attr->st_size)) return (void)fuse_reply_err(req, e);
      if (::ftruncate((*staged)->fd, attr->st_size) != 0) return (void)fuse_reply_err(req, errno);
      (*staged)->dirty = true;
    } else {
      // Without an open writer: a staging of its own, committed at once.
      auto staged = f.staging_for(*n, attr->st_size == 0, req);
      if (!staged) return (void)fuse_reply_err(req, staged.error());
      if (int e = room_for((*staged)->fd, attr->st_size)) {
        (void)f.release_writer(*staged, n->node);
        return (void)fuse_reply_err(req, e);
      }
      if (::ftruncate((*staged)->fd, attr->st_size) != 0) {
        const int e = errno;
        (void)f.release_writer(*staged, n->node);
        return (void)fuse_reply_err(req, e);
      }
      (*staged)->dirty = true;
      if (int e = f.release_writer(*staged, n->node)) return (void)fuse_reply_err(req, e);
    }
    auto again = attributes_or_errno(f, ino);
    if (again) n = *again;
  }
  // The kernel's own time of the file coming back (it sends it at a rename, with nothing else): no change.
  const bool only_mtime = (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_ATIME |
                                     FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_SIZE)) == FUSE_SET_ATTR_MTIME;
  if (only_mtime && n->kind == ItemKind::File && !f.writing(n->node) && f.kernels_own_time(*n, attr->st_mtim)) {
    to_set &= ~FUSE_SET_ATTR_MTIME;
  }
  if ((to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) != 0) {
    const bool now = (to_set & FUSE_SET_ATTR_MTIME_NOW) != 0;
    bool in_staging = false;
    if (int e = f.set_mtime(*n, now ? std::nullopt : std::optional<timespec>(attr->st_mtim), in_staging)) {
      return (void)fuse_reply_err(req, e);
    }
    // A time set on the staging (as the kernel's own at every close of a writer) shows through it below.
    if (!in_staging) {
      auto again = node_or_errno(f, ino);
      if (again) n = *again;
    }
  }
  // Modes, owners and access times are the host's to say: accepted and left as they are.
  auto st = f.stat_of(*n);
  st.st_ino = static_cast<ino_t>(ino);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  auto& f = impl_of(req);
  if (is_trash(ino)) return (void)fuse_reply_err(req, EINVAL);
  auto n = node_or_errno(f, ino);
  if (!n) return (void)fuse_reply_err(req, n.error());
  if (n->kind != ItemKind::Symlink || !n->symlink_target) return (void)fuse_reply_err(req, EINVAL);
  fuse_reply_readlink(req, n->symlink_target->c_str());
}

// The checks of a new entry in `parent`: 0 or the errno.
int check_new_entry(Front::Impl& f, fuse_ino_t parent, const char* name) {
  if (int e = check_name(name)) return e;
  if (is_trash(parent)) return EPERM;
  if (parent == FUSE_ROOT_ID && name == kTrashFolder) return EEXIST;
  auto folder = attributes_or_errno(f, parent);
  if (!folder) return folder.error();
  if (folder->kind != ItemKind::Folder) return ENOTDIR;
  if (!may(*folder, kCapWrite)) return f.refused(*folder, EACCES);
  f.carry_out_named(folder->node, name);
  return 0;
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  auto& f = impl_of(req);
  if (int e = check_new_entry(f, parent, name)) return (void)fuse_reply_err(req, e);
  auto n = f.host.create_folder_node(node_of(parent), name);
  if (!n) return reply_error(req, n.error());
  auto e = f.entry_of(*n);
  fuse_reply_entry(req, &e);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  auto& f = impl_of(req);
  if (!S_ISREG(mode)) return (void)fuse_reply_err(req, EPERM);
  if (int e = check_new_entry(f, parent, name)) return (void)fuse_reply_err(req, e);
  auto n = f.host.create_file_node(node_of(parent), name);
  if (!n) return reply_error(req, n.error());
  auto staged = f.staging_of_new(*n, req);
  if (!staged) {
    (void)f.host.remove_node(n->node);  // never handed over: it just leaves
    return (void)fuse_reply_err(req, staged.error());
  }
  (*staged)->fresh = true;
  if (int e = f.release_writer(*staged, n->node)) return (void)fuse_reply_err(req, e);
  auto e = f.entry_of(*n);
  fuse_reply_entry(req, &e);
}

void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

// `rm`, `rmdir` and a move into the trash folder: into the extension's trash where the item may go there (it
// shows in the trash folder and can come back), a deletion where it may only be deleted.
std::expected<void, provider::Error> discard(Front::Impl& f, const Node& node) {
  auto done = may(node, kCapTrash) ? f.host.trash_node(node.node) : f.host.remove_node(node.node);
  // A folder takes what is below it along.
  if (node.kind == ItemKind::Folder) {
    f.forget_all();
  } else {
    f.forget(node.node);
  }
  return done;
}

}  // namespace

// A held removal carried out: the entry goes into the trash (or is deleted) with what is below it. When that
// fails (refused, the extension unreachable), the entry shows again.
void Front::Impl::carry_out(NodeId node) {
  std::optional<provider::Error> failed;
  if (auto n = host.node(node)) {
    if (auto done = discard(*this, *n); !done) failed = done.error();
  }
  // Not taken for now: still removed for the programs, tried again after the hold (and, after a stop, at the
  // next mount through the journal). A refusal shows the entry again.
  const bool later = failed && (provider::retry_later(*failed) ||
                                (failed->domain == provider::kProviderDomain &&
                                 (failed->code == provider::code::kServerUnreachable ||
                                  failed->code == provider::code::kNotAuthenticated)));
  HeldRemoval was;
  {
    std::scoped_lock l(mutex);
    auto it = held.find(node);
    if (it == held.end()) return;
    if (later) {
      it->second.carrying = false;
      it->second.retry_at = std::chrono::steady_clock::now() + options.removal_hold;
      return;
    }
    was = it->second;
    held.erase(it);
    journal_settled_locked();
  }
  invalidate_entry(static_cast<fuse_ino_t>(was.parent), was.name);
}

namespace {

// Opens the journal of held removals and holds again what an earlier process held and did not get to carry
// out: each noted entry that is still here, unless a folder above it is noted too (that folder takes it
// along). They are carried out as soon as the extension takes them.
void resume_held_removals(Front::Impl& f) {
  auto dir = f.host.staging_directory();
  if (!dir) return;
  const auto file = *dir / std::string(kHeldJournal);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > (std::size_t{64} << 20)) break;  // no run of holds is that long: the rest is not read
  }
  std::set<NodeId> noted;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    NodeId node = 0;
    const auto parsed = std::from_chars(text.data() + at, text.data() + end, node);
    if (parsed.ec == std::errc() && parsed.ptr == text.data() + end && node > provider::kRootNode) noted.insert(node);
    at = end + 1;
  }
  std::vector<Node> resumed;
  for (const NodeId node : noted) {
    auto n = f.host.node(node);
    if (!n) continue;
    bool taken_along = false;
    for (NodeId up = n->parent; up != provider::kRootNode && !taken_along;) {
      if (noted.contains(up)) taken_along = true;
      auto above = f.host.node(up);
      if (!above) break;
      up = above->parent;
    }
    if (!taken_along) resumed.push_back(*n);
  }
  (void)!::ftruncate(fd, 0);
  std::scoped_lock l(f.mutex);
  f.held_journal = fd;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& n : resumed) {
    f.held[n.node] = {.parent = n.parent, .name = n.name, .since = now, .retry_at = now};
    f.journal_hold_locked(n.node);
  }
}

}  // namespace

namespace {

void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
  auto& f = impl_of(req);
  if (int e = check_name(name)) return (void)fuse_reply_err(req, e);
  if (is_trash(parent)) {
    auto kids = f.trash_children(parent);
    if (!kids) return reply_error(req, kids.error());
    for (const auto& [ino, item] : *kids) {
      if (item.name != name) continue;
      if (folder != (item.kind == ItemKind::Folder)) return (void)fuse_reply_err(req, folder ? ENOTDIR : EISDIR);
      auto removed = f.host.remove_trashed(item);
      if (!removed) return reply_error(req, removed.error());
      return (void)fuse_reply_err(req, 0);
    }
    return (void)fuse_reply_err(req, ENOENT);
  }
  if (parent == FUSE_ROOT_ID && name == kTrashFolder) return (void)fuse_reply_err(req, EPERM);
  auto n = f.host.lookup(node_of(parent), name);
  if (!n) return reply_error(req, n.error());
  if (!*n || f.is_held((*n)->node)) return (void)fuse_reply_err(req, ENOENT);
  const Node& node = **n;
  if (folder && node.kind != ItemKind::Folder) return (void)fuse_reply_err(req, ENOTDIR);
  if (!folder && node.kind == ItemKind::Folder) return (void)fuse_reply_err(req, EISDIR);
  if (!may(node, kCapDelete) && !may(node, kCapTrash)) return (void)fuse_reply_err(req, f.refused(node, EPERM));
  if (folder) {
    // Empty as the program sees it: what it removed in there is held, and goes with the folder.
    auto kids = f.host.children(node.node);
    if (!kids) return reply_error(req, kids.error());
    if (std::ranges::any_of(*kids, [&](const Node& k) { return !f.is_held(k.node); })) {
      return (void)fuse_reply_err(req, ENOTEMPTY);
    }
  }
  f.hold_removal(node);
  fuse_reply_err(req, 0);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, false); }
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, true); }

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
  auto& f = impl_of(req);
  if (int e = check_name(name)) return (void)fuse_reply_err(req, e);
  if (int e = check_name(newname)) return (void)fuse_reply_err(req, e);
  if ((flags & RENAME_EXCHANGE) != 0) return (void)fuse_reply_err(req, EINVAL);
  if (newparent == FUSE_ROOT_ID && newname == kTrashFolder) return (void)fuse_reply_err(req, EEXIST);
  if (parent == FUSE_ROOT_ID && name == kTrashFolder) return (void)fuse_reply_err(req, EPERM);
  if (is_trash(parent)) {
    // Out of the trash: a restore, into the folder and under the name given.
    if (is_trash(newparent)) return (void)fuse_reply_err(req, EPERM);
    auto kids = f.trash_children(parent);
    if (!kids) return reply_error(req, kids.error());
    for (const auto& [ino, item] : *kids) {
      if (item.name != name) continue;
      if (int e = check_new_entry(f, newparent, newname)) return (void)fuse_reply_err(req, e);
      auto restored = f.host.restore_trashed(item, node_of(newparent), newname);
      if (!restored) return reply_error(req, restored.error());
      return (void)fuse_reply_err(req, 0);
    }
    return (void)fuse_reply_err(req, ENOENT);
  }
  // The usual rename (no removal held, nothing under the new name, every right given) in one call of the
  // host; anything else the long way below, which answers it. While nothing is held no removal can become
  // held of the entry or the name: the kernel renames and removes in a folder one at a time.
  if (!is_trash(newparent) && f.nothing_held()) {
    const bool same_parent = newparent == parent;
    const bool same_name = std::string_view(newname) == name;
    auto renamed = f.host.rename_entry(
        node_of(parent), name, node_of(newparent), newname,
        [&](const Node& moved, const Node& folder, const Node* there) {
          if (there != nullptr && there->node != moved.node) return false;
          if (!same_name && !may(moved, kCapRename)) return false;
          return same_parent || (may(moved, kCapReparent) && folder.kind == ItemKind::Folder &&
                                 may(folder, kCapWrite));
        });
    if (!renamed) return reply_error(req, renamed.error());
    if (*renamed) return (void)fuse_reply_err(req, 0);
  }
  auto n = f.host.lookup(node_of(parent), name);
  if (!n) return reply_error(req, n.error());
  if (!*n || f.is_held((*n)->node)) return (void)fuse_reply_err(req, ENOENT);
  const Node moved = **n;
  if (is_trash(newparent)) {
    // Into the trash, as `rm` does.
    if (!may(moved, kCapTrash) && !may(moved, kCapDelete)) return (void)fuse_reply_err(req, EPERM);
    auto removed = discard(f, moved);
    if (!removed) return reply_error(req, removed.error());
    return (void)fuse_reply_err(req, 0);
  }
  if (newparent != parent && !may(moved, kCapReparent)) return (void)fuse_reply_err(req, f.refused(moved, EPERM));
  if (std::string_view(newname) != name && !may(moved, kCapRename)) {
    return (void)fuse_reply_err(req, f.refused(moved, EPERM));
  }
  if (newparent != parent) {
    auto folder = node_or_errno(f, newparent);
    if (!folder) return (void)fuse_reply_err(req, folder.error());
    if (folder->kind != ItemKind::Folder) return (void)fuse_reply_err(req, ENOTDIR);
    if (!may(*folder, kCapWrite)) return (void)fuse_reply_err(req, f.refused(*folder, EACCES));
  }
  f.carry_out_named(node_of(newparent), newname);
  auto there = f.host.lookup(node_of(newparent), newname);
  if (!there) return reply_error(req, there.error());
  std::optional<Node> replaced;
  if (*there && (*there)->node != moved.node) {
    if ((flags & RENAME_NOREPLACE) != 0) return (void)fuse_reply_err(req, EEXIST);
    const Node& t = **there;
    if (t.kind == ItemKind::Folder && moved.kind != ItemKind::Folder) return (void)fuse_reply_err(req, EISDIR);
    if (t.kind != ItemKind::Folder && moved.kind == ItemKind::Folder) return (void)fuse_reply_err(req, ENOTDIR);
    if (t.kind == ItemKind::Folder) {
      auto kids = f.host.children(t.node);
      if (!kids) return reply_error(req, kids.error());
      if (!kids->empty()) return (void)fuse_reply_err(req, ENOTEMPTY);
    } else if (!may(t, kCapWrite)) {
      return (void)fuse_reply_err(req, f.refused(t, EACCES));
    }
    replaced = t;
  }
  // A new file still written in place, renamed over another: the file there takes its content file, so what
  // it holds so far is handed over first, and later writes of the program go to a copy, not into the content
  // of the file it replaced.
  if (replaced && moved.kind == ItemKind::File) f.hand_over_in_place(moved.node);
  auto renamed = f.host.rename_node(moved.node, node_of(newparent), newname);
  f.forget(moved.node);
  if (replaced) f.forget(replaced->node);
  if (!renamed) return reply_error(req, renamed.error());
  // The file there took new content under its node (the host made it a new inode): what the kernel keeps of
  // the old is stale.
  if (replaced) {
    if (moved.kind == ItemKind::File) {
      std::scoped_lock l(f.mutex);
      f.went_into[moved.node] = replaced->node;
    }
    f.invalidate_inode(ino_of(*replaced));
  }
  fuse_reply_err(req, 0);
}

// Why a reader may not open `n` through the kernel's inode `ino`: 0 when it may.
int reader_refusal(const Node& n, fuse_ino_t ino) {
  if (n.kind != ItemKind::File) return EISDIR;
  // An older inode of a file whose content was replaced since (a name the kernel had cached): opening it
  // would read the new content at the old inode's size; the kernel looks the name up again.
  if (ino != ino_of(n)) return ESTALE;
  if (!may(n, kCapRead)) return EACCES;
  return 0;
}

// Hands the open file to the kernel; an opener that went away (interrupted) never releases it.
void reply_open(Front::Impl& f, fuse_req_t req, fuse_file_info* fi, std::unique_ptr<Handle> handle) {
  fi->fh = reinterpret_cast<std::uint64_t>(handle.get());
  if (fuse_reply_open(req, fi) != 0) {
    if (handle->writer) (void)f.release_writer(handle->staging, handle->node);
    if (handle->fd >= 0) ::close(handle->fd);
    if (handle->pinned) f.host.unpin(handle->node);
    return;
  }
  (void)handle.release();
}

// A reader reads the staging while a writer has the file open, else the content file, fetched first when it is
// not here. The node is checked in the host's hold that pins it: a first read of a file costs one hold before
// its fetch, not one for the node and one for the pin.
void open_reader(Front::Impl& f, fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto handle = std::make_unique<Handle>();
  handle->node = f.standing_for(node_of(ino));
  {
    std::scoped_lock l(f.mutex);
    if (auto it = f.stagings.find(handle->node); it != f.stagings.end()) handle->staging = it->second;
  }
  if (handle->staging) {
    auto n = node_or_errno(f, ino);
    if (!n) return (void)fuse_reply_err(req, n.error());
    if (int e = reader_refusal(*n, ino)) return (void)fuse_reply_err(req, e);
    return reply_open(f, req, fi, std::move(handle));
  }
  // The open waits for the fetch; an interrupt (Ctrl-C) cancels it.
  int refusal = 0;
  auto content = f.host.open_content(
      handle->node, [req] { return fuse_req_interrupted(req) != 0; },
      [&](const Node& n) { return (refusal = reader_refusal(n, ino)) == 0; });
  if (refusal != 0) return (void)fuse_reply_err(req, refusal);
  if (!content) return reply_error(req, content.error());
  handle->pinned = true;
  handle->fd = ::open(content->c_str(), O_RDONLY | O_CLOEXEC);
  if (handle->fd < 0) {
    const int e = errno;
    f.host.unpin(handle->node);
    return (void)fuse_reply_err(req, e);
  }
  // Content files never change in place: the kernel may keep what it read (a change drops it).
  fi->keep_cache = 1;
  reply_open(f, req, fi, std::move(handle));
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& f = impl_of(req);
  if (is_trash(ino)) return (void)fuse_reply_err(req, ino == kTrashIno ? EISDIR : EACCES);
  if ((fi->flags & O_ACCMODE) == O_RDONLY) return open_reader(f, req, ino, fi);
  auto n = node_or_errno(f, ino);
  if (!n) return (void)fuse_reply_err(req, n.error());
  if (n->kind != ItemKind::File) return (void)fuse_reply_err(req, EISDIR);
  if (ino != ino_of(*n)) return (void)fuse_reply_err(req, ESTALE);
  if (!may(*n, kCapWrite)) return (void)fuse_reply_err(req, f.refused(*n, EACCES));
  auto handle = std::make_unique<Handle>();
  handle->node = n->node;
  auto staged = f.staging_for(*n, (fi->flags & O_TRUNC) != 0, req);
  if (!staged) return (void)fuse_reply_err(req, staged.error());
  handle->writer = true;
  handle->staging = *staged;
  // Writes go to the staging file; what the kernel keeps of the old content is stale then.
  fi->direct_io = 0;
  fi->keep_cache = 0;
  reply_open(f, req, fi, std::move(handle));
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  auto& f = impl_of(req);
  if (int e = check_new_entry(f, parent, name)) return (void)fuse_reply_err(req, e);
  const auto before = f.news_so_far();
  auto n = f.host.create_file_node(node_of(parent), name);
  if (!n) return reply_error(req, n.error());
  auto staged = f.staging_of_new(*n, req);
  if (!staged) {
    (void)f.host.remove_node(n->node);  // never handed over: it just leaves
    return (void)fuse_reply_err(req, staged.error());
  }
  (*staged)->fresh = true;
  f.got(n->node, &*n, before);
  auto handle = std::make_unique<Handle>();
  handle->node = n->node;
  handle->writer = true;
  handle->staging = *staged;
  fi->fh = reinterpret_cast<std::uint64_t>(handle.get());
  auto e = f.entry_of(*n);
  if (fuse_reply_create(req, &e, fi) != 0) {
    (void)f.release_writer(handle->staging, handle->node);
    return;
  }
  (void)handle.release();
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  const auto staged = impl_of(req).staging_of(*h);  // kept alive while the reply reads from it
  const int fd = staged ? staged->fd : h->fd;
  // A small read is copied: splicing it costs a pipe and two more calls, more than copying a few pages.
  if (size <= kCopiedRead) {
    thread_local std::vector<char> buffer(kCopiedRead);
    ssize_t got = 0;
    while ((got = ::pread(fd, buffer.data(), size, off)) < 0 && errno == EINTR) {
    }
    if (got < 0) return (void)fuse_reply_err(req, errno);
    return (void)fuse_reply_buf(req, buffer.data(), static_cast<size_t>(got));
  }
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = fd;
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void op_write_buf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  if (!h->writer) return (void)fuse_reply_err(req, EBADF);
  auto staged = impl_of(req).writable(*h);
  if (!staged) return (void)fuse_reply_err(req, staged.error());
  if (int e = room_for_write((*staged)->fd, off, fuse_buf_size(in))) return (void)fuse_reply_err(req, e);
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = (*staged)->fd;
  out.buf[0].pos = off;
  const ssize_t written = fuse_buf_copy(&out, in, FUSE_BUF_SPLICE_NONBLOCK);
  if (written < 0) return (void)fuse_reply_err(req, static_cast<int>(-written));
  (*staged)->dirty = true;
  fuse_reply_write(req, static_cast<size_t>(written));
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  const auto staged = impl_of(req).staging_of(*h);
  if (!h->writer || !staged) return (void)fuse_reply_err(req, 0);
  fuse_reply_err(req, impl_of(req).commit(h->node, staged));
}

void op_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  const auto staged = impl_of(req).staging_of(*h);
  const int fd = staged ? staged->fd : h->fd;
  const int rc = datasync != 0 ? ::fdatasync(fd) : ::fsync(fd);
  if (rc != 0) return (void)fuse_reply_err(req, errno);
  // What the host has committed of it (and of everything before) goes on the disk as well.
  auto durable = impl_of(req).host.make_durable();
  fuse_reply_err(req, durable ? 0 : errno_of(durable.error()));
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto& f = impl_of(req);
  std::unique_ptr<Handle> h(reinterpret_cast<Handle*>(fi->fh));
  int e = 0;
  if (h->writer) e = f.release_writer(f.staging_of(*h), h->node);
  if (h->fd >= 0) ::close(h->fd);
  if (h->pinned) f.host.unpin(h->node);
  fuse_reply_err(req, e);
}

// A listing, taken when the folder is opened and handed out by offset.
struct Listing {
  std::vector<std::pair<std::string, struct stat>> entries;
  NodeId folder = 0;  // the folder listed (0: the trash)
};

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& f = impl_of(req);
  auto listing = std::make_unique<Listing>();
  struct stat self{};
  self.st_ino = ino;
  self.st_mode = S_IFDIR;
  listing->entries.emplace_back(".", self);
  struct stat up{};
  up.st_mode = S_IFDIR;
  listing->entries.emplace_back("..", up);
  if (is_trash(ino)) {
    auto kids = f.trash_children(ino);
    if (!kids) return reply_error(req, kids.error());
    for (const auto& [kid, item] : *kids) listing->entries.emplace_back(item.name, f.trash_item_stat(kid, item));
  } else {
    auto n = node_or_errno(f, ino);
    if (!n) return (void)fuse_reply_err(req, n.error());
    if (n->kind != ItemKind::Folder) return (void)fuse_reply_err(req, ENOTDIR);
    if (!may(*n, kCapRead)) return (void)fuse_reply_err(req, EACCES);
    auto kids = f.host.children(n->node);
    if (!kids) return reply_error(req, kids.error());
    // What the front holds of the entries (held removals, staging files), looked up under one hold of its lock.
    std::vector<std::shared_ptr<Staging>> staged(kids->size());
    std::vector<bool> hidden(kids->size());
    {
      std::scoped_lock l(f.mutex);
      for (std::size_t i = 0; i < kids->size(); ++i) {
        const NodeId kid = (*kids)[i].node;
        hidden[i] = f.held.contains(kid);
        if (auto it = f.stagings.find(kid); it != f.stagings.end()) staged[i] = it->second;
      }
    }
    listing->entries.reserve(kids->size() + 3);
    for (std::size_t i = 0; i < kids->size(); ++i) {
      if (!hidden[i]) listing->entries.emplace_back((*kids)[i].name, f.stat_of((*kids)[i], staged[i]));
    }
    if (ino == FUSE_ROOT_ID) listing->entries.emplace_back(std::string(kTrashFolder), f.trash_folder_stat());
    f.schedule_listing(*n);
    listing->folder = n->node;
    std::scoped_lock l(f.mutex);
    ++f.open_folders[n->node];
  }
  fi->fh = reinterpret_cast<std::uint64_t>(listing.release());
  fuse_reply_open(req, fi);
}

// The entries of a listing from `off` on that fit in `size` bytes, as the kernel reads them. The kernel offers
// up to a mebibyte per request; the answer's buffer has the size of what goes in (sized in a first pass), so
// a folder of ten entries does not cost a mebibyte's allocation per request.
template <typename Add>
void reply_entries(fuse_req_t req, const Listing& listing, std::size_t size, off_t off, Add add) {
  const auto first = static_cast<std::size_t>(std::max<off_t>(off, 0));
  std::size_t total = 0;
  std::size_t end = first;
  for (; end < listing.entries.size(); ++end) {
    const std::size_t need = add(nullptr, 0, end);
    if (need > size - total) break;
    total += need;
  }
  std::vector<char> buf(total);
  std::size_t used = 0;
  for (std::size_t i = first; i < end; ++i) used += add(buf.data() + used, total - used, i);
  fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  const auto& listing = *reinterpret_cast<Listing*>(fi->fh);
  reply_entries(req, listing, size, off, [&](char* at, std::size_t room, std::size_t i) {
    const auto& [name, st] = listing.entries[i];
    return fuse_add_direntry(req, at, room, name.c_str(), &st, static_cast<off_t>(i + 1));
  });
}

// The listing with each entry's attributes, which the kernel keeps as if it had looked each name up: `ls -l`,
// `find` and `git status` then do not ask again per entry. The trash's entries and "." and ".." go without
// (the trash is listed anew on every look).
void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  const auto& listing = *reinterpret_cast<Listing*>(fi->fh);
  reply_entries(req, listing, size, off, [&](char* at, std::size_t room, std::size_t i) {
    const auto& [name, st] = listing.entries[i];
    fuse_entry_param e{};
    e.attr = st;
    if (!is_trash(ino) && st.st_ino != kTrashIno && name != "." && name != "..") {
      e.ino = st.st_ino;
      e.attr_timeout = kCacheSeconds;
      e.entry_timeout = kCacheSeconds;
    }
    return fuse_add_direntry_plus(req, at, room, name.c_str(), &e, static_cast<off_t>(i + 1));
  });
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  std::unique_ptr<Listing> listing(reinterpret_cast<Listing*>(fi->fh));
  if (listing->folder != 0) {
    auto& f = impl_of(req);
    std::scoped_lock l(f.mutex);
    if (auto it = f.open_folders.find(listing->folder); it != f.open_folders.end() && --it->second <= 0) {
      f.open_folders.erase(it);
    }
  }
  fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  auto& f = impl_of(req);
  struct statvfs st{};
  auto dir = f.host.staging_directory();
  if (!dir || ::statvfs(dir->c_str(), &st) != 0) return (void)fuse_reply_err(req, EIO);
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

void op_access(fuse_req_t req, fuse_ino_t ino, int mask) {
  auto& f = impl_of(req);
  if (is_trash(ino)) return (void)fuse_reply_err(req, (mask & W_OK) != 0 ? EACCES : 0);
  auto n = node_or_errno(f, ino);
  if (!n) return (void)fuse_reply_err(req, n.error());
  if ((mask & W_OK) != 0 && !may(*n, kCapWrite)) return (void)fuse_reply_err(req, EACCES);
  if ((mask & R_OK) != 0 && !may(*n, kCapRead)) return (void)fuse_reply_err(req, EACCES);
  fuse_reply_err(req, 0);
}

// The attributes of a node, by their names after "user.kestrove.".
std::map<std::string, std::string> attributes_of(const Node& n) {
  std::map<std::string, std::string> out;
  if (n.id) out["id"] = *n.id;
  if (n.kind == ItemKind::File) out["lokaal"] = n.local ? "1" : "0";
  if (!n.decorations.empty()) {
    std::string joined;
    for (const auto& d : n.decorations) joined += (joined.empty() ? "" : "\n") + d;
    out["versieringen"] = joined;
  }
  for (const auto& [k, v] : n.user_info) {
    if (!out.contains(k) && k != "actie") out[k] = v;
  }
  return out;
}

std::expected<std::map<std::string, std::string>, int> attributes_at(Front::Impl& f, fuse_ino_t ino) {
  if (ino == kTrashIno) return std::map<std::string, std::string>{};
  if (is_trash(ino)) {
    auto item = f.trash_item(ino);
    if (!item) return std::unexpected(ENOENT);
    return std::map<std::string, std::string>{{"id", item->id}};
  }
  auto n = node_or_errno(f, ino);
  if (!n) return std::unexpected(n.error());
  return attributes_of(*n);
}

void reply_value(fuse_req_t req, const std::string& value, size_t size) {
  if (size == 0) return (void)fuse_reply_xattr(req, value.size());
  if (size < value.size()) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, value.data(), value.size());
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  auto& f = impl_of(req);
  const std::string_view n(name);
  if (!n.starts_with(kAttributePrefix)) return (void)fuse_reply_err(req, ENODATA);
  auto attrs = attributes_at(f, ino);
  if (!attrs) return (void)fuse_reply_err(req, attrs.error());
  auto it = attrs->find(std::string(n.substr(kAttributePrefix.size())));
  if (it == attrs->end()) return (void)fuse_reply_err(req, ENODATA);
  reply_value(req, it->second, size);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  auto& f = impl_of(req);
  auto attrs = attributes_at(f, ino);
  if (!attrs) return (void)fuse_reply_err(req, attrs.error());
  std::string names;
  for (const auto& [k, v] : *attrs) {
    names += std::string(kAttributePrefix) + k;
    names.push_back('\0');
  }
  reply_value(req, names, size);
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int) {
  auto& f = impl_of(req);
  const std::string_view n(name);
  if (n != kActionAttribute) {
    return (void)fuse_reply_err(req, n.starts_with(kAttributePrefix) ? EPERM : ENOTSUP);
  }
  std::string action(value, size);
  while (!action.empty() && (action.back() == '\n' || action.back() == '\0')) action.pop_back();
  if (action.empty() || action.size() > 200 || !core::utf8::is_valid(action)) return (void)fuse_reply_err(req, EINVAL);
  std::string id;
  if (ino == kTrashIno) {
    id = std::string(provider::kTrashContainer);
  } else if (is_trash(ino)) {
    auto item = f.trash_item(ino);
    if (!item) return (void)fuse_reply_err(req, ENOENT);
    id = item->id;
  } else if (ino == FUSE_ROOT_ID) {
    id = std::string(provider::kRootContainer);
  } else {
    auto node = node_or_errno(f, ino);
    if (!node) return (void)fuse_reply_err(req, node.error());
    if (!node->id) return (void)fuse_reply_err(req, kActionLater);  // not created there yet
    id = *node->id;
  }
  auto done = f.host.perform_action_ids(action_identifier(action), {id});
  if (!done) {
    // The kernel passes EAGAIN from setxattr on as "not supported", which would read as an unknown action.
    const int e = errno_of(done.error());
    return (void)fuse_reply_err(req, e == EAGAIN ? kActionLater : e);
  }
  fuse_reply_err(req, 0);
}

void op_removexattr(fuse_req_t req, fuse_ino_t, const char* name) {
  fuse_reply_err(req, std::string_view(name).starts_with(kAttributePrefix) ? EPERM : ENODATA);
}

fuse_lowlevel_ops make_ops() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.read = op_read;
  ops.write_buf = op_write_buf;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.releasedir = op_releasedir;
  ops.statfs = op_statfs;
  ops.setxattr = op_setxattr;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;
  ops.access = op_access;
  ops.create = op_create;
  return ops;
}

// A mount left by a process that died: "transport endpoint is not connected" until it is taken away.
void clear_dead_mount(const std::filesystem::path& at) {
  struct stat st{};
  if (::stat(at.c_str(), &st) == 0 || errno != ENOTCONN) return;
  if (::umount2(at.c_str(), MNT_DETACH) == 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("fusermount3", "fusermount3", "-u", "-z", at.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

struct SessionArgs {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  SessionArgs() {
    fuse_opt_add_arg(&args, "kestrove");
    fuse_opt_add_arg(&args, "-o");
    // auto_unmount: a watchdog (fusermount3) takes the mount away when this process dies, even by SIGKILL.
    // noatime: the folder keeps no access times (a file shows its modification time for it), and without it
    // the kernel forgets a file's attributes after every read, so the next `stat` asks again.
    fuse_opt_add_arg(&args, "fsname=kestrove,subtype=kestrove,auto_unmount,noatime");
  }
  ~SessionArgs() { fuse_opt_free_args(&args); }
  SessionArgs(const SessionArgs&) = delete;
  SessionArgs& operator=(const SessionArgs&) = delete;
};

}  // namespace

std::optional<std::string> why_no_mount(const std::filesystem::path& scratch) {
  const int dev = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (dev < 0) return std::string("/dev/fuse: ") + std::strerror(errno);
  ::close(dev);
  std::error_code ec;
  const auto at = scratch / "fuse-probe";
  std::filesystem::create_directories(at, ec);
  if (ec) return "probe folder: " + ec.message();
  static const fuse_lowlevel_ops probe_ops = [] {
    fuse_lowlevel_ops ops{};
    return ops;
  }();
  SessionArgs args;
  fuse_session* se = fuse_session_new(&args.args, &probe_ops, sizeof probe_ops, nullptr);
  if (se == nullptr) return std::string("fuse_session_new failed");
  std::optional<std::string> why;
  if (fuse_session_mount(se, at.c_str()) != 0) {
    why = "mounting at " + at.string() + " was refused";
  } else {
    fuse_session_unmount(se);
  }
  fuse_session_destroy(se);
  std::filesystem::remove(at, ec);
  return why;
}

std::expected<std::unique_ptr<Front>, std::string> Front::mount(provider::Host& host, MountOptions options) {
  clear_dead_mount(options.mountpoint);
  std::error_code ec;
  std::filesystem::create_directories(options.mountpoint, ec);
  if (ec) return std::unexpected("map " + options.mountpoint.string() + ": " + ec.message());
  auto impl = std::make_unique<Impl>(host, std::move(options));
  static const fuse_lowlevel_ops ops = make_ops();
  SessionArgs args;
  impl->session = fuse_session_new(&args.args, &ops, sizeof ops, impl.get());
  if (impl->session == nullptr) return std::unexpected(std::string("fuse_session_new mislukt"));
  if (fuse_session_mount(impl->session, impl->options.mountpoint.c_str()) != 0) {
    fuse_session_destroy(impl->session);
    impl->session = nullptr;
    return std::unexpected("aankoppelen op " + impl->options.mountpoint.string() + " geweigerd");
  }
  // Writes then skip the kernel's look for file capabilities before each call (front/session_io.h); where
  // libfuse refuses, the session keeps its own I/O and only that is lost.
  (void)use_session_io(impl->session, [](void* userdata) { return &static_cast<Impl*>(userdata)->init_watch; });
  Impl* raw = impl.get();
  resume_held_removals(*raw);
  raw->worker = core::Worker("fuse-work", [raw] { raw->work_loop(); });
  raw->holder = core::Worker("fuse-hold", [raw] { raw->hold_loop(); });
  raw->loop = core::Worker("fuse-loop", [raw] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    // Threads stay once started: starting one per burst (its stack, its 1 MiB pipe) costs more than the
    // requests it would serve.
    fuse_loop_cfg_set_max_threads(config, kSessionThreads);
    fuse_loop_cfg_set_idle_threads(config, kSessionThreads);
    (void)fuse_session_loop_mt(raw->session, config);
    fuse_loop_cfg_destroy(config);
  });
  host.set_listener([raw](const std::vector<provider::NodeEvent>& events) {
    raw->heard(events);
    std::vector<Impl::Dropped> batch;
    batch.reserve(events.size());
    for (const auto& e : events) {
      // The name as well when only attributes changed: with the kernel's write cache it keeps its own size and
      // modification time of a file's inode and takes none from the front; dropping the name lets the inode go,
      // and the next lookup makes it anew with the host's. A folder has no content generations.
      Impl::Dropped d{.parent = static_cast<fuse_ino_t>(e.parent), .name = e.name};
      if (e.node) d.inode = ino_of(*e.node, e.content_generation);
      batch.push_back(std::move(d));
    }
    raw->invalidate(std::move(batch));
  });
  return std::unique_ptr<Front>(new Front(std::move(impl)));
}

Front::Front(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Front::~Front() {
  impl_->host.set_listener({});
  {
    std::scoped_lock l(impl_->work_mutex);
    impl_->stopping = true;
    impl_->work.clear();
    impl_->work_wake.notify_all();
  }
  if (impl_->worker.joinable()) impl_->worker.join();
  fuse_session_exit(impl_->session);
  fuse_session_unmount(impl_->session);
  if (impl_->loop.joinable()) impl_->loop.join();
  impl_->stop_holding();
  fuse_session_destroy(impl_->session);
  std::scoped_lock l(impl_->mutex);
  for (auto& [node, staged] : impl_->stagings) staged->discard();
  if (impl_->held_journal >= 0) ::close(impl_->held_journal);
}

const std::filesystem::path& Front::mountpoint() const { return impl_->options.mountpoint; }

}  // namespace kestrove::platform::fuse
