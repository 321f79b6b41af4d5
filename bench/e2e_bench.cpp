// Two devices of one account converging, end to end: device A takes a data set into its outbox (the batch
// intake, as for a folder dropped in, copies every file into its spool) and pushes it; device B, another device of the account with a profile home
// and state database of its own, pulls the unit and fetches every file to its disk. Both devices and the
// loopback server run in this one process, pinned to three CPUs. Every fetched file is compared byte for byte
// with its source (outside the measured time).
//
// Beside it, in the same run, the floor: the same bytes through the same kind of server with bare libcurl, a PUT
// and then a GET of every block (4 MiB pieces of each file, as the engine cuts them) over as many connections as
// the engine may use at once, and each file written and flushed once on each side (A's copy before its upload,
// B's file after its download). The floor runs on a server of its own, so that neither run pays for the other's
// blocks in memory.
//
// Data sets: one 1 GiB file, 1,000 files of 4 KiB, 10,000 files of 4 KiB (`--quick`: a 64 MiB file and 1,000
// files; `--small`: the two sets of small files; `--large`: the 1 GiB file). Printed per data set: the four phases (intake, push, pull, fetch), the total, and the floor with its
// parts; `--rounds N` runs each data set N times and reports the medians. `--transfers N` sets how many
// transfers each engine runs at once (and the floor's connections); without it the engine's default.
// `--push-group N` how many small new files of a push share their bookkeeping transactions (1: each alone).
// `--offer-after-uploads`: the push offers its links only once all its files are up (as before links went out
// while the later files still upload).
//
// Targets: total / floor at most 1.5 for each data set, and the total at 10,000 files at most 10 times the total
// at 1,000 (no cost per file that grows with the count).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/sync/fetch.h"

#include "bench_device.h"
#include "engine/fetch/fetch.h"
#include "engine/intake/intake.h"
#include "engine/pull/pull.h"
#include "engine/push/push.h"
#include "store/tables/nodes.h"
#include "programs.h"
#include "target_line.h"

namespace e2e_bench {

namespace core = kestrove::core;
namespace sync = kestrove::sync;
namespace engine = kestrove::sync::engine;
namespace store = kestrove::sync::store;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = engine::kChunkSize;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Keeps this process (and every thread it starts from now on) on three of the CPUs it may use.
std::size_t pin_to_three_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::size_t count = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && count < 3; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++count;
    }
  }
  if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0) return 0;
  return count;
}

struct DataSet {
  std::string label;
  std::size_t files = 0;
  std::size_t size = 0;  // bytes per file
};

std::string file_name(std::size_t i) { return "bestand-" + std::to_string(i) + ".bin"; }

// Writes the data set's sources under `dir`: random bytes from a fixed seed.
void write_sources(const DataSet& set, const stdfs::path& dir) {
  stdfs::create_directories(dir);
  std::mt19937_64 generator(0xe2e + set.files);
  std::vector<std::uint64_t> words(std::min(set.size, kBlock) / 8 + 1);
  for (std::size_t i = 0; i < set.files; ++i) {
    std::ofstream out(dir / file_name(i), std::ios::binary);
    for (std::size_t done = 0; done < set.size;) {
      const std::size_t piece = std::min(set.size - done, kBlock);
      for (auto& word : words) word = generator();
      out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(piece));
      done += piece;
    }
    if (!out) core::fatal("bench: source not written");
  }
}

bool same_file(const stdfs::path& a, const stdfs::path& b) {
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  if (!in_a || !in_b) return false;
  std::vector<char> buffer_a(1 << 20);
  std::vector<char> buffer_b(1 << 20);
  for (;;) {
    in_a.read(buffer_a.data(), static_cast<std::streamsize>(buffer_a.size()));
    in_b.read(buffer_b.data(), static_cast<std::streamsize>(buffer_b.size()));
    if (in_a.gcount() != in_b.gcount()) return false;
    if (std::memcmp(buffer_a.data(), buffer_b.data(), static_cast<std::size_t>(in_a.gcount())) != 0) return false;
    if (!in_a || !in_b) return in_a.eof() && in_b.eof();
  }
}

// Runs `work(worker)` on `count` threads and waits for all of them.
template <class Work>
void on_threads(std::size_t count, Work work) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back([&work, i] { work(i); });
  for (auto& thread : threads) thread.join();
}

// --- The engine's run ---

