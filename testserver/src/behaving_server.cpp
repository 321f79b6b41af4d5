/*
 * Runs an HTTP test server on the loopback address on top of an in-memory model, and lets a test
 * look into that model, change it or make it misbehave while clients talk to it. Test calls and
 * request handlers meet in one shared state behind one mutex; helpers whose names end in _locked
 * are called with it held. A request passes the hook, the rate limit, the drawn fault and the wait
 * before its handler runs, and saving and reply faults come after. Setters plant switches that a
 * later request picks up.
 */
#include "kestrove/testserver/behaving_server.h"

#include "behaving_internal.h"

namespace kestrove::testserver {

using behaving::json;
using behaving::Refusal;

// Adds nothing to behaving::ServerState but its constructors, so helpers such as draw_random_fault
// can take the base type and need not know this class.
struct BehavingServer::State : behaving::ServerState {
  using ServerState::ServerState;
};

namespace {

// Saves what a test's call changed when it returns, under the lock it took before (nothing without a data
// folder); a save that fails leaves the change in memory for the next one.
struct SaveOnExit {
  behaving::ServerState& state;
  // Must be declared after the lock in the same scope: locals are destroyed in reverse order, so
  // the save then runs while the mutex is still held. It also runs on early returns. Destructors
  // are noexcept, so a Refusal that got out of here would end the process.
  ~SaveOnExit() {
    try {
      state.persist_locked();
    } catch (const Refusal&) {
    }
  }
};

}  // namespace

BehavingServer::BehavingServer(std::unique_ptr<State> state, std::unique_ptr<TestServer> http)
    : state_(std::move(state)), http_(std::move(http)) {}

// Same as open, but drops the error text and returns null on failure.
std::unique_ptr<BehavingServer> BehavingServer::start(core::RandomSource& random, BehavingOptions options) {
  auto server = open(random, std::move(options));
  return server ? std::move(*server) : nullptr;
}

std::expected<std::unique_ptr<BehavingServer>, std::string> BehavingServer::open(core::RandomSource& random,
                                                                                 BehavingOptions options) {
  auto state = std::make_unique<State>(random, options);
  std::unique_ptr<behaving::DataFolder> data;
  if (!options.data_dir.empty()) {
    auto opened = behaving::DataFolder::open(options.data_dir);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // One DataFolder object plays two parts: the model keeps a plain pointer to it for saving and
    // owns it through block_store. The pointer is taken first because the move on the next line
    // empties opened.
    state->data_folder = opened->get();
    state->block_store = std::move(*opened);
    std::scoped_lock lock(state->mutex);
    // Restoring comes before the port is opened, so a folder that cannot be read back fails the
    // start without a server ever having listened.
    if (auto restored = state->restore_locked(); !restored) return std::unexpected(std::move(restored.error()));
  }
  auto http = TestServer::start(options.http);
  if (!http) {
    return std::unexpected("Poort " + std::to_string(options.http.port) + " op " +
                           (options.http.ipv6 ? "::1" : "127.0.0.1") + " kan niet geopend worden.");
  }
  auto server = std::unique_ptr<BehavingServer>(new BehavingServer(std::move(state), std::move(http)));
  server->install_routes();
  return server;
}

BehavingServer::~BehavingServer() {
  {
    // The flag is set under the mutex so that a waiting thread cannot test it, find it false and
    // go to sleep just as the wake-up passes.
    std::scoped_lock lock(state_->mutex);
    state_->stopping = true;
  }
  // Wakes the event streams and the requests that are sitting out a latency. The lock has been
  // released by now because those threads need it to return; joining them while holding it would
  // hang. The server goes before the state, since its handlers hold a plain pointer into it.
  state_->events_changed.notify_all();
  http_.reset();  // joins every serving thread; open streams have ended above
}

// Spreads one invitation over two maps with the same token as key: invitations holds the
// invitation itself, invitation_meta the address and role. The mail is recorded before email is
// moved into the second map.
Invitation BehavingServer::invite(std::string email, std::string role) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  Invitation invitation{state_->token_locked(), core::Id16::random(state_->random)};
  state_->invitations[invitation.token] = invitation;
  state_->record_mail_locked(email, "Uitnodiging voor Kestrove",
                             "https://kestrove.nl/uitnodiging#" + invitation.token);
  state_->invitation_meta[invitation.token] = {std::move(email), std::move(role)};
  return invitation;
}

std::vector<std::string> BehavingServer::refused_refresh_tokens() const {
  std::scoped_lock lock(state_->mutex);
  return state_->refused_refresh;
}

