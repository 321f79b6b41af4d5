// A loopback server that behaves as the real server does, in memory, for end-to-end tests of the client.
// It keeps accounts (enrolled by invitation, logged in by password proof and TOTP), their devices with
// writer certificates, sessions with access tokens and rotating refresh tokens, folders with their change
// chains, published heads and blocks, and an event stream per session. It checks what a real server checks,
// with the core's own record code: certificates against the account keys, every change against the folder
// state (compare-and-append on seq and previous hash, then the chain rules), block ids as BLAKE3 of the bytes.
// Nothing is persisted unless a data folder is given (BehavingOptions::data_dir).
//
// Routes are those of a TestServer (reached through http()), so a test can still record requests, script a
// reply, or replace one route. Fault switches change what the next request or a folder gets.
//
// Time: `now` gives Unix seconds for TOTP steps and token lifetimes, so tests move the clock instead of
// sleeping. Every thread ends when the server is destroyed; open event streams end first.
// Thread-safe: tests may call any method while requests are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/core/chunk.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/testserver/test_server.h"

namespace kestrove::testserver {

struct BehavingOptions {
  // Unix seconds; the system clock when empty.
  std::function<std::uint64_t()> now;
  // How long an event stream may stay silent before the server sends a keep-alive comment.
  std::chrono::milliseconds keep_alive{20'000};
  std::uint64_t access_token_seconds = 900;
  ServerOptions http;
  // Where accounts, sessions, folders, blocks and mails are kept across restarts (see open); empty: in memory,
  // gone with the server.
  std::filesystem::path data_dir;
  // Serve the admin routes under "/admin/" (the standalone program's switches; see its README).
  bool admin_routes = false;
};

// The rate-limit switch: while on, every request gets 429 "too_many_attempts", with the message the event
// stream backs off and retries on (Burst) or with one it gives up on (Connections).
enum class RateLimit : std::uint8_t { Off, Burst, Connections };

// Per-folder fault switches; all off is the honest server.
struct FolderFaults {
  bool read_only = false;          // writes refused with 403 "read_only", as for a viewer
  bool quota_exceeded = false;     // block uploads and changes refused with 413 "quota_exceeded"
  bool rotation_required = false;  // listed as such; content changes refused with 409 "rotation_required"
};

// A change served in place of the real chain (a fork).
struct ServedLink {
  std::vector<std::uint8_t> signed_change;
  std::optional<std::vector<std::uint8_t>> payload;
};

// What a folder's readers are served in place of the truth; all empty is the honest server.
struct ServeFaults {
  // Served as the folder's ring blob (a blob of another generation or another unit).
  std::optional<std::vector<std::uint8_t>> ring_blob;
  // Listed as these users' account keys, in the folder's members and chain keys.
  std::map<core::Id16, std::vector<std::uint8_t>> account_keys;
  // Each page of changes holds at most this many links, however many were asked (0: as asked).
  std::uint32_t page_max = 0;
  // Each page that has links holds this many more than were asked, as far as the chain reaches.
  std::uint32_t page_extra = 0;
  // Pages hold no link past this seq, while the folder's head stays where it is: the pages run dry early.
  std::optional<std::uint64_t> pages_end;
  // Listed among these members' devices too, as (writer id, certificate), neither registered nor revoked.
  std::map<core::Id16, std::vector<std::pair<core::Id16, std::vector<std::uint8_t>>>> extra_devices;
  // Listed among the folder's members (as editors, with their keys and devices) though its chain does not hold
  // them.
  std::vector<core::Id16> listed_members;
  // Listed among the folder's pseudo members besides the real ones: an account passed off as a link or app key.
  struct Pseudo {
    core::Id16 id;
    std::string kind;  // "link" or "app"
    std::vector<std::uint8_t> account_public_keys;
    bool revoked = true;
  };
  std::vector<Pseudo> pseudo_members;
};

// What a lying server says to a login; all empty is the honest server. The account record of every second-factor
// and device reply carries the set fields in place of the truth, while the account itself stays as it is.
struct LoginLies {
  std::optional<core::Id16> user_id;
  std::optional<std::vector<std::uint8_t>> account_public_keys;
  std::optional<std::vector<std::uint8_t>> wrapped_account_secret;
  std::optional<std::vector<std::uint8_t>> kdf_params;
  // Told only in the replies that open a session, not in the device token's reply of a new device.
  bool sessions_only = false;
};

// How the account's own device list shows one of its devices; all unset is the truth.
struct DeviceListing {
  // Renames the device, as its owner can on another device.
  std::optional<std::string> name;
  // Listed without "created_at", as a device registered before the server kept dates is.
  bool undated = false;
  // Left out of the list while it stays registered and unrevoked (its member-list entries stay as they are).
  bool omitted = false;
};

struct Invitation {
  std::string token;  // 43 characters of base64url
  core::Id16 user_id;
};

// Faults drawn at random from a seeded generator, one draw per request to a route whose path contains `paths`
// (the folder routes unless told otherwise), so a seed gives the same faults to the same sequence of requests.
// Each request gets at most one of the faults, by these rates (each 0 to 1, their sum at most 1); a fault that
// does not fit the request (a chain conflict for anything but an offered change, a corrupt block for anything but
// a served block) leaves it alone. Every request also waits a random time up to `max_latency`.
struct RandomFaults {
  std::uint64_t seed = 0;
  double drop_request = 0;    // the connection closes before the request is handled: nothing applied
  double server_error = 0;    // 503 "unavailable" before the request is handled
  double drop_reply = 0;      // handled (whatever it changed stays changed), then the reply is dropped
  double chain_conflict = 0;  // an offered change refused with 409 "chain_conflict" naming the head; nothing applied
  double corrupt_block = 0;   // a served block with its first byte flipped
  std::chrono::milliseconds max_latency{0};
  std::string paths = "/folders";
};

// How many of each fault the random switch set dealt out since it was last set.
struct RandomFaultCounts {
  std::uint64_t requests = 0;  // requests that drew
  std::uint64_t drop_request = 0;
  std::uint64_t server_error = 0;
  std::uint64_t drop_reply = 0;
  std::uint64_t chain_conflict = 0;
  std::uint64_t corrupt_block = 0;
  std::uint64_t faults() const { return drop_request + server_error + drop_reply + chain_conflict + corrupt_block; }
};

class BehavingServer {
 public:
  // `random` must outlive the server; nullptr when the socket cannot be bound.
  static std::unique_ptr<BehavingServer> start(core::RandomSource& random, BehavingOptions options = {});
  // As start, with a data folder when options.data_dir is set: its records are read back (a folder that is not
  // one, or a database or record that does not read, is refused before the port opens), and every request that
  // changed something is saved before its reply goes out. The error is a sentence naming the path or the port.
  static std::expected<std::unique_ptr<BehavingServer>, std::string> open(core::RandomSource& random,
                                                                          BehavingOptions options = {});
  ~BehavingServer();
  BehavingServer(const BehavingServer&) = delete;
  BehavingServer& operator=(const BehavingServer&) = delete;

