// What the engine benchmarks stand on: a unit's chain served by the behaving loopback server, and a device of
// the unit's owner with a profile home of its own (its profile sealed under a key-encryption key, a signed
// writer certificate, a session opened on the server), over which engines open with the system clock. The
// profile is made directly, as the engine tests make it; the home is removed with the device.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/client/api/api.h"
#include "kestrove/client/key_store.h"
#include "kestrove/client/profile.h"
#include "kestrove/client/profile_api.h"
#include "kestrove/core/account.h"
#include "kestrove/core/random.h"
#include "kestrove/core/writer.h"
#include "kestrove/sync/clock.h"
#include "kestrove/sync/engine.h"
#include "kestrove/testserver/behaving_server.h"

#include "engine/core/engine.h"
#include "fs/std_fs.h"
#include "served_chain.h"

namespace kestrove::bench {

// Saves in `home` the profile a login leaves for the device `writer` of `user`: its account secret wrapped under
// `kek`, the writer's secret and certificate, and the session's token when there is one. False when not saved.
inline bool save_profile(const std::filesystem::path& home, const std::string& server, const std::string& email,
                         const core::Id16& user, const core::Id16& writer, const core::AccountSecret& account,
                         const core::WriterSecret& writer_secret, const std::vector<std::uint8_t>& cert,
                         const std::string* token, const core::SecretKey32& kek, core::RandomSource& random) {
  client::Profile profile;
  profile.server = server;
  profile.email = email;
  profile.user_id = user;
  profile.writer_id = writer;
  profile.kdf_params = {0x01};
  profile.wrapped_account_secret =
      core::account::wrap(account, core::account::WrapLabel::AccountSecret, user, kek, random);
  client::Secrets secrets;
  secrets.writer_secret = writer_secret.seed().clone();
  secrets.writer_cert = cert;
  if (token != nullptr) secrets.access_token = core::SecretBuffer::from_text(*token);
  return profile.save(home, kek, secrets, random).has_value();
}

// The server with the chain on it. A failure to set it up ends the program: a benchmark has nothing to measure.
struct ServedUnit {
  std::unique_ptr<testserver::BehavingServer> server;

  explicit ServedUnit(const test::TestChain& chain) {
    server = testserver::BehavingServer::start(core::system_random());
    if (!server) core::fatal("bench: no loopback server");
    if (!test::serve_chain(*server, chain)) core::fatal("bench: chain refused");
  }
};

class OwnerDevice {
 public:
  OwnerDevice(testserver::BehavingServer& server, const test::TestChain& chain) : server_(server) {
    auto& random = core::system_random();
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrove-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) core::fatal("bench: no temporary directory");
    home_ = pattern;
    const auto& owner = chain.owner();
    user_ = owner.user;
    writer_ = core::Id16::random(random);
    random.fill(kek_.fill());
    auto writer_secret = core::WriterSecret::generate(random);
    auto cert = core::WriterCert::issue(owner.secret, owner.user, writer_, core::WriterKind::Device,
                                        core::WriterScope::Full, std::nullopt, writer_secret.public_key(), 1000);
    if (!cert) core::fatal("bench: no certificate");
    std::vector<std::vector<std::uint8_t>> certs{cert->encode()};
    if (!server.add_account(owner.user, owner.email, owner.keys.encode(), std::move(certs))) {
      core::fatal("bench: device refused");
    }
    auto session = server.open_session(owner.user, writer_);
    if (!session) core::fatal("bench: no session");
    token_ = *session;
    if (!save_profile(home_, server.base_url(), owner.email, owner.user, writer_, owner.secret, writer_secret,
                      cert->encode(), &token_, kek_, random)) {
      core::fatal("bench: profile not saved");
    }
  }
  ~OwnerDevice() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  OwnerDevice(const OwnerDevice&) = delete;
  OwnerDevice& operator=(const OwnerDevice&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path db() const { return home_ / "toestand.sqlite"; }
  const std::string& token() const { return token_; }
  const core::SecretKey32& kek() const { return kek_; }
  const std::shared_ptr<sync::Clock>& clock() const { return clock_; }

  // Removes the state database, so that the next engine starts from nothing.
  void forget_state() const {
    std::error_code ignored;
    for (const auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db().string() + suffix, ignored);
  }

  std::shared_ptr<sync::engine::Engine> open(const std::string& holder = "app-1") { return open_with(holder, {}); }
  // As `open`, with at most `transfers` uploads and fetches at once, the push's group size (0: the engine's
  // defaults), and the push told to offer its links only once all its files are up when asked.
  struct Tuning {
    std::size_t transfers = 0;
    std::size_t push_group = 0;
    bool offer_after_uploads = false;
  };
  std::shared_ptr<sync::engine::Engine> open_tuned(const std::string& holder, const Tuning& tuning) {
    return open_with(holder, {}, tuning.transfers, tuning.push_group, tuning.offer_after_uploads);
  }
  // As `open`, with the engine's temporary folder under the home ("tmp"), as the engine object opens its engine.
  std::shared_ptr<sync::engine::Engine> open_as_core(const std::string& holder) {
    std::filesystem::create_directories(home_ / "tmp");
    return open_with(holder, home_ / "tmp");
  }

 private:
  std::shared_ptr<sync::engine::Engine> open_with(const std::string& holder,
                                                  std::optional<std::filesystem::path> temp_dir,
                                                  std::size_t transfers = 0, std::size_t push_group = 0,
                                                  bool offer_after_uploads = false) {
    sync::engine::EngineConfig config;
    config.transfers = transfers;
    config.push_group = push_group;
    config.offer_after_uploads = offer_after_uploads;
    config.home = home_;
    config.db_path = db();
    if (temp_dir) config.temp_dir = *temp_dir;
    config.kek = kek_.clone();
    config.holder = holder;
    config.identity = {"bench", server_.base_url(), user_, writer_};
    config.clock = clock_;
    auto opened = sync::engine::open_engine(std::move(config));
    if (!opened) core::fatal("bench: engine not opened: " + opened.error().message());
    return *opened;
  }

  testserver::BehavingServer& server_;
  std::filesystem::path home_;
  core::Id16 user_;
  core::Id16 writer_;
  core::SecretKey32 kek_;
  std::string token_;
  std::shared_ptr<sync::Clock> clock_ = std::make_shared<sync::SystemClock>();
};

}  // namespace kestrove::bench
