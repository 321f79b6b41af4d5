// The randomized model run: several devices of one account share one unit on the loopback server, the account's
// own root unit. Each applies random local operations through the intake (new files and folders, new content,
// renames, moves inside the unit, deletes, restores, reading a file back), interleaved with sync passes; with
// faults on, the server deals random faults meanwhile; with crashes on, some steps run in a child process that is
// killed with SIGKILL at a random point and restarted. After the operations (and the faults) every device runs
// passes until nothing is left to send, and the run checks what must hold:
//   - every device holds the same live tree (ids, parents, names, kinds, content hashes) and fetches the same
//     bytes for every file;
//   - every file's bytes are exactly one content some device wrote (nothing corrupted or mixed), and a file read
//     back during the run gives the bytes last written or an error, never other bytes;
//   - no content is lost: a content nobody built on (no later write on it, on any device) and nobody deleted
//     while seeing it is still the content of a live file;
//   - a folder nobody deleted (directly, or as part of a deleted folder it was seen in) is still live;
//   - a file shows a content written for another item only where another device also changed, renamed,
//     deleted or restored that item (a conflict copy or a recreated node);
//   - no content appears in two live files;
//   - nothing stays in the outbox but conflicts (the server's state won); no preparation copy is left in the spool, and
//   every spool copy is one a row
//     names.
//
// Every content is unique (it starts with its own tag), and so is every name a device gives, so name collisions
// between devices never arise: the run checks content conflicts and the delete rules exactly and leaves name
// clashes to the conflict tests. Where a delete met a change it is weaker: what was deleted need not survive,
// and need not be gone either (the server's state may win).
//
// A run is reproduced by its seed: the seed picks every operation, its target (by name, never by id), every
// content, every fault and every kill point. Node ids, timings and a kill after a delay still differ between two
// runs of a seed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/sync/cancel.h"
#include "kestrove/sync/engine/fetch.h"
#include "kestrove/sync/engine/intake.h"
#include "kestrove/sync/engine/intake_modify.h"
#include "kestrove/sync/engine/intake_ops.h"
#include "kestrove/sync/engine/items.h"
#include "kestrove/sync/engine/owner.h"
#include "kestrove/sync/engine/pass.h"
#include "kestrove/sync/engine/pull.h"
#include "kestrove/sync/engine/push.h"
#include "kestrove/sync/outbox/queries.h"
#include "kestrove/sync/outbox/tables.h"
#include "kestrove/sync/store/tables/nodes.h"

#include "engine/harness.h"
#include "engine/model_extension.h"
#include "engine/model_kills.h"

namespace kestrove::sync::engine::test {

struct ModelOptions {
  int devices = 2;
  int steps = 40;
  // Random server faults while the operations run (off before the quiet passes); all zero: none.
  testserver::RandomFaults faults;
  // Some steps run a device's operations and a pass in a child process that is killed at a random point.
  bool crashes = false;
  // What else a replay needs besides the seed, as the environment of ModelTest.Replay spells it.
  std::string replay;
  // Devices picked by the seed also run the extension's engine on their database (model_extension.h).
  bool extension = false;
  // Crash children are killed at an engine phase the seed picks (model_kills.h) instead of at a request or a time.
  bool phase_kills = false;
  // With phase kills: every kill at this phase (a fixed case proving one phase); none: the seed picks each time.
  std::optional<KillPhase> kill_phase;
  // Upper bound of quiet rounds (a pass on every device) before the run counts as not converging.
  int quiet_rounds = 8;
};

class ModelRun {
 public:
  using Hash = std::array<std::uint8_t, 32>;

  ModelRun(std::uint64_t seed, ModelOptions options) : seed_(seed), options_(options), rng_(seed) {}

  // Runs the operations and the quiet passes, then the checks. False with the reasons in failures().
  bool run() {
    setup();
    if (!failures_.empty()) return false;
    const bool faulty = options_.faults.drop_request > 0 || options_.faults.server_error > 0 ||
                        options_.faults.drop_reply > 0 || options_.faults.chain_conflict > 0 ||
                        options_.faults.corrupt_block > 0 || options_.faults.max_latency.count() > 0;
    if (faulty) {
      auto faults = options_.faults;
      faults.seed = seed_ ^ 0x9e3779b97f4a7c15ULL;
      harness_.server().set_random_faults(faults);
    }
    for (int step = 0; step < options_.steps; ++step) random_step();
    if (faulty) {
      fault_counts_ = harness_.server().random_fault_counts();
      harness_.server().set_random_faults({});
      note("faults off: " + std::to_string(fault_counts_.faults()) + " dealt over " +
           std::to_string(fault_counts_.requests) + " requests");
    }
    quiet();
    check();
    return failures_.empty();
  }