std::optional<std::string> BehavingServer::email_code(std::string_view email) const {
  std::scoped_lock lock(state_->mutex);
  const auto found = state_->sent_email_codes.find(std::string(email));
  if (found == state_->sent_email_codes.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, std::string> BehavingServer::email_codes() const {
  std::scoped_lock lock(state_->mutex);
  return state_->sent_email_codes;
}

// The address is found through invitation_meta, but the token must still be in invitations too, so
// one that has gone from there no longer counts. With several pending for one address, the first
// in map order is returned, which need not be the newest.
std::optional<std::string> BehavingServer::pending_invitation(std::string_view email) const {
  std::scoped_lock lock(state_->mutex);
  for (const auto& [token, meta] : state_->invitation_meta) {
    if (meta.first == email && state_->invitations.contains(token)) return token;
  }
  return std::nullopt;
}

// Accounts are keyed by id, so this walks them and compares the address exactly. An account marked
// deleted through set_account_deleted still counts, because the flag is not looked at.
bool BehavingServer::has_account(std::string_view email) const {
  std::scoped_lock lock(state_->mutex);
  for (const auto& [id, account] : state_->accounts) {
    if (account.email == email) return true;
  }
  return false;
}

bool BehavingServer::browser_answer(std::span<const std::uint8_t, 32> pas_id,
                                    std::span<const std::uint8_t, 32> browser_public,
                                    std::span<const std::uint8_t, 32> mac) {
  std::scoped_lock lock(state_->mutex);
  const auto found = state_->handovers.find(behaving::b64(pas_id));
  // The moment of expiry itself is already too late: with expires_at 100, an answer is taken when
  // now() is 99 and refused when it is 100.
  if (found == state_->handovers.end() || found->second.expires_at <= state_->now()) return false;
  found->second.browser.emplace(behaving::Bytes(browser_public.begin(), browser_public.end()),
                                behaving::Bytes(mac.begin(), mac.end()));
  return true;
}

// Unlike browser_answer this does not look at expires_at, so a handover past its time still gives
// its bundle as long as it is in the map.
std::optional<std::vector<std::uint8_t>> BehavingServer::browser_bundle(
    std::span<const std::uint8_t, 32> pas_id) const {
  std::scoped_lock lock(state_->mutex);
  const auto found = state_->handovers.find(behaving::b64(pas_id));
  if (found == state_->handovers.end()) return std::nullopt;
  return found->second.bundle;
}

void BehavingServer::expire_access_tokens() {
  std::scoped_lock lock(state_->mutex);
  // The tokens stay in the map with an expiry of 0, so a later lookup still finds a session, but a
  // lapsed one. Open event streams do not look at the clock until a quiet interval has passed,
  // hence the separate call that expires them at once.
  for (auto& [token, session] : state_->access_tokens) session.expires_at = 0;
  state_->expire_streams_locked([](const behaving::Subscriber&) { return true; });
}

// Burst and Connections differ in their message alone; while one is stored, the routes here answer
// 429 with it before a handler runs or a random fault is drawn.
void BehavingServer::set_rate_limit(RateLimit limit) {
  std::scoped_lock lock(state_->mutex);
  switch (limit) {
    case RateLimit::Off:
      state_->rate_limit.reset();
      break;
    case RateLimit::Burst:
      state_->rate_limit = behaving::kBurstMessage;
      break;
    case RateLimit::Connections:
      state_->rate_limit = behaving::kConnectionsMessage;
      break;
  }
}

void BehavingServer::set_quota(const core::Id16& user, std::optional<std::uint64_t> bytes) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  // No value and zero are different: no value removes the user's entry, while 0 is stored as a
  // quota of zero bytes.
  if (bytes) {
    state_->quotas[user] = *bytes;
  } else {
    state_->quotas.erase(user);
  }
}

// Notes the version as purged and moves its blocks from the folder's held set to its purging set,
// where they stay until finish_purging. An unknown folder is left alone.
void BehavingServer::purge_version(const core::Id16& folder, const core::Id16& node, std::uint64_t version,
                                   std::span<const core::BlockId> blocks) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  const auto found = state_->folders.find(folder);
  if (found == state_->folders.end()) return;
  found->second.purged.emplace_back(node, version);
  for (const auto& block : blocks) {
    const std::string id = behaving::hex(block);
    // The store is asked to remove a block just when the folder really held it, so an id given
    // twice leads to one removal. The id is marked as purging in either case.
    if (found->second.blocks.erase(id) > 0) state_->block_store->remove(folder.to_uuid_text(), id);
    found->second.purging.insert(id);
  }
}