struct Phases {
  double intake = 0;
  double push = 0;
  double pull = 0;
  double fetch = 0;
  double total() const { return intake + push + pull + fetch; }
};

// An account's unit with one folder on a fresh server, and two devices of its owner.
struct World {
  kestrove::test::TestChain chain{61};
  core::Id16 folder = chain.new_node();
  bool built = [this] {
    chain.add_folder_node(chain.owner_device(), folder, "gedeeld");
    return true;
  }();
  kestrove::bench::ServedUnit served{chain};
  kestrove::bench::OwnerDevice device_a{*served.server, chain};
  kestrove::bench::OwnerDevice device_b{*served.server, chain};
};

using Tuning = kestrove::bench::OwnerDevice::Tuning;

std::shared_ptr<engine::Engine> opened(kestrove::bench::OwnerDevice& device, const Tuning& tuning) {
  auto on = device.open_tuned("app-1", tuning);
  for (const auto& pulled : engine::pull_all(*on)) {
    if (!pulled) core::fatal("bench: first pull failed");
  }
  return on;
}

Phases engine_run(const DataSet& set, const stdfs::path& shared_sources, const Tuning& tuning) {
  World world;
  // The intake reads inside A's home only: the sources are linked in.
  const stdfs::path sources = world.device_a.home() / "bron";
  stdfs::create_directories(sources);
  for (std::size_t i = 0; i < set.files; ++i) stdfs::create_hard_link(shared_sources / file_name(i), sources / file_name(i));
  auto a = opened(world.device_a, tuning);
  auto b = opened(world.device_b, tuning);
  const core::Id16 unit = world.chain.folder();
  const sync::model::ItemId parent{unit, world.folder};
  Phases phases;

  std::vector<engine::NewFile> files;
  for (std::size_t i = 0; i < set.files; ++i) files.push_back({file_name(i), sources / file_name(i)});
  auto start = Clock::now();
  auto queued = engine::create_files(*a, parent, files);
  phases.intake = seconds_since(start);
  if (!queued) core::fatal("bench: intake refused: " + queued.error().message());
  for (const auto& one : *queued) {
    if (!one) core::fatal("bench: intake refused a file: " + one.error().message());
  }

  start = Clock::now();
  auto report = engine::push_with(*a, unit, false);
  phases.push = seconds_since(start);
  if (!report) core::fatal("bench: push failed: " + report.error().message());
  if (report->status != sync::model::FolderStatus::ok() || report->outcomes.size() != set.files) {
    core::fatal("bench: the push did not finish every file");
  }
  for (const auto& outcome : report->outcomes) {
    if (!std::holds_alternative<sync::model::OpResult::Done>(outcome.result.value)) {
      core::fatal("bench: a file was not done");
    }
  }

  start = Clock::now();
  auto pulled = engine::pull_with(*b, unit, engine::PullOptions{.ignore_retry_wait = true});
  phases.pull = seconds_since(start);
  if (!pulled || pulled->status != sync::model::FolderStatus::ok()) core::fatal("bench: B's pull failed");

  auto rows = b->with_read([&](store::Connection& c) { return store::tables::live_nodes_in_folder(c, unit); });
  if (!rows) core::fatal("bench: B's nodes not read");
  const stdfs::path out = world.device_b.home() / "Kestrove";
  stdfs::create_directories(out);
  std::vector<engine::FetchRequest> requests;
  for (const auto& row : *rows) {
    if (row.kind != 1) continue;
    requests.push_back({row.node_id, std::nullopt, out / std::string(row.name.begin(), row.name.end())});
  }
  if (requests.size() != set.files) core::fatal("bench: B does not see every file");
  sync::CancelFlag never;
  start = Clock::now();
  auto fetched = engine::fetch_many(*b, unit, requests, never);
  phases.fetch = seconds_since(start);
  if (!fetched) core::fatal("bench: B's fetch failed: " + fetched.error().message());

  for (std::size_t i = 0; i < set.files; ++i) {
    if (!same_file(sources / file_name(i), out / file_name(i))) core::fatal("bench: a fetched file differs");
  }
  return phases;
}

// --- The floor ---

struct Floor {
  double write_a = 0;  // A's copies written and flushed
  double put = 0;
  double get = 0;  // downloads with B's files written and flushed
  double total() const { return write_a + put + get; }
};