  const std::vector<std::string>& failures() const { return failures_; }
  // The seed, the operations in order and what failed: printed when a run fails.
  std::string report() const {
    std::ostringstream out;
    out << "model run, seed " << seed_ << " (replay: KESTROVE_MODEL_SEED=" << seed_ << " " << options_.replay
        << " build/sync/kestrove_sync_tests --gtest_filter=ModelTest.Replay)\n";
    for (const auto& line : log_) out << "  " << line << "\n";
    for (const auto& failure : failures_) out << "FAILED: " << failure << "\n";
    return out.str();
  }
  std::size_t operations() const { return operations_; }
  const testserver::RandomFaultCounts& fault_counts() const { return fault_counts_; }
  std::size_t crashes() const { return crashes_; }
  const KillCounts& kills_by_phase() const { return kills_by_phase_; }

 private:
  // What one device did and sees.
  struct Dev {
    std::string label;
    Device* device = nullptr;
    std::shared_ptr<Engine> engine;
    // The extension's engine on the same database, when the device runs one.
    bool extension = false;
    std::shared_ptr<Engine> ext;
    // Items this device deleted; it touches neither them nor anything below them again (restores aside).
    std::set<core::Id16> deleted;
    int names = 0;
  };
  // One content written through the intake.
  struct Write {
    std::string tag;
    std::string bytes;
    std::size_t device = 0;
    core::Id16 item;
    bool superseded = false;
  };
  // One item of a device's view, with its path for picking targets by name.
  struct Seen {
    Item item;
    std::string path;
  };

  const core::Id16& unit() const { return chain_->folder(); }
  model::ItemId root() const { return model::ItemId{unit(), root_}; }

  void fail(std::string text) {
    emit("X " + text);
    failures_.push_back(std::move(text));
  }
  void note(std::string text) {
    emit("N " + text);
    log_.push_back("#" + std::to_string(log_.size()) + " " + std::move(text));
  }
  // In a crash child: one line of its journal, which the parent reads back once the child is gone. Each line is
  // one write(2), so a kill loses whole lines only. Lines that announce an operation come before the intake call.
  void emit(const std::string& line) {
    if (journal_fd_ < 0) return;
    const std::string out = line + "\n";
    [[maybe_unused]] const auto written = ::write(journal_fd_, out.data(), out.size());
  }
  static std::string hex(const Hash& hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : hash) {
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
    return out;
  }

  void setup() {
    chain_ = std::make_unique<kestrove::test::TestChain>(seed_ | 1);
    root_ = chain_->new_node();
    chain_->add_folder_node(chain_->owner_device(), root_, "gedeeld");
    harness_.serve(*chain_);
    if (!harness_.server().set_root_folder(unit(), true)) return fail("the unit is not on the server");
    const Account& owner = harness_.adopt(chain_->owner());
    for (int i = 0; i < options_.devices; ++i) {
      Dev dev;
      dev.label = std::string(1, static_cast<char>('A' + i));
      dev.device = i == 0 ? &harness_.add_chain_device(owner, chain_->owner_device()) : &harness_.add_device(owner);
      auto engine = harness_.open(*dev.device);
      if (!engine) return fail("device " + dev.label + " did not open: " + engine.error().message());
      dev.engine = *engine;
      devs_.push_back(std::move(dev));
    }
    if (options_.extension) open_extensions();
    for (std::size_t d = 0; d < devs_.size(); ++d) pull(d);
  }

  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // --- The device's view ---

  // The live items the device shows (stored and pending), depth first, with their paths; none of those it
  // deleted itself, nor anything below them.
  std::vector<Seen> view(std::size_t d) {
    std::vector<Seen> out;
    walk(d, root(), "", 0, out);
    return out;
  }
  void walk(std::size_t d, const model::ItemId& parent, const std::string& path, int depth, std::vector<Seen>& out) {
    if (depth > 32) return;
    auto children = children_with_pending(*devs_[d].engine, parent);
    if (!children) return note("  " + devs_[d].label + " cannot list children: " + children.error().message());
    std::vector<Seen> here;
    for (auto& item : *children) {
      if (devs_[d].deleted.contains(item.id.node_id) || item.trashed) continue;
      here.push_back(Seen{item, path + "/" + item.name});
    }
    std::ranges::sort(here, {}, &Seen::path);
    for (auto& seen : here) {
      out.push_back(seen);
      if (seen.item.is_folder) walk(d, seen.item.id, seen.path, depth + 1, out);
    }
  }
  std::vector<Seen> only(std::vector<Seen> items, bool folders) {
    std::erase_if(items, [&](const Seen& s) { return s.item.is_folder != folders; });
    return items;
  }

  // --- Operations ---