  TestServer& http() { return *http_; }
  std::string base_url() const { return http_->base_url(); }

  // An invitation for a new account with this e-mail address, valid until accepted.
  Invitation invite(std::string email, std::string role = "member");

  // The last recovery code "e-mailed" to this address, as the user would read it in their mailbox.
  std::optional<std::string> email_code(std::string_view email) const;
  // The last code sent to each address.
  std::map<std::string, std::string> email_codes() const;
  // The token of an invitation for this address not accepted yet, if there is one.
  std::optional<std::string> pending_invitation(std::string_view email) const;
  bool has_account(std::string_view email) const;

  // The browser's side of a web hand-over: deposits its public key and MAC for the pass (false when the pass is
  // unknown or has lapsed), and later takes the bundle the device uploaded (none until then).
  bool browser_answer(std::span<const std::uint8_t, 32> pas_id, std::span<const std::uint8_t, 32> browser_public,
                      std::span<const std::uint8_t, 32> mac);
  std::optional<std::vector<std::uint8_t>> browser_bundle(std::span<const std::uint8_t, 32> pas_id) const;

  // Refresh tokens presented after they were spent or revoked, in order: the test sees that they were tried.
  std::vector<std::string> refused_refresh_tokens() const;

  // Storage: each account's folders count against its quota (none: unlimited); a block or change that would
  // pass it is refused with 413 "quota_exceeded".
  void set_quota(const core::Id16& user, std::optional<std::uint64_t> bytes);
  // Purging: the version is listed as purged from now on, and its blocks leave the folder; until
  // finish_purging, every use of those blocks is refused with 409 "block_purging".
  void purge_version(const core::Id16& folder, const core::Id16& node, std::uint64_t version,
                     std::span<const core::BlockId> blocks);
  void finish_purging(const core::Id16& folder);