struct Piece {
  std::size_t file = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string id;  // the hex BLAKE3 of the bytes, as the server's block routes want it
};

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::vector<char> read_range(const stdfs::path& path, std::size_t offset, std::size_t length) {
  std::vector<char> bytes(length);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) core::fatal("bench: source not opened");
  std::size_t done = 0;
  while (done < length) {
    const auto got = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got <= 0) core::fatal("bench: source not read");
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return bytes;
}

void write_all(int fd, const char* data, std::size_t length, std::size_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const auto put = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (put <= 0) core::fatal("bench: file not written");
    done += static_cast<std::size_t>(put);
  }
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
  auto* into = static_cast<std::vector<char>*>(context);
  into->insert(into->end(), data, data + size * count);
  return size * count;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One connection of the floor: a libcurl handle with the session's header.
class Connection {
 public:
  explicit Connection(const std::string& token) : handle_(curl_easy_init()) {
    if (handle_ == nullptr) core::fatal("bench: no curl handle");
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/octet-stream");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle_, CURLOPT_TCP_NODELAY, 1L);
  }
  ~Connection() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(handle_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void put(const std::string& url, const std::vector<char>& body) {
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 0L);
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &discard);
    perform("PUT");
  }
  std::vector<char> get(const std::string& url, std::size_t expected) {
    std::vector<char> body;
    body.reserve(expected);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body);
    perform("GET");
    if (body.size() != expected) core::fatal("bench: the floor's download has the wrong size");
    return body;
  }

 private:
  void perform(const char* what) {
    if (curl_easy_perform(handle_) != CURLE_OK) core::fatal(std::string("bench: the floor's ") + what + " failed");
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) core::fatal(std::string("bench: the floor's ") + what + " got " + std::to_string(status));
  }

  CURL* handle_;
  curl_slist* headers_ = nullptr;
};

