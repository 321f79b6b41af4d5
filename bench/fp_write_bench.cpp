// A new file of 1 GiB through the extension's writer (its private clone in the host's temporary directory,
// then the core's createFileItem of the clone) against the core's createFileItem of the same file alone,
// side by side in one run over one core opened through the bindings; each measure is the best of several
// rounds, the paths taken in turn. Target: the core alone takes at least 0.9 of the writer's time where the
// file system has reflinks (the clone then costs next to nothing). Also printed: the clone's plain copy (the
// fallback where reflinks are refused) alone, and whether this file system gave reflinks at all. Everything
// lives under TMPDIR: point it at a file system with reflinks (XFS with reflink=1, btrfs) to measure the
// target, at one without (ext4) to see what the fallback copy costs.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kestrove/core/fatal.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/writer/clone.h"
#include "kestrove/fileprovider/writer/kern_writer_core.h"
#include "kestrove/fileprovider/writer/writer.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/clock.h"

#include "bench_device.h"
#include "engine/core/engine.h"
#include "folder_feed.h"
#include "kestrove/sync/sync.h"
#include "programs.h"
#include "served_chain.h"
#include "target_line.h"

namespace fp_write_bench {

namespace bench = kestrove::bench;
namespace core = kestrove::core;
namespace fp = kestrove::fileprovider;
using kestrove::kern::synccore::SyncCore;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;
constexpr int kRounds = 3;

void write_source(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(std::size_t{1} << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!out) core::fatal("bench: source not written");
}

// The bindings' core with the destination folder standing in as the root item: the unit of this benchmark is
// no account root, and the writer needs a root only for the host's containers.
class RootedCore final : public fp::writer::KernWriterCore {
 public:
  RootedCore(std::shared_ptr<SyncCore> core, std::string root)
      : KernWriterCore(std::move(core)), root_(std::move(root)) {}
  fp::writer::CoreResult<std::optional<kestrove::kern::records::CoreItem>> root_item() override {
    return item(root_);
  }

 private:
  std::string root_;
};

int bench_main(int, char**) {
  // A unit of the owner on the loopback server, loaded by the device, with one folder to create into.
  kestrove::test::TestChain chain(21);
  const core::Id16 folder_node = chain.new_node();
  chain.add_folder_node(chain.owner_device(), folder_node, "bestemming");
  auto server = kestrove::testserver::BehavingServer::start(core::system_random());
  if (!server) core::fatal("bench: no loopback server");
  if (!kestrove::test::serve_chain(*server, chain)) core::fatal("bench: chain refused");
  bench::OwnerDevice device(*server, chain);
  {
    auto loader = device.open_as_core("bench-loader");
    namespace engine = kestrove::sync::engine;
    if (auto listed = engine::folders(*loader); !listed) core::fatal("bench: no unit list");
    if (auto loaded = engine::pull_with(*loader, chain.folder(), {.ignore_retry_wait = true}); !loaded) {
      core::fatal("bench: the unit was not loaded: " + loaded.error().message());
    }
  }
  kestrove::kern::records::CoreConfig core_config{device.home().string(),
                                                  device.db().string(),
                                                  (device.home() / "tmp").string(),
                                                  kestrove::kern::records::Secret::from_bytes(device.kek().view()),
                                                  "extensie",
                                                  false,
                                                  ""};
  auto opened = SyncCore::open(core_config);
  if (!opened) core::fatal("bench: core not opened through the bindings: " + opened.error().describe());
  std::shared_ptr<SyncCore> sync_core = *opened;
  const std::string folder = chain.folder().to_uuid_text() + "/" + folder_node.to_uuid_text();
  auto writer_core = std::make_shared<RootedCore>(sync_core, folder);

  const auto& clock = kestrove::platform::clock::system_clock();
  fp::bridge::CoreBridge bridge(fp::bridge::BridgeEnv{
      .clock = clock,
      .open = [](const std::filesystem::path&) -> fp::bridge::CoreResult<std::shared_ptr<fp::bridge::BridgeCore>> {
        return std::unexpected(kestrove::kern::error::CoreError::busy(0));
      },
      .app_running = [] { return true; },
      .signals = nullptr,
      .container = device.home(),
  });
  fp::writer::Writer writer(fp::writer::WriterEnv{
      .bridge = bridge,
      .core = [&]() -> fp::writer::CoreResult<std::shared_ptr<fp::writer::WriterCore>> { return writer_core; },
      .clock = clock,
      .container = device.home(),
      .add_pending_delete = {},
  });

  const auto source = device.home() / "bron.bin";
  write_source(source);
  const auto temp = device.home() / "host-tmp";

  bool reflinked = false;
  int made = 0;
  const bench::Best create = bench::best_of(
      kRounds, bench::Order::Alternating,
      [&] {
        auto name = "kern-" + std::to_string(made++) + ".bin";
        auto created = sync_core->create_file_item(folder, name, source.string(), false);
        if (!created) core::fatal("bench: createFileItem failed: " + created.error().describe());
      },
      [&] {
        fp::writer::CreateRequest request{.name = "schrijver-" + std::to_string(made++) + ".bin",
                                          .parent = fp::writer::ItemRef::item(folder),
                                          .url = source};
        auto answer = writer.create(request, temp);
        if (!answer) core::fatal("bench: the writer's create failed: " + fp::writer::kind(answer.error()));
      });
  double copy_ms = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    auto begin = bench::Clock::now();
    auto clone = fp::writer::Clone::make(source, temp, fp::writer::Clone::Mode::CopyOnly);
    if (!clone) core::fatal("bench: copy failed: " + clone.error().code.message());
    copy_ms = std::min(copy_ms, bench::ms_since(begin));
  }
  {
    auto probe = fp::writer::Clone::make(source, temp);
    if (!probe) core::fatal("bench: clone failed: " + probe.error().code.message());
    reflinked = probe->reflinked();
  }

  std::printf("1 GiB new file: createFileItem alone %.1f ms, through the writer %.1f ms (clone by %s)\n",
              create.engine, create.core, reflinked ? "reflink" : "copy");
  std::printf("the clone's fallback copy (copy_file_range; some file systems share blocks there too) of 1 GiB "
              "alone: %.1f ms (%.2f of createFileItem's time)\n",
              copy_ms, copy_ms / create.engine);
  if (reflinked) {
    bench::report_target("fp_write_bench", "1 GiB create: core alone / writer", create.engine / create.core,
                         bench::Aim::AtLeast, 0.9);
  } else {
    std::printf("this file system gives no reflinks: the writer paid the plain copy (core alone / writer %.2f);"
                " the reflink target is not measured here\n",
                create.engine / create.core);
  }
  return 0;
}

[[maybe_unused]] const bool added = kestrove::bench::add_program("fp_write_bench", bench_main);

}  // namespace fp_write_bench
