// The engine tests' harness, shared by every engine test: a fake clock, the behaving loopback server, accounts
// with real keys known to that server, and devices of an account, each with a temporary profile home
// ("profiel.json" sealed under a key-encryption key of its own, a signed writer certificate, a session opened
// on the server) and its state database. Engines open over a device: two engines over one device share the
// database and the profile under their own holder labels (the app and the extension); engines over two devices
// have separate databases and profiles (two devices).
//
// Profiles are made directly, as the client's session tests make them, not through a login: the account flows
// are a layer of their own. The device's session is opened on the server, so its access token works; its
// refresh token is empty.
// One harness per test; not for sharing between threads (the engines it opens are).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/api/api.h"
#include "kestrove/client/key_store.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/profile_api.h"
#include "kestrove/core/account.h"
#include "kestrove/core/random.h"
#include "kestrove/core/writer.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/testserver/behaving_server.h"

#include "engine/core/engine.h"
#include "fakes/fake_clock.h"
#include "fs/std_fs.h"
#include "served_chain.h"
#include "store/tables/leases.h"

namespace kestrove::sync::engine::test {

namespace fs = std::filesystem;

// A text's bytes, as file contents and names are given.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct Account {
  core::Id16 user;
  std::string email;
  core::AccountSecret secret;
  core::AccountPublicKeys keys;
};

// One device of an account: its profile home, with the state database "toestand.sqlite" beside the profile.
struct Device {
  const Account* account = nullptr;
  core::Id16 writer;
  std::unique_ptr<kestrove::test::TempDir> home;
  core::SecretKey32 kek;
  fs::path db_path() const { return home->path() / "toestand.sqlite"; }
};

// Diagnostic events an engine emitted, in order.
class EventLog {
 public:
  struct Event {
    Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  EventSink sink();
  std::vector<Event> events() const;
  // The value of `field` of the last event with this message, or none.
  std::optional<std::string> field_of(std::string_view message, std::string_view field) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class Harness {
 public:
  Harness();
  // A server that keeps its state in `server_data`, so that it can be stopped and started again.
  explicit Harness(const fs::path& server_data);
  // Stops the server (its open connections end) and starts it again on the same data folder and port.
  void restart_server();
  // Stops the server: its open connections end and its port refuses new ones until start_server.
  void stop_server();
  void start_server();

  testserver::BehavingServer& server() { return *server_; }
  std::shared_ptr<sync::test::FakeClock> clock() const { return clock_; }

  // A new account, known to the server with no device yet.
  const Account& add_account(std::string email);

  // An account a test chain made (its owner or a member), taken over with its keys so that devices can be
  // added to it here.
  const Account& adopt(const kestrove::test::ChainAccount& account);

  // Puts the chain on the server: its accounts with their devices, then the unit with every link built so far.
  void serve(const kestrove::test::TestChain& chain);

  // A device of `account` with its profile home; the server knows its certificate and has a session for it.
  Device& add_device(const Account& account);

  // A device of `account` that signs as `chain_device`, a writer a test chain already registered; the server knows
  // its certificate and has a session for it.
  Device& add_chain_device(const Account& account, const kestrove::test::ChainDevice& chain_device);

  // A new profile key store over the device's home (each program opens its own).
  std::shared_ptr<client::ProfileKeyStore> key_store(const Device& device);

  struct OpenOptions {
    std::string holder = "app-1";
    bool default_always_local = false;
    // When set, the engine's key store instead of a fresh ProfileKeyStore over the device's home (the server
    // client still reads its tokens through one of those).
    std::shared_ptr<client::KeyStore> key_store;
    EventSink events;
    // When set, the engine's file system is what this makes of the standard one (a test's fault-injecting
    // wrapper, say).
    std::function<std::shared_ptr<sync::fs::LocalFs>(std::shared_ptr<sync::fs::LocalFs>)> wrap_fs;
    // Block uploads and file fetches at once; 0: the engine's default.
    std::size_t transfers = 0;
    // Small new files per shared transaction of a push; 0: the engine's default.
    std::size_t push_group = 0;
    // A push round offers its links only once all its files are uploaded.
    bool offer_after_uploads = false;
    // Files of a fetch batch flushed together; 0: the engine's default.
    std::size_t fetch_group = 0;
  };

  // Opens an engine over the device's database and profile, through the front door.
  Result<std::shared_ptr<Engine>> open(const Device& device, OpenOptions options);
  Result<std::shared_ptr<Engine>> open(const Device& device) { return open(device, OpenOptions{}); }

  EngineIdentity identity_of(const Device& device) const;

 private:
  // The device's profile home and the server's record of it, for a writer signed by `cert_bytes`.
  Device& add_signing_device(const Account& account, const core::Id16& writer, const core::WriterSecret& writer_secret,
                             const std::vector<std::uint8_t>& cert_bytes);

  std::shared_ptr<sync::test::FakeClock> clock_ = std::make_shared<sync::test::FakeClock>();
  testserver::BehavingOptions server_options_;
  std::unique_ptr<testserver::BehavingServer> server_;
  std::vector<std::unique_ptr<Account>> accounts_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// A harness with one account and one device: the common case.
class EngineTest : public ::testing::Test {
 protected:
  Harness harness_;
  const Account& ana_ = harness_.add_account("ana@example.test");
  Device& phone_ = harness_.add_device(ana_);
};

}  // namespace kestrove::sync::engine::test