  std::string new_name(std::size_t d, bool folder) {
    const auto n = ++devs_[d].names;
    return (folder ? "map-" : "f-") + devs_[d].label + std::to_string(n) + (folder ? "" : ".txt");
  }
  // A fresh unique content in a source file of the device; registered with its hash.
  std::optional<std::filesystem::path> new_content(std::size_t d, std::string& tag) {
    tag = "w" + std::to_string(next_tag_++) + devs_[d].label;
    std::string bytes = "inhoud " + tag + "\n";
    const std::size_t extra = chance(0.1) ? pick(300'000) : pick(3'000);
    bytes.reserve(bytes.size() + extra);
    for (std::size_t i = 0; i < extra; ++i) bytes.push_back(static_cast<char>('a' + pick(26)));
    const auto dir = devs_[d].device->home->path() / "bron";
    std::filesystem::create_directories(dir);
    const auto path = dir / tag;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto measured = content_hash_of_file(*devs_[d].engine, path);
    if (!measured) {
      fail("content of " + tag + " not measured: " + measured.error().message());
      return std::nullopt;
    }
    pending_write_ = Write{tag, std::move(bytes), d, {}, false};
    pending_hash_ = measured->content_hash;
    return path;
  }
  // Announces the content about to go through the intake (with the content it builds on, if any).
  void announce_write(const std::optional<std::size_t>& base) {
    emit("W " + pending_write_.tag + " " + hex(pending_hash_) + " " + (base ? writes_[*base].tag : "-"));
  }
  void register_write(const core::Id16& item) {
    emit("w " + pending_write_.tag + " " + item.to_uuid_text());
    pending_write_.item = item;
    for (auto& write : writes_) {
      if (write.item == item && write.device == pending_write_.device) write.superseded = true;
    }
    by_hash_[pending_hash_] = writes_.size();
    writes_.push_back(std::move(pending_write_));
  }
  std::optional<std::size_t> write_of(const Hash& hash) const {
    const auto it = by_hash_.find(hash);
    return it == by_hash_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }
  void touched(std::size_t d, const core::Id16& item) {
    emit("T " + item.to_uuid_text());
    touched_by_[item].insert(d);
  }
  core::Id16 node_of_op(std::size_t d, std::int64_t op_id) {
    auto row = devs_[d].engine->store().with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    return row && *row ? (*row)->node_id : core::Id16{};
  }
  // Everything the device sees of the item and below it: what a delete of it takes away. Announced before the
  // intake call and taken as done: a delete that did not happen only makes the checks weaker.
  void mark_deleted(std::size_t d, const std::vector<Seen>& seen, const Seen& target) {
    for (const auto& s : seen) {
      if (s.path != target.path && !s.path.starts_with(target.path + "/")) continue;
      emit("D " + s.item.id.node_id.to_uuid_text() + " " + hex(s.item.content_hash));
      deleted_seen(d, s.item.id.node_id, s.item.content_hash);
    }
  }
  void deleted_seen(std::size_t d, const core::Id16& node, const Hash& hash) {
    devs_[d].deleted.insert(node);
    deleted_anywhere_.insert(node);
    touched_by_[node].insert(d);
    if (auto w = write_of(hash)) writes_[*w].superseded = true;
    for (auto& write : writes_) {
      if (write.item == node && write.device == d) write.superseded = true;
    }
  }