void BehavingServer::finish_purging(const core::Id16& folder) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  const auto found = state_->folders.find(folder);
  // Empties the whole purging set of the folder, whichever versions the blocks came from; the list
  // of purged versions stays.
  if (found != state_->folders.end()) found->second.purging.clear();
}

void BehavingServer::conflict_next_appends(const core::Id16& folder, std::size_t count) {
  std::scoped_lock lock(state_->mutex);
  // Sets the count rather than adding to it, whereas a random chain conflict adds one: after a
  // call with 2, one such draw makes it 3.
  state_->conflict_appends[folder] = count;
}

void BehavingServer::drop_reply_after_next_append(const core::Id16& folder) {
  std::scoped_lock lock(state_->mutex);
  state_->drop_after_append.insert(folder);
}

// Applies to the routes registered through add in install_routes; the event stream and the link
// page do not wait. A request that is already waiting keeps the end time it worked out earlier.
void BehavingServer::set_latency(std::chrono::milliseconds latency) {
  std::scoped_lock lock(state_->mutex);
  state_->latency = latency;
}

// The hook runs on the serving thread before the request takes the model's lock, so it may call
// this object's own methods. It also sees requests that are then rate limited or dropped.
void BehavingServer::on_request(std::function<void(const RecordedRequest&)> hook) {
  std::scoped_lock lock(state_->mutex);
  state_->request_hook = std::move(hook);
}

// Called after the handler has returned and its change is saved, with the lock released. Requests
// that end in a thrown Refusal, a rate limit, a random drop or a random 503 do not reach it. The
// status is the handler's own, even when the reply is then cut off.
void BehavingServer::on_reply(std::function<void(const RecordedRequest&, int status)> hook) {
  std::scoped_lock lock(state_->mutex);
  state_->reply_hook = std::move(hook);
}

void BehavingServer::fail_next(std::string method, std::string path, int status, std::string code) {
  http_->script(std::move(method), std::move(path), Reply::error(status, code, "storing (test)"));
}

// The pair is compared with the request's own method and path, so path must be the full one, with
// the "/api/v1/" prefix and real ids, not the route pattern. A call that is refused by exception
// leaves the entry waiting for the next one.
void BehavingServer::drop_reply_after_next(std::string method, std::string path) {
  std::scoped_lock lock(state_->mutex);
  state_->drop_after.emplace(std::move(method), std::move(path));
}

// Matched like drop_reply_after_next: the change is made and saved, but the client gets no reply
// at all, where the other breaks off after the headers.
void BehavingServer::close_after_next(std::string method, std::string path) {
  std::scoped_lock lock(state_->mutex);
  state_->close_after.emplace(std::move(method), std::move(path));
}

void BehavingServer::drop_next_request(std::string method, std::string path) {
  // Closed before anything is read or applied: the client cannot tell whether it arrived.
  http_->script(std::move(method), std::move(path), Reply::with_fault(Fault::CloseWithoutReply));
}

bool BehavingServer::set_root_folder(const core::Id16& folder, bool root) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  const auto found = state_->folders.find(folder);
  if (found == state_->folders.end()) return false;
  found->second.root = root;
  return true;
}

bool BehavingServer::set_account_deleted(const core::Id16& user, bool deleted) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  const auto found = state_->accounts.find(user);
  if (found == state_->accounts.end()) return false;
  found->second.deleted = deleted;
  return true;
}

bool BehavingServer::set_device_listing(const core::Id16& user, const core::Id16& writer, DeviceListing listing) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  const auto account = state_->accounts.find(user);
  if (account == state_->accounts.end()) return false;
  const auto device = account->second.devices.find(writer);
  if (device == account->second.devices.end()) return false;
  // A missing name keeps the current one. The two flags below have no such middle way and are
  // overwritten on each call, so a caller that just wants to rename must pass their present values
  // along.
  if (listing.name) device->second.name = std::move(*listing.name);
  device->second.undated = listing.undated;
  device->second.omitted = listing.omitted;
  return true;
}

std::optional<std::string> BehavingServer::push_registration(const core::Id16& writer) const {
  std::scoped_lock lock(state_->mutex);
  const auto found = state_->push.find(writer);
  if (found == state_->push.end()) return std::nullopt;
  return found->second.dump();
}

bool BehavingServer::set_totp_secret(const core::Id16& user, std::vector<std::uint8_t> secret) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  const auto found = state_->accounts.find(user);
  if (found == state_->accounts.end()) return false;
  found->second.totp_secret = std::move(secret);
  return true;
}