  // Fault switches.
  // Every access token issued so far counts as expired from now on; open event streams get "expired".
  void expire_access_tokens();
  void set_rate_limit(RateLimit limit);
  // The next accepted change to `folder` is applied, and its reply dropped (the connection closes).
  void drop_reply_after_next_append(const core::Id16& folder);
  // The next `count` changes offered to `folder` are refused with 409 "chain_conflict" naming the current head,
  // as if another writer had just got there first; nothing is applied.
  void conflict_next_appends(const core::Id16& folder, std::size_t count);
  // get_block serves the bytes with their first byte flipped while set.
  void corrupt_blocks(bool on);
  // Adoption answers 405 while set.
  void refuse_adopt(bool on);
  // Logins are told these lies from now on (LoginLies{} ends them).
  void set_login_lies(LoginLies lies);
  // The password of the account with this e-mail address was changed on another device: its KDF parameters, the
  // proof key's hash and the wrapped account secret are replaced. False for an unknown address.
  bool change_password(std::string_view email, std::vector<std::uint8_t> kdf_params,
                       std::span<const std::uint8_t> auth_key, std::vector<std::uint8_t> wrapped_account_secret);
  // Every request waits this long before it is handled (0: none).
  void set_latency(std::chrono::milliseconds latency);
  // Called with every request to a model route before it is handled, outside the model's lock (empty: none);
  // a test moves its fake clock here, say, to make a load take long.
  void on_request(std::function<void(const RecordedRequest&)> hook);
  // Called with every request to a model route that was handled, with the status of its reply, before that reply
  // is sent, outside the model's lock (empty: none): what the request changed is applied, and the client has not
  // heard so yet.
  void on_reply(std::function<void(const RecordedRequest&, int status)> hook);
  // The next request to this method and exact path gets an error reply of `status` and `code`.
  void fail_next(std::string method, std::string path, int status, std::string code = "unavailable");
  // The next request to this method and exact path is handled (whatever it changes stays changed), and then
  // its reply is dropped: the client cannot tell whether it was applied.
  void drop_reply_after_next(std::string method, std::string path);
  // The next request to this method and exact path is handled (whatever it changes stays changed), and then the
  // connection closes without a byte of reply, not even its status.
  void close_after_next(std::string method, std::string path);
  // The next request to this method and exact path is dropped unhandled: the connection closes without a reply.
  void drop_next_request(std::string method, std::string path);
  void set_folder_faults(const core::Id16& folder, FolderFaults faults);
  // Lists the folder as its owner's root folder (or no longer). False for an unknown folder.
  bool set_root_folder(const core::Id16& folder, bool root);
  // Marks the account as deleted (or no longer) in the member list of every folder it belongs to, as the server
  // does for an account that was closed; nothing else about the account changes. False for an unknown account.
  bool set_account_deleted(const core::Id16& user, bool deleted);
  // How the device's entry in its account's own device list looks from now on. False for an unknown device.
  bool set_device_listing(const core::Id16& user, const core::Id16& writer, DeviceListing listing);
  // The push registration the server holds for the device (its "token", "environment", "kind" and "app" as JSON
  // text), or none.
  std::optional<std::string> push_registration(const core::Id16& writer) const;
  // Random faults from now on (see RandomFaults; RandomFaults{} ends them), with fresh counts.
  void set_random_faults(RandomFaults faults);
  RandomFaultCounts random_fault_counts() const;
  // Sends an event without data ("resync", "expired") to every open stream of `user`.
  void send_event(const core::Id16& user, std::string_view name);

