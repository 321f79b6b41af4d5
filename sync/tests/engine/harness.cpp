/*
 * Builds both ends of an engine test: a loopback server that knows the accounts and sessions, and
 * for each device a profile on disk from which an engine can open. An account is created or
 * adopted first, a device is then registered for it, and opening turns that device and the options
 * into an engine configuration. Engines opened here share the harness's one clock, so advancing it
 * moves time for all of them. Accounts and devices sit behind unique pointers, so references
 * handed out stay valid as more are added.
 */
#include "engine/harness.h"

#include <stdexcept>

namespace kestrove::sync::engine::test {

EventSink EventLog::sink() {
  // The sink keeps a pointer to this log, so the log must outlive every engine that emits into it.
  // The event is copied together before the lock is taken, which then covers only the append.
  return [this](Level level, std::string_view message, std::span<const Field> fields) {
    Event event{level, std::string(message), {}};
    for (const auto& field : fields) event.fields.emplace_back(std::string(field.name), field.value);
    std::scoped_lock lock(mutex_);
    events_.push_back(std::move(event));
  };
}

std::vector<EventLog::Event> EventLog::events() const {
  std::scoped_lock lock(mutex_);
  return events_;
}

std::optional<std::string> EventLog::field_of(std::string_view message, std::string_view field) const {
  std::scoped_lock lock(mutex_);
  // The search runs from newest to oldest and passes over a matching message that lacks the field:
  // after one event with op_id 5 and a later one without it, the answer is 5.
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->message != message) continue;
    for (const auto& [name, value] : it->fields) {
      if (name == field) return value;
    }
  }
  return std::nullopt;
}

Harness::Harness() : server_(testserver::BehavingServer::start(core::system_random())) {
  if (!server_) throw std::runtime_error("the loopback server did not start");
}

Harness::Harness(const fs::path& server_data) {
  // The options are kept in a member because start_server opens the next server from them.
  server_options_.data_dir = server_data;
  auto opened = testserver::BehavingServer::open(core::system_random(), server_options_);
  if (!opened) throw std::runtime_error(opened.error());
  server_ = std::move(*opened);
}

void Harness::restart_server() {
  stop_server();
  start_server();
}

void Harness::stop_server() {
  // The port must be read before the server is destroyed. Reusing it keeps the base URL stored in
  // existing profiles valid after a restart.
  server_options_.http.port = server_->http().port();
  // From here until start_server the pointer is null, so server(), adding devices and opening
  // engines must wait.
  server_.reset();
}

void Harness::start_server() {
  auto opened = testserver::BehavingServer::open(core::system_random(), server_options_);
  if (!opened) throw std::runtime_error(opened.error());
  server_ = std::move(*opened);
}

const Account& Harness::add_account(std::string email) {
  auto secret = core::AccountSecret::generate(core::system_random());
  const auto user = core::Id16::random(core::system_random());
  // The public keys are derived before the secret is moved into the account. The server first
  // hears of the account in add_signing_device.
  auto keys = secret.public_keys(user);
  accounts_.push_back(std::make_unique<Account>(Account{user, std::move(email), std::move(secret), keys}));
  return *accounts_.back();
}

const Account& Harness::adopt(const kestrove::test::ChainAccount& account) {
  accounts_.push_back(
      std::make_unique<Account>(Account{account.user, account.email, account.secret.clone(), account.keys}));
  return *accounts_.back();
}

void Harness::serve(const kestrove::test::TestChain& chain) {
  // A failed assertion leaves only this function; the calling test runs on unless it checks for
  // fatal failures itself.
  const auto served = kestrove::test::serve_chain(*server_, chain);
  ASSERT_TRUE(served.has_value()) << served.error();
}

Device& Harness::add_device(const Account& account) {
  auto& random = core::system_random();
  const auto writer = core::Id16::random(random);
  auto writer_secret = core::WriterSecret::generate(random);
  auto cert = core::WriterCert::issue(account.secret, account.user, writer, core::WriterKind::Device,
                                      core::WriterScope::Full, std::nullopt, writer_secret.public_key(), 1000);
  EXPECT_TRUE(cert.has_value());
  return add_signing_device(account, writer, writer_secret, cert->encode());
}