void BehavingServer::require_step_up_to_revoke(bool required) {
  std::scoped_lock lock(state_->mutex);
  state_->step_up_to_revoke = required;
}

void BehavingServer::set_random_faults(RandomFaults faults) {
  std::scoped_lock lock(state_->mutex);
  // Reseeding makes a run repeatable: the same seed, settings and order of requests give the same
  // draws. The seed is read before faults is moved away, and the counts restart so that they
  // belong to these settings.
  state_->fault_random.seed(faults.seed);
  state_->random_faults = std::move(faults);
  state_->fault_counts = RandomFaultCounts{};
}

RandomFaultCounts BehavingServer::random_fault_counts() const {
  std::scoped_lock lock(state_->mutex);
  return state_->fault_counts;
}

// The three flags are replaced together, so a flag left false in faults is switched off. An
// unknown folder is ignored without a sign to the caller.
void BehavingServer::set_folder_faults(const core::Id16& folder, FolderFaults faults) {
  std::scoped_lock lock(state_->mutex);
  const auto found = state_->folders.find(folder);
  if (found == state_->folders.end()) return;
  found->second.read_only = faults.read_only;
  found->second.quota_exceeded = faults.quota_exceeded;
  found->second.rotation_required = faults.rotation_required;
}

void BehavingServer::send_event(const core::Id16& user, std::string_view name) {
  std::scoped_lock lock(state_->mutex);
  for (const auto& weak : state_->subscribers) {
    // The list holds weak pointers; the reply's stream function owns the subscriber. Once a
    // connection is gone the lock gives null and the entry is passed over.
    auto subscriber = weak.lock();
    if (subscriber && subscriber->user == user) {
      subscriber->queue.push_back(behaving::event_block(name, json::object()));
    }
  }
  state_->events_changed.notify_all();
}

// Shows a folder as it was at an earlier change without touching the real chain. The links are
// copied, so later appends do not show up in the view, and a folder has one view at a time: a new
// one replaces it.
bool BehavingServer::serve_prefix(const core::Id16& folder, std::optional<core::Id16> user, std::uint64_t seq,
                                  Heads heads) {
  std::scoped_lock lock(state_->mutex);
  const auto found = state_->folders.find(folder);
  // Changes count from 1, so seq equals the number of links to keep: with a chain of 5, seq 3
  // copies links 1 to 3, and both 0 and 6 are refused.
  if (found == state_->folders.end() || seq == 0 || seq > found->second.chain.size()) return false;
  const auto& chain = found->second.chain;
  state_->views[folder] = behaving::ChainView{
      user, std::vector<behaving::Link>(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(seq)),
      heads == Heads::HideNewer};
  return true;
}

// Builds a view from links the test supplies instead of a piece of the real chain. Sequence number
// and hash come from each decoded change; a link need not follow on from the folder's real
// history.
bool BehavingServer::serve_fork(const core::Id16& folder, const core::Id16& user, std::vector<ServedLink> links) {
  std::scoped_lock lock(state_->mutex);
  const auto found = state_->folders.find(folder);
  if (found == state_->folders.end() || links.empty()) return false;
  behaving::ChainView view{user, {}, true};
  for (auto& link : links) {
    auto change = core::SignedChange::decode(link.signed_change);
    // Nothing is stored until the loop has finished, so one link that does not decode leaves the
    // earlier view in place.
    if (!change) return false;
    view.links.push_back(behaving::Link{change->change.seq, core::chain::change_hash(*change),
                                        std::move(link.signed_change), std::move(link.payload)});
  }
  state_->views[folder] = std::move(view);
  return true;
}

// Removing the view is enough, because serve_prefix and serve_fork leave the folder's chain as it
// is.
void BehavingServer::serve_real_chain(const core::Id16& folder) {
  std::scoped_lock lock(state_->mutex);
  state_->views.erase(folder);
}

void BehavingServer::set_serve_faults(const core::Id16& folder, ServeFaults faults) {
  std::scoped_lock lock(state_->mutex);
  state_->serve_faults[folder] = std::move(faults);
}

void BehavingServer::grow_while_paging(const core::Id16& folder, std::vector<ServedLink> links, std::size_t pages) {
  std::scoped_lock lock(state_->mutex);
  state_->growth[folder] = behaving::ServerState::Growth{std::move(links), pages};
}

bool BehavingServer::add_head(const core::Id16& folder, const core::Id16& user, const core::Id16& writer,
                              std::vector<std::uint8_t> signed_head) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  const auto found = state_->folders.find(folder);
  if (found == state_->folders.end()) return false;
  // Keyed by user and writer together, so a new head replaces the previous one of that same device
  // and leaves those of other devices alone.
  found->second.heads[{user, writer}] = std::move(signed_head);
  return true;
}