  enum class Heads : bool { ShowAll, HideNewer };
  // Serves `folder` to `user` (none: everyone) as if its chain ended at `seq`: with Heads::HideNewer a
  // rollback (published heads past it hidden too), with Heads::ShowAll a withheld chain (a newer head is listed
  // while its links are not). False when there is no such folder or link.
  bool serve_prefix(const core::Id16& folder, std::optional<core::Id16> user, std::uint64_t seq, Heads heads);
  // Serves `user` these links in place of the real chain (a fork); the real chain still takes appends.
  bool serve_fork(const core::Id16& folder, const core::Id16& user, std::vector<ServedLink> links);
  void serve_real_chain(const core::Id16& folder);
  // Serves `folder` with these faults from now on (ServeFaults{} ends them).
  void set_serve_faults(const core::Id16& folder, ServeFaults faults);
  // After `pages` more requests for changes of `folder`, `links` are appended to its chain (checked as
  // imported links are): the head grows while a reader pages.
  void grow_while_paging(const core::Id16& folder, std::vector<ServedLink> links, std::size_t pages);
  // Adds a published head as if its writer had put it, without the checks of a put (a head contrary to the
  // chain, or beyond it, signed by a real writer).
  bool add_head(const core::Id16& folder, const core::Id16& user, const core::Id16& writer,
                std::vector<std::uint8_t> signed_head);

  // Chains built by a test, put in place without the account and chain flows.
  // An account known by its public keys and its devices' certificates. It has no password or second factor:
  // its sessions come from open_session. Adding it again with the same keys adds devices it lacks. False when
  // the keys or a certificate do not decode or fit, or the account is known with other keys.
  bool add_account(const core::Id16& user, std::string email, std::vector<std::uint8_t> public_keys,
                   std::vector<std::vector<std::uint8_t>> device_certs);
  // A TOTP secret for an account put in place this way, as its enrolment would have left it. False for an
  // unknown account.
  bool set_totp_secret(const core::Id16& user, std::vector<std::uint8_t> secret);
  // From now on, signing off a device needs a second factor confirmed within the step-up window by the session
  // that asks; without one the server refuses with 403 "step_up_required". Off until a test asks for it.
  void require_step_up_to_revoke(bool required);
  // A session of that account's device, as a login opens one; its access token (none for an unknown device).
  std::optional<std::string> open_session(const core::Id16& user, const core::Id16& writer);
  // A folder with the chain a test built, from its genesis on, every link checked by the chain rules as an
  // append is (the accounts it names must have been added); the ring blob must be the one its latest ring
  // hash names. The error names the first refusal, and nothing is stored.
  std::expected<void, std::string> add_folder(std::vector<ServedLink> chain, std::vector<std::uint8_t> ring_blob,
                                              std::vector<std::uint8_t> owner_grant);
  // Appends links to a folder's chain, checked the same way; a rotation among them brings its ring blob.
  std::expected<void, std::string> extend_chain(const core::Id16& folder, std::vector<ServedLink> links,
                                                std::optional<std::vector<std::uint8_t>> ring_blob = std::nullopt);

 private:
  struct State;
  explicit BehavingServer(std::unique_ptr<State> state, std::unique_ptr<TestServer> http);
  void install_routes();

  std::unique_ptr<State> state_;
  std::unique_ptr<TestServer> http_;
};

}  // namespace kestrove::testserver