  void random_step() {
    const std::size_t d = pick(devs_.size());
    if (options_.crashes && chance(0.15)) return crash_step(d);
    step_on(d);
  }
  void step_on(std::size_t d) {
    auto& dev = devs_[d];
    const auto roll = pick(100);
    ++operations_;
    if (roll < 15) return pass(d);
    if (roll < 19) return pull(d);
    if (roll < 23) return push(d);
    Engine& engine = intake_engine(d);
    const auto seen = view(d);
    const auto folders = only(seen, true);
    const auto files = only(seen, false);
    // A parent: the root or one of the folders the device sees.
    auto parent_of = [&](std::string& path) {
      if (folders.empty() || chance(0.4)) {
        path = "";
        return root();
      }
      const auto& f = folders[pick(folders.size())];
      path = f.path;
      return f.item.id;
    };
    if (roll < 43 || files.empty()) {
      std::string path;
      const auto parent = parent_of(path);
      const auto name = new_name(d, false);
      std::string tag;
      const auto source = new_content(d, tag);
      if (!source) return;
      announce_write(std::nullopt);
      auto op = create_file(engine, parent, name, *source);
      note(dev.label + " create " + path + "/" + name + " " + tag + (op ? "" : " refused: " + op.error().message()));
      if (op) register_write(node_of_op(d, *op));
      return;
    }
    if (roll < 51) {
      std::string path;
      const auto parent = parent_of(path);
      const auto name = new_name(d, true);
      emit("F " + name);
      auto op = create_folder(engine, parent, name);
      note(dev.label + " mkdir " + path + "/" + name + (op ? "" : " refused: " + op.error().message()));
      if (op) {
        const auto node = node_of_op(d, *op);
        emit("f " + name + " " + node.to_uuid_text());
        created_folders_.insert(node);
      }
      return;
    }
    if (roll < 71) {
      const auto& target = files[pick(files.size())];
      std::string tag;
      const auto source = new_content(d, tag);
      if (!source) return;
      const auto base = write_of(target.item.content_hash);
      announce_write(base);
      touched(d, target.item.id.node_id);
      auto op = modify_file(engine, target.item.id, target.item.version, *source);
      note(dev.label + " modify " + target.path + " " + tag + " on " + (base ? writes_[*base].tag : std::string("?")) +
           (op ? "" : " refused: " + op.error().message()));
      if (!op) return;
      if (base) writes_[*base].superseded = true;
      register_write(target.item.id.node_id);
      return;
    }
    if (roll < 85) {
      if (seen.empty()) return;
      const auto& target = seen[pick(seen.size())];
      std::string path;
      const auto parent = roll < 78 ? target.item.parent.value_or(root()) : parent_of(path);
      if (roll < 78) path = target.path.substr(0, target.path.rfind('/'));
      const auto name = new_name(d, target.item.is_folder);
      touched(d, target.item.id.node_id);
      auto op = rename(engine, target.item.id, target.item.version, parent, name);
      note(dev.label + " rename " + target.path + " -> " + path + "/" + name +
           (op ? "" : " refused: " + op.error().message()));
      return;
    }
    if (roll < 93) {
      if (seen.empty()) return;
      const auto& target = seen[pick(seen.size())];
      std::string what;
      if (journal_fd_ >= 0) mark_deleted(d, seen, target);
      bool done = false;
      if (target.item.is_folder) {
        auto ops = delete_tree(engine, target.item.id, target.item.version);
        what = ops ? "" : " refused: " + ops.error().message();
        done = ops.has_value();
      } else {
        auto op = delete_item(engine, target.item.id, target.item.version);
        what = op ? "" : " refused: " + op.error().message();
        done = op.has_value();
      }
      if (done && journal_fd_ < 0) mark_deleted(d, seen, target);
      note(dev.label + " delete " + target.path + what);
      return;
    }
    if (roll < 96) {
      // Reading a file back: the bytes are the content last written, or the fetch fails; never other bytes.
      if (files.empty()) return;
      const auto& target = files[pick(files.size())];
      const auto w = write_of(target.item.content_hash);
      if (target.item.pending || !w) return;
      note(dev.label + " read " + target.path + " (" + writes_[*w].tag + ")");
      const auto dir = dev.device->home->path() / "uit";
      std::filesystem::create_directories(dir);
      const auto path = dir / "gelezen";
      CancelFlag never;
      auto fetched = fetch_content_with(engine, unit(), target.item.id.node_id, std::nullopt, path, never);
      if (!fetched) return note("  read failed: " + fetched.error().message());
      std::ifstream in(path, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      in.close();
      std::filesystem::remove(path);
      if (bytes != writes_[*w].bytes)
        fail(dev.label + " read other bytes than " + writes_[*w].tag + " at " + target.path);
      return;
    }
    auto trashed = trash(engine, unit());
    if (!trashed || trashed->empty()) return note(dev.label + " restore: nothing in the trash");
    std::ranges::sort(*trashed, {}, &Item::name);
    const auto& target = (*trashed)[pick(trashed->size())];
    emit("R " + target.id.node_id.to_uuid_text());
    auto op = restore(engine, target.id);
    note(dev.label + " restore " + target.name + (op ? "" : " refused: " + op.error().message()));
    if (op) {
      touched_by_[target.id.node_id].insert(d);
      dev.deleted.erase(target.id.node_id);
    }
  }

  // --- Crashes ---

  // The device's program runs a few operations and a pass in a child process, killed with SIGKILL at the Nth
  // request it sends, after a random time, or not at all. The parent then opens the device's database and
  // profile again (a restart) and learns from the child's journal what it did.
  void crash_step(std::size_t d) {
    auto& dev = devs_[d];
    const auto steps = 1 + pick(5);
    const auto how = pick(3);
    const auto at_request = 1 + pick(40);
    const auto after_us = pick(40'000);
    const auto child_seed = rng_();
    std::optional<KillPoint> phase;
    if (options_.phase_kills) {
      phase = pick_kill_point([&](std::uint64_t n) { return pick(n); });
      if (options_.kill_phase) phase->phase = *options_.kill_phase;
    }
    note(dev.label + " crash run: " + std::to_string(steps) + " steps, killed " +
         (phase      ? "at phase " + phase->describe()
          : how == 0 ? "at request " + std::to_string(at_request)
          : how == 1 ? "after " + std::to_string(after_us) + " us"
                     : std::string("never")));
    const auto journal = dev.device->home->path() / "journaal";
    std::filesystem::remove(journal);
    dev.engine.reset();
    dev.ext.reset();
    std::optional<ServerKill> server_kill;
    if (phase) {
      server_kill.emplace(harness_.server(), *phase);
      server_kill->arm();
      child_kill_ = phase;
    }
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto child = std::make_shared<std::atomic<pid_t>>(0);
    if (how == 0 && !phase) {
      harness_.server().on_request([count, child, at_request](const testserver::RecordedRequest&) {
        if (++*count == at_request && *child > 0) ::kill(*child, SIGKILL);
      });
    }
    const pid_t pid = ::fork();
    if (pid == 0) run_child(d, steps, child_seed, journal);
    *child = pid;
    child_kill_.reset();
    if (server_kill && pid > 0) server_kill->set_child(pid);
    if (pid < 0) {
      harness_.server().on_request({});
      return fail("fork failed");
    }
    if (how == 1 && !phase) {
      std::this_thread::sleep_for(std::chrono::microseconds(after_us));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        fail("the child of " + dev.label + " hung");
        break;
      }
      if (server_kill) server_kill->poll();
      std::this_thread::sleep_for(std::chrono::microseconds(server_kill ? 100 : 1000));
    }
    harness_.server().on_request({});
    server_kill.reset();
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (killed && phase) ++kills_by_phase_[phase->phase];
    if (killed)
      ++crashes_;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("the child of " + dev.label + " ended badly");
    note("  " + dev.label + (killed ? " killed" : " finished") + "; restarting");
    // The restart comes a day later: the child's leases have lapsed, its stale copies are old enough to clean.
    harness_.clock()->advance(25LL * 60 * 60 * 1000);
    auto engine = harness_.open(*dev.device);
    if (!engine) return fail(dev.label + " did not open again: " + engine.error().message());
    dev.engine = *engine;
    if (dev.extension && !open_extension(d)) return;
    reconcile(d, journal);
    next_tag_ += 1000;
    dev.names += 1000;
  }

  [[noreturn]] void run_child(std::size_t d, std::uint64_t steps, std::uint64_t seed,
                              const std::filesystem::path& journal) {
    journal_fd_ = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (journal_fd_ < 0) ::_exit(3);
    rng_.seed(seed);
    // The other engines belong to the parent: never used nor closed here (the child ends with _exit).
    auto engine = child_kill_
                      ? harness_.open(*devs_[d].device, child_open_options(*child_kill_, "app-1", child_kill_count_))
                      : harness_.open(*devs_[d].device);
    if (!engine) {
      emit("X the child's engine did not open: " + engine.error().message());
      ::_exit(4);
    }
    devs_[d].engine = *engine;
    if (devs_[d].extension && !open_extension(d)) ::_exit(4);
    for (std::uint64_t i = 0; i < steps; ++i) step_on(d);
    pass(d);
    ::_exit(0);
  }

  // Replays the child's journal into the model. An announced write counts when the child saw it queued, or
  // when the outbox holds its content now; an announced folder likewise by its name; announced deletes,
  // renames and restores count as done (which only weakens the checks).
  void reconcile(std::size_t d, const std::filesystem::path& journal) {
    std::vector<std::string> lines;
    {
      std::ifstream in(journal);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::map<std::string, core::Id16> queued;  // tag or folder name -> node, as the child saw it
    for (const auto& line : lines) {
      std::istringstream fields(line.size() > 2 ? line.substr(2) : "");
      std::string name, node;
      fields >> name >> node;
      if ((line.starts_with("w ") || line.starts_with("f ")) && core::Id16::parse_uuid_text(node)) {
        queued[name] = *core::Id16::parse_uuid_text(node);
      }
    }
    auto rows = devs_[d].engine->store().with_read(
        [&](store::Connection& c) { return outbox::pending_outbox(c, std::nullopt); });
    if (!rows) return fail("outbox unreadable after the restart: " + rows.error().message());
    auto in_outbox = [&](auto&& match) -> std::optional<core::Id16> {
      for (const auto& row : *rows) {
        if (match(row)) return row.node_id;
      }
      return std::nullopt;
    };
    for (const auto& line : lines) {
      if (line.size() < 2) continue;
      const std::string rest = line.substr(2);
      std::istringstream fields(rest);
      std::string a, b, c;
      fields >> a >> b >> c;
      switch (line[0]) {
        case 'N':
          log_.push_back("#" + std::to_string(log_.size()) + "  | " + rest);
          break;
        case 'X':
          failures_.push_back("in the child: " + rest);
          break;
        case 'T':
          if (auto id = core::Id16::parse_uuid_text(a)) touched_by_[*id].insert(d);
          break;
        case 'R':
          if (auto id = core::Id16::parse_uuid_text(a)) {
            touched_by_[*id].insert(d);
            devs_[d].deleted.erase(*id);
          }
          break;
        case 'D':
          if (auto id = core::Id16::parse_uuid_text(a)) deleted_seen(d, *id, unhex(b));
          break;
        case 'F': {
          auto node = queued.contains(a) ? std::optional<core::Id16>(queued.at(a)) : in_outbox([&](const auto& row) {
            return row.kind == outbox::OpKind::CreateFolder && row.name &&
                   std::string(row.name->begin(), row.name->end()) == a;
          });
          if (node) created_folders_.insert(*node);
          break;
        }
        case 'W': {
          const Hash hash = unhex(b);
          auto node = queued.contains(a)
                          ? std::optional<core::Id16>(queued.at(a))
                          : in_outbox([&](const auto& row) { return row.content_hash && *row.content_hash == hash; });
          if (!node) break;
          const auto source = devs_[d].device->home->path() / "bron" / a;
          std::ifstream in(source, std::ios::binary);
          std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
          if (c != "-") {
            for (auto& write : writes_) {
              if (write.tag == c) write.superseded = true;
            }
          }
          pending_write_ = Write{a, std::move(bytes), d, {}, false};
          pending_hash_ = hash;
          register_write(*node);
          break;
        }
        default:
          break;
      }
    }
  }
  static Hash unhex(const std::string& text) {
    Hash out{};
    for (std::size_t i = 0; i < out.size() && 2 * i + 1 < text.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    }
    return out;
  }

  // --- Sync ---

  void pull(std::size_t d) {
    for (const auto& pulled : pull_all(*devs_[d].engine)) {
      if (!pulled) note("  " + devs_[d].label + " pull failed: " + pulled.error().message());
    }
  }
  // The units with operations in flight on the device.
  std::set<core::Id16> open_units(std::size_t d) {
    std::set<core::Id16> out;
    auto rows = devs_[d].engine->store().with_read(
        [&](store::Connection& c) { return outbox::pending_outbox(c, std::nullopt); });
    if (!rows) return out;
    for (const auto& row : *rows) {
      if (row.state == outbox::OpState::Queued || row.state == outbox::OpState::Uploading ||
          row.state == outbox::OpState::Committing) {
        out.insert(row.folder_id);
      }
    }
    return out;
  }
  void push(std::size_t d) {
    for (const auto& unit : open_units(d)) {
      auto report = push_with(*devs_[d].engine, unit, false);
      if (!report) {
        note("  " + devs_[d].label + " push failed: " + report.error().message());
        continue;
      }
      std::string line = "  " + devs_[d].label + " push:";
      for (const auto& outcome : report->outcomes) {
        line += " " + std::to_string(outcome.op_id) + "=" + outcome_label(outcome.result);
      }
      note(line);
    }
  }
  static std::string outcome_label(const model::OpResult& result) {
    return std::visit(
        [](const auto& value) -> std::string {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, model::OpResult::Done>)
            return "done";
          else if constexpr (std::is_same_v<T, model::OpResult::ConflictCopy>)
            return "copy";
          else if constexpr (std::is_same_v<T, model::OpResult::RemoteWins>)
            return "remote_wins";
          else if constexpr (std::is_same_v<T, model::OpResult::MergedInto>)
            return "merged";
          else if constexpr (std::is_same_v<T, model::OpResult::Deferred>)
            return "deferred";
          else
            return "failed";
        },
        result.value);
  }
  // One sync pass of the device, as the application runs it; with the extension, on either engine or on both.
  void pass(std::size_t d) {
    // Retry waits after failures are counted on the fake clock: a pass comes a minute after the last.
    harness_.clock()->advance(60 * 1000);
    const auto engines = pass_engines(d);
    note(devs_[d].label + " pass" +
         (engines.size() > 1          ? " (app and extension at once)"
          : engines[0].first == "app" ? ""
                                      : " (extension)"));
    for (const auto& run : run_passes(engines)) {
      const std::string who = devs_[d].label + (engines.size() > 1 ? " " + run.engine : "");
      const auto& report = *run.report;
      if (!report) note("  " + who + " pass failed: " + report.error().message());
      for (const auto& pushed : (report ? *report : run.done).pushes) {
        std::string line = "  " + who + " push:";
        for (const auto& outcome : pushed.outcomes) {
          line += " " + std::to_string(outcome.op_id) + "=" + outcome_label(outcome.result);
        }
        note(line);
      }
    }
  }

  // --- The extension ---

  // The seed picks the devices that also run the extension's engine: one, or now and then each.
  void open_extensions() {
    const bool each = chance(0.3);
    const std::size_t one = pick(devs_.size());
    for (std::size_t d = 0; d < devs_.size(); ++d) {
      if (!each && d != one) continue;
      devs_[d].extension = true;
      if (!open_extension(d)) return;
      note(devs_[d].label + " runs the extension's engine too");
    }
  }
  bool open_extension(std::size_t d) {
    auto engine = harness_.open(*devs_[d].device, extension_options(d));
    if (!engine) {
      fail(devs_[d].label + ": the extension's engine did not open: " + engine.error().message());
      return false;
    }
    devs_[d].ext = *engine;
    return true;
  }
  Harness::OpenOptions extension_options(std::size_t) {
    if (child_kill_) return child_open_options(*child_kill_, std::string(kExtensionHolder), child_kill_count_);
    Harness::OpenOptions options;
    options.holder = std::string(kExtensionHolder);
    return options;
  }
  // The engine an intake operation goes through: the application's, or the extension's half the time.
  Engine& intake_engine(std::size_t d) {
    auto& dev = devs_[d];
    if (!dev.ext || !chance(0.5)) return *dev.engine;
    note("  " + dev.label + " through the extension:");
    return *dev.ext;
  }
  std::vector<std::pair<std::string, Engine*>> pass_engines(std::size_t d) {
    auto& dev = devs_[d];
    if (!dev.ext) return {{"app", dev.engine.get()}};
    const auto which = static_cast<PassEngines>(pick(3));
    if (which == PassEngines::App) return {{"app", dev.engine.get()}};
    if (which == PassEngines::Extension) return {{"extension", dev.ext.get()}};
    return {{"app", dev.engine.get()}, {"extension", dev.ext.get()}};
  }

  // Passes on every device until none has anything in flight, then one pull each.
  void quiet() {
    note("quiet");
    for (int round = 0; round < options_.quiet_rounds; ++round) {
      harness_.clock()->advance(15 * 60 * 1000);
      bool busy = false;
      for (std::size_t d = 0; d < devs_.size(); ++d) {
        // A block the server handed out wrong blocked the unit; the user lifts that once the server behaves.
        if (auto lifted = unblock(*devs_[d].engine, unit(), false); !lifted) {
          note("  " + devs_[d].label + " unblock failed: " + lifted.error().message());
        }
        if (!open_units(d).empty()) busy = true;
        pass(d);
      }
      if (!busy) break;
    }
    for (std::size_t d = 0; d < devs_.size(); ++d) {
      if (!open_units(d).empty()) fail("device " + devs_[d].label + " still has operations in flight");
    }
  }

  // --- Checks ---

  struct Node {
    std::optional<core::Id16> parent;
    std::string name;
    std::uint8_t kind = 0;
    Hash hash{};
    bool operator==(const Node&) const = default;
  };
  std::map<core::Id16, Node> tree(std::size_t d) {
    auto rows = devs_[d].engine->store().with_read(
        [&](store::Connection& c) { return store::tables::live_nodes_in_folder(c, unit()); });
    std::map<core::Id16, Node> out;
    if (!rows) {
      fail("device " + devs_[d].label + " has no tree: " + rows.error().message());
      return out;
    }
    for (const auto& row : *rows) {
      out.emplace(row.node_id,
                  Node{row.parent_id, std::string(row.name.begin(), row.name.end()), row.kind, row.content_hash});
    }
    return out;
  }
  std::optional<std::string> content(std::size_t d, const core::Id16& node) {
    const auto dir = devs_[d].device->home->path() / "uit";
    std::filesystem::create_directories(dir);
    const auto path = dir / ("f-" + node.to_uuid_text());
    CancelFlag never;
    auto fetched = fetch_content_with(*devs_[d].engine, unit(), node, std::nullopt, path, never);
    if (!fetched) {
      fail("device " + devs_[d].label + " cannot fetch " + node.to_uuid_text() + ": " + fetched.error().message());
      return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(path);
    return bytes;
  }
  std::string describe(const std::map<core::Id16, Node>& nodes, const core::Id16& id) const {
    std::string path;
    std::optional<core::Id16> at = id;
    for (int i = 0; at && i < 64; ++i) {
      const auto it = nodes.find(*at);
      if (it == nodes.end()) break;
      path = "/" + it->second.name + path;
      at = it->second.parent;
    }
    return path.empty() ? id.to_uuid_text() : path;
  }

  // No preparation copy is left, and every spool copy is one a row names.
  void check_spool(std::size_t d) {
    const auto dir = std::filesystem::path(devs_[d].device->db_path().string() + ".spool");
    auto names =
        devs_[d].engine->store().with_read([&](store::Connection& c) { return outbox::outbox_spool_names(c); });
    if (!names) return fail(devs_[d].label + ": spool names unreadable");
    const std::set<std::string> named(names->begin(), names->end());
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("prep-")) fail(devs_[d].label + ": preparation copy left in the spool: " + name);
      if (name.starts_with("tmp-") && !named.contains(name)) fail(devs_[d].label + ": orphan spool copy " + name);
    }
  }