// Also serves to add devices to an account that exists, provided the public keys are byte for byte
// the same; email and role are then overwritten as well.
bool BehavingServer::add_account(const core::Id16& user, std::string email, std::vector<std::uint8_t> public_keys,
                                 std::vector<std::vector<std::uint8_t>> device_certs) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  auto keys = core::AccountPublicKeys::decode(public_keys);
  if (!keys || keys->user != user) return false;
  const auto known = state_->accounts.find(user);
  if (known != state_->accounts.end() && known->second.public_keys_bytes != public_keys) return false;
  // Works on a copy that goes back into the map at the end, so a bad certificate halfway through
  // the list leaves the stored account unchanged.
  behaving::Account account = known != state_->accounts.end() ? known->second : behaving::Account{};
  account.user = user;
  account.email = std::move(email);
  account.role = "member";
  account.public_keys_bytes = std::move(public_keys);
  account.public_keys = *keys;
  for (auto& bytes : device_certs) {
    auto cert = core::WriterCert::decode(bytes);
    // A certificate must name this user and carry a signature that checks out against the
    // account's keys just decoded.
    if (!cert || cert->user != user || !cert->verify(*keys)) return false;
    auto& device = account.devices[cert->writer];
    // The lookup above creates an empty entry for a new writer, so a filled cert means the device
    // was known or came earlier in this list. It then keeps its name, certificate and creation
    // time.
    if (!device.cert.empty()) continue;
    device.name = "apparaat";
    device.cert = std::move(bytes);
    device.created_at = state_->now();
  }
  state_->accounts[user] = std::move(account);
  return true;
}

std::optional<std::string> BehavingServer::open_session(const core::Id16& user, const core::Id16& writer) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  const auto account = state_->accounts.find(user);
  // The device must already be registered under the account, for instance through add_account;
  // otherwise there is no session to open.
  if (account == state_->accounts.end() || !account->second.devices.contains(writer)) return std::nullopt;
  return state_->open_session_locked(account->second, writer)["access_token"].get<std::string>();
}

// Builds the folder outside the map. The first link must be the genesis with its payload, which
// makes the starting state; the others are imported on top. With a chain of 3, link 1 is handled
// here and links 2 and 3 go to import_links_locked.
std::expected<void, std::string> BehavingServer::add_folder(std::vector<ServedLink> chain,
                                                            std::vector<std::uint8_t> ring_blob,
                                                            std::vector<std::uint8_t> owner_grant) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  if (chain.empty() || !chain.front().payload) return std::unexpected("geen genesis");
  auto genesis = core::SignedChange::decode(chain.front().signed_change);
  if (!genesis) return std::unexpected("genesis: " + genesis.error().message());
  auto state = core::state::genesis(*genesis, *chain.front().payload);
  if (!state) return std::unexpected("genesis: " + state.error().message());
  if (state_->folders.contains(state->folder_id)) return std::unexpected("deze map bestaat al");
  behaving::Folder folder;
  folder.state = std::move(*state);
  // Copied, not moved, because the import below still needs the same blob.
  folder.ring_blob = ring_blob;
  folder.grants[folder.state.owner] = std::move(owner_grant);
  // Has to come before the push, which moves the payload out of the chain's front link.
  behaving::ServerState::record_change(folder, genesis->change, chain.front().payload);
  folder.chain.push_back(behaving::Link{1, core::chain::change_hash(*genesis), std::move(chain.front().signed_change),
                                        std::move(chain.front().payload)});
  chain.erase(chain.begin());
  // Checked on the side, so a refusal stores nothing.
  if (auto refused = state_->import_links_locked(folder, std::move(chain), std::move(ring_blob))) {
    return std::unexpected(*refused);
  }
  // The id is read first, since the next line moves the folder that holds it.
  const core::Id16 id = folder.state.folder_id;
  state_->folders.emplace(id, std::move(folder));
  return {};
}

std::expected<void, std::string> BehavingServer::extend_chain(const core::Id16& folder, std::vector<ServedLink> links,
                                                              std::optional<std::vector<std::uint8_t>> ring_blob) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  const auto found = state_->folders.find(folder);
  if (found == state_->folders.end()) return std::unexpected("onbekende map");
  // Imports straight into the stored folder, where add_folder works on one that is not in the map
  // yet. Without a ring_blob the import receives an empty optional.
  if (auto refused = state_->import_links_locked(found->second, std::move(links), std::move(ring_blob))) {
    return std::unexpected(*refused);
  }
  return {};
}