Device& Harness::add_chain_device(const Account& account, const kestrove::test::ChainDevice& chain_device) {
  return add_signing_device(account, chain_device.writer, chain_device.secret, chain_device.cert.encode());
}

Device& Harness::add_signing_device(const Account& account, const core::Id16& writer,
                                    const core::WriterSecret& writer_secret,
                                    const std::vector<std::uint8_t>& cert_bytes) {
  auto& random = core::system_random();
  auto device = std::make_unique<Device>();
  // The device keeps a plain pointer, so the account must be one held by this harness, not a
  // temporary copy.
  device->account = &account;
  device->writer = writer;
  device->home = std::make_unique<kestrove::test::TempDir>("engine");
  random.fill(device->kek.fill());
  std::vector<std::vector<std::uint8_t>> certs{cert_bytes};
  // The account is registered before the session is opened for its writer. This runs once per
  // device, so a second device repeats it with the same user and keys but only its own
  // certificate.
  EXPECT_TRUE(server_->add_account(account.user, account.email, account.keys.encode(), std::move(certs)));
  const auto token = server_->open_session(account.user, device->writer);
  EXPECT_TRUE(token.has_value());

  client::Profile profile;
  profile.server = server_->base_url();
  profile.email = account.email;
  profile.user_id = account.user;
  profile.writer_id = device->writer;
  profile.kdf_params = {0x01};
  // Each device wraps the shared account secret under its own random key, so one device's key does
  // not open another's profile.
  profile.wrapped_account_secret =
      core::account::wrap(account.secret, core::account::WrapLabel::AccountSecret, account.user, device->kek, random);
  client::Secrets secrets;
  secrets.writer_secret = writer_secret.seed().clone();
  secrets.writer_cert = cert_bytes;
  secrets.access_token = core::SecretBuffer::from_text(token.value_or(""));
  EXPECT_TRUE(profile.save(device->home->path(), device->kek, secrets, random).has_value());
  devices_.push_back(std::move(device));
  return *devices_.back();
}

std::shared_ptr<client::ProfileKeyStore> Harness::key_store(const Device& device) {
  auto store = client::ProfileKeyStore::open(device.home->path(), device.kek.clone(), core::system_random());
  EXPECT_TRUE(store.has_value());
  return store ? *store : nullptr;
}

Result<std::shared_ptr<Engine>> Harness::open(const Device& device, OpenOptions options) {
  EngineConfig config;
  config.home = device.home->path();
  config.db_path = device.db_path();
  config.kek = device.kek.clone();
  config.holder = options.holder;
  config.default_always_local = options.default_always_local;
  config.identity = identity_of(device);
  config.events = std::move(options.events);
  config.key_store = options.key_store;
  config.transfers = options.transfers;
  config.push_group = options.push_group;
  config.offer_after_uploads = options.offer_after_uploads;
  config.fetch_group = options.fetch_group;
  // Without a wrapper the file system is left unset in the configuration; with one, it receives a
  // standard file system rooted at the device's home.
  if (options.wrap_fs) {
    auto local_fs = sync::fs::StdFs::create({device.home->path()}, core::system_random());
    EXPECT_TRUE(local_fs.has_value());
    config.fs = options.wrap_fs(std::move(*local_fs));
  }
  config.clock = clock_;
  config.random = &core::system_random();
  return open_engine(std::move(config));
}

EngineIdentity Harness::identity_of(const Device& device) const {
  const auto& email = device.account->email;
  const auto at = email.find('@');
  std::string name = email.substr(0, at);
  if (name.empty()) name = "Kestrove";
  return EngineIdentity{name, server_->base_url(), device.account->user, device.writer};
}

}  // namespace kestrove::sync::engine::test