  void check() {
    const auto reference = tree(0);
    for (std::size_t d = 1; d < devs_.size(); ++d) {
      const auto other = tree(d);
      if (other == reference) continue;
      for (const auto& [id, node] : reference) {
        const auto it = other.find(id);
        if (it == other.end())
          fail(devs_[d].label + " lacks " + describe(reference, id));
        else if (!(it->second == node))
          fail(devs_[d].label + " differs at " + describe(reference, id) + ": " + describe(other, id));
      }
      for (const auto& [id, node] : other) {
        if (!reference.contains(id)) fail(devs_[d].label + " has more: " + describe(other, id));
      }
    }
    std::map<std::size_t, std::vector<core::Id16>> holders;
    for (const auto& [id, node] : reference) {
      if (node.kind == 2) {
        if (!created_folders_.contains(id) && id != root_) fail("unexpected folder " + describe(reference, id));
        continue;
      }
      const auto w = write_of(node.hash);
      if (!w) {
        fail("file " + describe(reference, id) + " holds a content nobody wrote");
        continue;
      }
      holders[*w].push_back(id);
      for (std::size_t d = 0; d < devs_.size(); ++d) {
        const auto bytes = content(d, id);
        if (bytes && *bytes != writes_[*w].bytes) {
          fail(devs_[d].label + " fetched other bytes for " + describe(reference, id) + " (" + writes_[*w].tag + ")");
        }
      }
      const auto& write = writes_[*w];
      if (id != write.item) {
        bool contested = false;
        if (const auto it = touched_by_.find(write.item); it != touched_by_.end()) {
          contested = std::ranges::any_of(it->second, [&](std::size_t d) { return d != write.device; });
        }
        if (!contested) {
          fail("file " + describe(reference, id) + " holds " + write.tag + " of another item nobody else changed");
        }
      }
    }
    for (const auto& [w, ids] : holders) {
      if (ids.size() > 1) fail(writes_[w].tag + " is the content of " + std::to_string(ids.size()) + " files");
    }
    for (std::size_t w = 0; w < writes_.size(); ++w) {
      if (!writes_[w].superseded && !holders.contains(w)) fail("content " + writes_[w].tag + " was lost");
    }
    for (const auto& folder : created_folders_) {
      if (!deleted_anywhere_.contains(folder) && !reference.contains(folder)) {
        fail("a folder nobody deleted was lost: " + folder.to_uuid_text());
      }
    }
    for (std::size_t d = 0; d < devs_.size(); ++d) check_spool(d);
    for (std::size_t d = 0; d < devs_.size(); ++d) {
      auto rows = devs_[d].engine->store().with_read(
          [&](store::Connection& c) { return outbox::pending_outbox(c, std::nullopt); });
      if (!rows)
        fail(devs_[d].label + ": outbox unreadable");
      else {
        for (const auto& row : *rows) {
          // A conflict is an end state: the server's state won and the user was told why.
          if (row.state == outbox::OpState::Conflict) continue;
          fail(devs_[d].label + ": op " + std::to_string(row.op_id) + " left in state " +
               std::to_string(static_cast<int>(row.state)) + (row.error ? " (" + *row.error + ")" : ""));
        }
      }
    }
  }