void BehavingServer::corrupt_blocks(bool on) {
  std::scoped_lock lock(state_->mutex);
  state_->corrupt = on;
}

void BehavingServer::refuse_adopt(bool on) {
  std::scoped_lock lock(state_->mutex);
  state_->adopt_405 = on;
}

void BehavingServer::set_login_lies(LoginLies lies) {
  std::scoped_lock lock(state_->mutex);
  state_->login_lies = std::move(lies);
}

bool BehavingServer::change_password(std::string_view email, std::vector<std::uint8_t> kdf_params,
                                     std::span<const std::uint8_t> auth_key,
                                     std::vector<std::uint8_t> wrapped_account_secret) {
  std::scoped_lock lock(state_->mutex);
  const SaveOnExit save{*state_};
  return behaving::change_password_locked(*state_, email, std::move(kdf_params), auth_key,
                                          std::move(wrapped_account_secret));
}

namespace {

// One request's draw from the random switch set.
struct RandomFault {
  enum class Kind { None, DropRequest, ServerError, DropReply, ChainConflict, CorruptBlock };
  Kind kind = Kind::None;
  // Stands apart from kind: a request can be delayed and still be dropped, or be delayed with no
  // other fault.
  std::chrono::milliseconds delay{0};
};

// Draws under the model's lock. A chain conflict is dealt through the folder's conflict count, which the changes
// route takes up; a corrupt block by the caller, on the reply. One number is drawn per request whatever it is
// (and one more for the latency), so the stream of draws follows the stream of requests.
RandomFault draw_random_fault(behaving::ServerState& s, const RecordedRequest& request, const PathParams& params) {
  const RandomFaults& rates = s.random_faults;
  RandomFault out;
  const bool any = rates.drop_request > 0 || rates.server_error > 0 || rates.drop_reply > 0 ||
                   rates.chain_conflict > 0 || rates.corrupt_block > 0 || rates.max_latency.count() > 0;
  // A request whose path does not contain the text in paths returns before the counter and the
  // draw, so it does not shift the faults that the matching requests get.
  if (!any || request.path.find(rates.paths) == std::string::npos) return out;
  ++s.fault_counts.requests;
  const double roll = std::uniform_real_distribution<double>(0.0, 1.0)(s.fault_random);
  // Drawn before the kind is decided, so the number of draws does not depend on which fault comes
  // out. The range includes both 0 and the maximum.
  if (rates.max_latency.count() > 0) {
    out.delay = std::chrono::milliseconds(
        std::uniform_int_distribution<std::int64_t>(0, rates.max_latency.count())(s.fault_random));
  }
  const bool offers_change = request.method == "POST" && request.path.ends_with("/changes");
  const bool serves_block = request.method == "GET" && request.path.find("/blocks/") != std::string::npos;
  // The rates are laid end to end on the range from 0 to 1 and the roll falls in one of them. With
  // drop_request 0.1 and server_error 0.2, a roll of 0.25 is past the first edge at 0.1 and under
  // the second at 0.3, so it is a server error. If the rates add up to more than 1, the last ones
  // lose their share.
  double edge = rates.drop_request;
  if (roll < edge) {
    ++s.fault_counts.drop_request;
    out.kind = RandomFault::Kind::DropRequest;
    return out;
  }
  edge += rates.server_error;
  if (roll < edge) {
    ++s.fault_counts.server_error;
    out.kind = RandomFault::Kind::ServerError;
    return out;
  }
  edge += rates.drop_reply;
  if (roll < edge) {
    ++s.fault_counts.drop_reply;
    out.kind = RandomFault::Kind::DropReply;
    return out;
  }
  edge += rates.chain_conflict;
  if (roll < edge) {
    const auto id = params.find("id");
    const auto folder = id == params.end() ? std::nullopt : core::Id16::parse_uuid_text(id->second);
    // A roll in this band on another kind of request ends without a fault instead of moving on to
    // the next band, which keeps the chance of a corrupt block as configured.
    if (offers_change && folder) {
      ++s.fault_counts.chain_conflict;
      // Added to whatever conflict_next_appends still has outstanding. The kind stays None, so the
      // request goes on to its handler.
      ++s.conflict_appends[*folder];
    }
    return out;
  }
  edge += rates.corrupt_block;
  // Counted at the draw; the caller flips a bit just when the reply turns out to be a 200 with a
  // body.
  if (roll < edge && serves_block) {
    ++s.fault_counts.corrupt_block;
    out.kind = RandomFault::Kind::CorruptBlock;
  }
  return out;
}

}  // namespace