Floor floor_run(const DataSet& set, const stdfs::path& sources, std::size_t connections) {
  kestrove::test::TestChain chain{62};
  kestrove::bench::ServedUnit served{chain};
  kestrove::bench::OwnerDevice device{*served.server, chain};
  const std::string blocks_url = served.server->base_url() + "/api/v1/folders/" + chain.folder().to_uuid_text() +
                                 "/blocks/";
  const stdfs::path copies = device.home() / "a";
  const stdfs::path received = device.home() / "b";
  stdfs::create_directories(copies);
  stdfs::create_directories(received);

  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < set.files; ++i) {
    for (std::size_t offset = 0; offset < set.size; offset += kBlock) {
      pieces.push_back({i, offset, std::min(kBlock, set.size - offset), {}});
    }
  }
  Floor floor;

  // A: each file read, written as a copy and flushed once; its pieces' ids taken on the way.
  std::atomic<std::size_t> next{0};
  auto start = Clock::now();
  on_threads(connections, [&](std::size_t) {
    for (std::size_t file = next++; file < set.files; file = next++) {
      const int fd = ::open((copies / file_name(file)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) core::fatal("bench: copy not created");
      const std::size_t per_file = (set.size + kBlock - 1) / kBlock;
      for (std::size_t k = 0; k < per_file; ++k) {
        Piece& piece = pieces[file * per_file + k];
        const auto bytes = read_range(sources / file_name(file), piece.offset, piece.length);
        write_all(fd, bytes.data(), bytes.size(), piece.offset);
      }
      if (::fsync(fd) != 0) core::fatal("bench: copy not flushed");
      ::close(fd);
    }
  });
  floor.write_a = seconds_since(start);
  for (auto& piece : pieces) {
    const auto bytes = read_range(copies / file_name(piece.file), piece.offset, piece.length);
    piece.id = hex(core::crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }

  // The uploads.
  next = 0;
  start = Clock::now();
  on_threads(connections, [&](std::size_t) {
    Connection connection(device.token());
    for (std::size_t i = next++; i < pieces.size(); i = next++) {
      const auto& piece = pieces[i];
      connection.put(blocks_url + piece.id, read_range(copies / file_name(piece.file), piece.offset, piece.length));
    }
  });
  floor.put = seconds_since(start);

  // The downloads, each written at its place in B's file; the last piece of a file flushes it.
  std::vector<std::atomic<std::size_t>> left(set.files);
  for (auto& count : left) count = (set.size + kBlock - 1) / kBlock;
  next = 0;
  start = Clock::now();
  on_threads(connections, [&](std::size_t) {
    Connection connection(device.token());
    for (std::size_t i = next++; i < pieces.size(); i = next++) {
      const auto& piece = pieces[i];
      const auto bytes = connection.get(blocks_url + piece.id, piece.length);
      const int fd = ::open((received / file_name(piece.file)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) core::fatal("bench: received file not opened");
      write_all(fd, bytes.data(), bytes.size(), piece.offset);
      if (--left[piece.file] == 0 && ::fsync(fd) != 0) core::fatal("bench: received file not flushed");
      ::close(fd);
    }
  });
  floor.get = seconds_since(start);
  for (std::size_t i = 0; i < set.files; ++i) {
    if (!same_file(sources / file_name(i), received / file_name(i))) core::fatal("bench: a floor file differs");
  }
  return floor;
}

// A temporary folder for the sources, removed with it.
struct Scratch {
  stdfs::path path;
  Scratch() {
    std::string pattern = (stdfs::temp_directory_path() / "kestrove-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) core::fatal("bench: no temporary directory");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    stdfs::remove_all(path, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int bench_main(int argc, char** argv) {
  bool quick = false;
  bool small = false;
  bool large = false;
  int rounds = 1;
  std::size_t transfers = 0;
  std::size_t push_group = 0;
  bool offer_after_uploads = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--small") {
      small = true;
    } else if (arg == "--large") {
      large = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--transfers" && i + 1 < argc) {
      transfers = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--push-group" && i + 1 < argc) {
      push_group = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--offer-after-uploads") {
      offer_after_uploads = true;
    } else {
      std::fprintf(stderr,
                   "usage: e2e_bench [--quick | --small | --large] [--rounds N] [--transfers N] [--push-group N]"
                   " [--offer-after-uploads]\n");
      return 2;
    }
  }
  const std::size_t cpus = pin_to_three_cpus();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::size_t in_flight = transfers != 0 ? transfers : engine::kDefaultTransfers;
  std::printf("pinned to %zu CPUs; %zu transfers at once (the floor: as many connections)\n", cpus, in_flight);

  std::vector<DataSet> sets;
  if (quick) {
    sets = {{"64 MiB file", 1, std::size_t{64} << 20}, {"1000 x 4 KiB", 1000, 4096}};
  } else if (small) {
    sets = {{"1000 x 4 KiB", 1000, 4096}, {"10000 x 4 KiB", 10000, 4096}};
  } else if (large) {
    sets = {{"1 GiB file", 1, std::size_t{1} << 30}};
  } else {
    sets = {{"1 GiB file", 1, std::size_t{1} << 30}, {"1000 x 4 KiB", 1000, 4096}, {"10000 x 4 KiB", 10000, 4096}};
  }
  std::printf("%-14s %8s %8s %8s %8s %8s | %8s %8s %8s %8s | %6s\n", "data set", "total", "intake", "push", "pull",
              "fetch", "floor", "copy A", "put", "get+B", "ratio");
  std::vector<double> totals;
  for (const auto& set : sets) {
    const Scratch scratch;
    const stdfs::path sources = scratch.path / "bron";
    write_sources(set, sources);
    std::vector<double> total;
    std::vector<double> floors;
    for (int round = 0; round < rounds; ++round) {
      const Phases phases = engine_run(set, sources, Tuning{in_flight, push_group, offer_after_uploads});
      const Floor floor = floor_run(set, sources, in_flight);
      total.push_back(phases.total());
      floors.push_back(floor.total());
      std::printf("%-14s %8.2f %8.2f %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f %8.2f | %6.2f\n", set.label.c_str(),
                  phases.total(), phases.intake, phases.push, phases.pull, phases.fetch, floor.total(), floor.write_a,
                  floor.put, floor.get, phases.total() / floor.total());
      std::fflush(stdout);
    }
    const double t = median(total);
    const double f = median(floors);
    totals.push_back(t);
    kestrove::bench::report_target("e2e_bench", set.label + ": total / floor", t / f, kestrove::bench::Aim::AtMost,
                                   1.5);
  }
  if (!quick && !large) {
    kestrove::bench::report_target("e2e_bench", "total at 10000 files / total at 1000 files",
                                   totals[sets.size() - 1] / totals[sets.size() - 2],
                                   kestrove::bench::Aim::AtMost, 10);
  }
  curl_global_cleanup();
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("e2e_bench", bench_main);

}  // namespace e2e_bench