  std::uint64_t seed_;
  ModelOptions options_;
  std::mt19937_64 rng_;
  Harness harness_;
  std::unique_ptr<kestrove::test::TestChain> chain_;
  core::Id16 root_;
  std::vector<Dev> devs_;
  std::vector<Write> writes_;
  std::map<Hash, std::size_t> by_hash_;
  Write pending_write_;
  Hash pending_hash_{};
  std::set<core::Id16> created_folders_;
  std::set<core::Id16> deleted_anywhere_;
  std::map<core::Id16, std::set<std::size_t>> touched_by_;
  std::vector<std::string> log_;
  std::vector<std::string> failures_;
  std::size_t operations_ = 0;
  std::size_t crashes_ = 0;  // children killed
  KillCounts kills_by_phase_;
  // The kill point of the crash child about to start (the child's engines open with it), and its count.
  std::optional<KillPoint> child_kill_;
  std::shared_ptr<std::atomic<int>> child_kill_count_ = std::make_shared<std::atomic<int>>(0);
  std::size_t next_tag_ = 0;
  int journal_fd_ = -1;
  testserver::RandomFaultCounts fault_counts_;
};

// The fault rates of a run with faults: every kind the server can deal, often enough that most runs meet each.
inline testserver::RandomFaults model_faults() {
  testserver::RandomFaults faults;
  faults.drop_request = 0.03;
  faults.server_error = 0.03;
  faults.drop_reply = 0.03;
  faults.chain_conflict = 0.06;
  faults.corrupt_block = 0.05;
  faults.max_latency = std::chrono::milliseconds(2);
  return faults;
}

// The seed a replay asks for (KESTROVE_MODEL_SEED), if any.
inline std::optional<std::uint64_t> replay_seed() {
  const char* text = std::getenv("KESTROVE_MODEL_SEED");
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

}  // namespace kestrove::sync::engine::test