// Handlers keep a plain pointer to the state. It stays valid because the destructor stops the HTTP
// server before the state goes.
void BehavingServer::install_routes() {
  State* s = state_.get();
  // Each handler runs under the model's mutex; a Refusal thrown inside becomes its error reply.
  const auto add = [this, s](std::string method, std::string path,
                             std::function<Reply(const RecordedRequest&, const PathParams&)> body) {
    http_->route(std::move(method), "/api/v1/" + path,
                 [s, body = std::move(body)](const RecordedRequest& request, const PathParams& params) {
                   std::function<void(const RecordedRequest&)> hook;
                   {
                     std::scoped_lock copy(s->mutex);
                     // Copied under the lock and called without it, so on_request can replace the
                     // hook meanwhile and the hook itself can use the model.
                     hook = s->request_hook;
                   }
                   if (hook) hook(request);
                   std::unique_lock lock(s->mutex);
                   // Comes before the draw, so a rate-limited request does not use up a random
                   // number.
                   if (s->rate_limit) return Reply::error(429, "too_many_attempts", *s->rate_limit);
                   const RandomFault fault = draw_random_fault(*s, request, params);
                   const auto latency = s->latency + fault.delay;
                   if (latency.count() > 0 || s->frozen_until > std::chrono::steady_clock::now()) {
                     // Latency and freezes: the request waits, the model does not (the wait releases the lock).
                     const auto until = std::max(std::chrono::steady_clock::now() + latency, s->frozen_until);
                     // The longer of the two waits counts, not their sum: 200 ms of latency with a
                     // freeze that lasts another 500 ms gives 500 ms. Other events wake this
                     // thread too, but the condition sends it back to sleep until the time is up
                     // or the server stops.
                     s->events_changed.wait_until(lock, until, [s] { return s->stopping; });
                   }
                   // Both faults before the handler leave the model untouched, so a client that
                   // tries again starts from the same state.
                   if (fault.kind == RandomFault::Kind::DropRequest) {
                     return Reply::with_fault(Fault::CloseWithoutReply);
                   }
                   if (fault.kind == RandomFault::Kind::ServerError) {
                     return Reply::error(503, "unavailable", "storing (test)");
                   }
                   try {
                     Reply reply = body(request, params);
                     // Saved before the reply goes out, so a client does not hear of success for a
                     // change that failed to save; a Refusal from the save becomes the reply
                     // instead.
                     if (request.method != "GET" && request.method != "HEAD") s->persist_locked();
                     // The hook is copied and the lock let go while it runs, since it may call
                     // back into this object. The lock is taken again because the two sets below
                     // are shared.
                     if (auto replied = s->reply_hook) {
                       lock.unlock();
                       replied(request, reply.status);
                       lock.lock();
                     }
                     // Looked at first: if the same call stands in both sets, this one closes it
                     // and the drop_after entry waits for the next request.
                     if (s->close_after.erase({request.method, request.path}) > 0) {
                       return Reply::with_fault(Fault::CloseWithoutReply);
                     }
                     // The erase stands on the left so that a planted drop is used up even when
                     // the random draw would have dropped this reply anyway.
                     if (s->drop_after.erase({request.method, request.path}) > 0 ||
                         fault.kind == RandomFault::Kind::DropReply) {
                       return Reply::with_fault(Fault::DropAfterHeaders);
                     }
                     // Flips the lowest bit of the first byte, for example 0x41 to 0x40. The
                     // length stays the same, so the damage shows in the content and not in the
                     // size.
                     if (fault.kind == RandomFault::Kind::CorruptBlock && reply.status == 200 && !reply.body.empty()) {
                       reply.body[0] = static_cast<char>(reply.body[0] ^ 0x01);
                     }
                     return reply;
                   } catch (const Refusal& refusal) {
                     // A refusal may still have changed something (a refresh token tried after it was spent).
                     if (request.method != "GET" && request.method != "HEAD" && refusal.status != 500) {
                       try {
                         s->persist_locked();
                       } catch (const Refusal& unsaved) {
                         // The failed save takes the place of the refusal, as the client would
                         // otherwise take the refusal's side effects for stored.
                         return Reply::error(unsaved.status, unsaved.code, unsaved.message);
                       }
                     }
                     return Reply::error(refusal.status, refusal.code, refusal.message, refusal.reason);
                   } catch (const nlohmann::json::exception&) {
                     // A field of the wrong JSON type that a handler read without checking.
                     return Reply::error(400, "bad_request", "onverwacht JSON-type");
                   }
                 });
  };

  behaving::install_account_routes(*s, add);
  behaving::install_folder_routes(*s, add);
  behaving::install_sharing_routes(*s, add);
  // Gets the HTTP server itself instead of add, so these routes do not pass through the rate
  // limit, the faults, the waits or the hooks above.
  if (s->options.admin_routes) behaving::install_admin_routes(*s, *http_);

  // A share link's address opens a page that reads the link's record (above) and says what it found; the key
  // stays in the fragment, which only the page's script sees.
  http_->route("GET", "/l/{link}", [](const RecordedRequest&, const PathParams& params) {
    // Checks the form of the id alone; a well-formed id gets the page whether or not such a link
    // exists.
    if (!core::Id16::parse_uuid_text(params.at("link"))) return Reply::error(404, "not_found", "onbekende link");
    Reply page{.status = 200, .body = std::string(behaving::kLinkPage), .content_type = "text/html; charset=utf-8"};
    page.headers.emplace_back("Cache-Control", "no-store");
    // Keeps the link's address out of the Referer header of requests that the page leads to.
    page.headers.emplace_back("Referrer-Policy", "no-referrer");
    return page;
  });

  // The event stream: "hello" with every folder's head, then "folder" events and keep-alive comments.
  http_->route("GET", "/api/v1/events", [s](const RecordedRequest& r, const PathParams&) {
    // Owned by the stream function below, while the model's list refers to it weakly; when the
    // HTTP server lets go of the reply, the subscriber goes with it.
    auto subscriber = std::make_shared<behaving::Subscriber>();
    {
      std::scoped_lock lock(s->mutex);
      if (s->rate_limit) return Reply::error(429, "too_many_attempts", *s->rate_limit);
      try {
        const behaving::Session session = s->session_locked(r);
        subscriber->user = session.user;
        subscriber->writer = session.writer;
        // Cuts off the seven characters of "Bearer " to keep the bare token, the key under which
        // the stream later looks up its session. It comes after session_locked, which throws when
        // it refuses the request.
        subscriber->token = r.header("authorization").value_or("").substr(7);
      } catch (const Refusal& refusal) {
        return Reply::error(refusal.status, refusal.code, refusal.message);
      }
      json folders = json::array();
      for (const auto& [id, folder] : s->folders) {
        // Lists just the folders this user is a member of, with the sequence number that holds for
        // this user.
        if (folder.state.members.contains(subscriber->user)) {
          folders.push_back(
              json{{"folder_id", id.to_uuid_text()}, {"seq", s->seq_for_locked(folder, subscriber->user)}});
        }
      }
      subscriber->queue.push_back(behaving::event_block("hello", json{{"folders", std::move(folders)}}));
      // Done under the same lock as the list above, so a change falls either in the "hello" or in
      // the queue behind it and cannot slip between the two.
      s->subscribers.push_back(subscriber);
    }
    Reply reply{.status = 200, .content_type = "text/event-stream"};
    reply.headers.emplace_back("Cache-Control", "no-cache");
    // The HTTP server calls this for one block after another; an empty optional ends the stream.
    // It waits with the lock released, so an idle stream does not hold up the model.
    reply.stream = [s, subscriber]() -> std::optional<std::string> {
      std::unique_lock lock(s->mutex);
      // A stream that has been ended still hands out what is in its queue before it closes.
      if (subscriber->ended && subscriber->queue.empty()) return std::nullopt;
      const bool woke = s->events_changed.wait_for(lock, s->options.keep_alive,
                                                   [&] { return s->stopping || !subscriber->queue.empty(); });
      // Stopping goes before the queue: events still waiting are not sent, so the destructor need
      // not wait for them.
      if (s->stopping) return std::nullopt;
      if (!woke) {
        // A session that lapsed on the clock ends its stream as a revoked one does.
        const auto session = s->access_tokens.find(subscriber->token);
        // The clock is looked at just after a full quiet interval, so a lapsed session can live on
        // for up to one keep_alive, and longer while events keep coming. After "expired" has gone
        // out, the next call finds ended set and closes the stream.
        if (session == s->access_tokens.end() || session->second.expires_at <= s->now()) {
          subscriber->ended = true;
          return behaving::event_block("expired", json::object());
        }
        return std::string(": keep-alive\n\n");
      }
      std::string block = std::move(subscriber->queue.front());
      subscriber->queue.pop_front();
      return block;
    };
    return reply;
  });
}

}  // namespace kestrove::testserver
