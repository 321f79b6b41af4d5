// The writer's test bed: a fake core with a home unit, a bridge over fakes (the app counted as running, so a
// push request only posts "werk"), the container's request channel and remembered-id files in a temporary
// directory, and helpers to write source files and read what reached the app.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fakes/bridge_fakes.h"
#include "fakes/writer_fakes.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/writer/writer.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::fileprovider::writer::testing {

using appshared::requests::ExtensionNotice;
using fakes::FakeWriterCore;
using kern::error::CoreError;
namespace records = kern::records;

struct WriterTest : ::testing::Test {
  // The clock and directory come first because later members are built from them, and members are
  // destroyed in reverse order, so both outlive whatever refers to them.
  platform::clock::FakeClock clock;
  kestrove::test::TempDir dir{"writer"};
  std::shared_ptr<bridge::fakes::FakeCore> bridge_core = std::make_shared<bridge::fakes::FakeCore>(clock);
  std::shared_ptr<bridge::fakes::FakeManager> manager = std::make_shared<bridge::fakes::FakeManager>(clock);
  bridge::fakes::RecordingSignals signals;
  std::unique_ptr<bridge::CoreBridge> bridge;
  // Separate from bridge_core: the writer asks this one, the bridge the other. A test in which
  // both must agree, for instance on a unit being read-only, has to set the state in both.
  std::shared_ptr<FakeWriterCore> core = std::make_shared<FakeWriterCore>();
  int core_asked = 0;
  std::vector<std::string> pending_deletes;
  std::unique_ptr<Writer> writer;
  std::filesystem::path tmp;
  std::filesystem::path sources;
  core::CancelFlag never;

  // Creates only the source directory. tmp is just a path at this point, which is why
  // clones_left() copes with its absence.
  void SetUp() override {
    tmp = dir.path() / "tmp";
    sources = dir.path() / "bron";
    std::filesystem::create_directories(sources);
    rebuild(manager, tmp);
  }
  // A new bridge (over `domain` and the temporary directory `temp`) and a writer over it.
  void rebuild(std::shared_ptr<bridge::DomainManager> domain, const std::filesystem::path& temp) {
    // The writer refers to the bridge, so it has to go before the bridge is replaced below.
    writer.reset();
    bridge = std::make_unique<bridge::CoreBridge>(bridge::BridgeEnv{
        .clock = clock,
        .open = [this](const std::filesystem::path&) -> CoreResult<std::shared_ptr<bridge::BridgeCore>> {
          return bridge_core;
        },
        .app_running = [] { return true; },
        .signals = &signals,
        .container = dir.path(),
    });
    bridge->configure(std::move(domain), temp);
    // Built after the bridge because it takes a reference to it. The callbacks capture this and
    // read the members when called, so a test can swap core afterwards.
    writer = std::make_unique<Writer>(WriterEnv{
        .bridge = *bridge,
        .core = [this]() -> CoreResult<std::shared_ptr<WriterCore>> {
          ++core_asked;
          return core;
        },
        .clock = clock,
        .container = dir.path(),
        .add_pending_delete = [this](const std::string& id) { pending_deletes.push_back(id); },
    });
  }
  // Takes down the writer before the bridge it refers to. A second call does nothing, which tests
  // that call TearDown themselves rely on.
  void TearDown() override {
    writer.reset();
    bridge.reset();
  }

  std::filesystem::path source(const std::string& name, const std::string& content) {
    auto path = sources / name;
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is returned. An existing file of that name is overwritten.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  int werk() { return signals.count(appshared::requests::kWorkSignal); }
  std::vector<ExtensionNotice> notices() {
    std::vector<ExtensionNotice> out;
    appshared::container::PathLayout layout(dir.path());
    // Draining consumes the requests, so a second call returns only notices left since the first.
    // Requests of other types are taken out as well and dropped.
    for (const auto& request : appshared::requests::drain(layout.requests(), clock.wall_now())) {
      if (const auto* notice = std::get_if<appshared::requests::Notice>(&request)) out.push_back(notice->notice);
    }
    return out;
  }
  appshared::extension::RememberedIds remembered(std::string_view file) {
    // Loads the file anew on every call; the result is a snapshot that does not follow later
    // changes.
    return appshared::extension::RememberedIds::load(dir.path() / file);
  }
  // The clone directories left in the temporary directory.
  int clones_left() {
    int count = 0;
    // Iterating over a missing directory would throw, so an absent tmp counts as no clones.
    if (!std::filesystem::exists(tmp)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
      if (entry.path().filename().string().starts_with("kloon-")) ++count;
    }
    return count;
  }
  static std::int64_t host_code(const WriterError& error) {
    if (const auto* host = std::get_if<errors::HostError>(&error)) return host->code;
    // Errors that are not a HostError give 0, so comparing with a real code also fails when the
    // error is of another type.
    return 0;
  }
  static bool is_retry_later(const WriterError& error) {
    if (const auto* core_error = std::get_if<CoreError>(&error)) {
      const auto* waiting = core_error->get_if<CoreError::Busy>();
      // Retry later has two forms: a Busy with nothing pending, or the host's kRetryLater in the
      // file domain. A Busy with pending 2 is not accepted, nor is a CoreError of another kind.
      return waiting && waiting->pending == 0;
    }
    const auto* host = std::get_if<errors::HostError>(&error);
    return host && host->domain == errors::kFileDomain && host->code == errors::file_code::kRetryLater;
  }
  // A shared unit "gedeeld" mounted at "home/mount" in the home root.
  void mount_shared(bool read_only, std::optional<bool> owned) {
    // A mount takes two items: the mount point, which lives in the home unit and names the other
    // unit, and that unit's own root, which has no parent.
    auto mount = fakes::folder_item("home/mount", FakeWriterCore::kRoot, "Gedeeld");
    mount.mount = "gedeeld";
    core->put(mount);
    core->put(fakes::folder_item("gedeeld/root", std::nullopt, "Gedeeld"));
    std::scoped_lock lock(core->mutex);
    core->read_only["gedeeld"] = read_only;
    // Without a value no entry is made, so a test can tell unknown ownership apart from a unit
    // known to belong to someone else.
    if (owned) core->owned["gedeeld"] = *owned;
  }
};

}  // namespace kestrove::fileprovider::writer::testing
