// A loopback server that behaves as the real server does, in memory, for end-to-end tests of the client.
// It keeps accounts (enrolled by invitation, logged in by password proof and TOTP), their devices with
// writer certificates, sessions with access tokens and rotating refresh tokens, folders with their change
// chains, published heads and blocks, and an event stream per session. It checks what a real server checks,
// with the core's own record code: certificates against the account keys, every change against the folder
// state (compare-and-append on seq and previous hash, then the chain rules), block ids as BLAKE3 of the bytes.
// Nothing is persisted.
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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

struct Invitation {
  std::string token;  // 43 characters of base64url
  core::Id16 user_id;
};

class BehavingServer {
 public:
  // `random` must outlive the server; nullptr when the socket cannot be bound.
  static std::unique_ptr<BehavingServer> start(core::RandomSource& random, BehavingOptions options = {});
  ~BehavingServer();
  BehavingServer(const BehavingServer&) = delete;
  BehavingServer& operator=(const BehavingServer&) = delete;

  TestServer& http() { return *http_; }
  std::string base_url() const { return http_->base_url(); }

  // An invitation for a new account with this e-mail address, valid until accepted.
  Invitation invite(std::string email, std::string role = "member");

  // The last recovery code "e-mailed" to this address, as the user would read it in their mailbox.
  std::optional<std::string> email_code(std::string_view email) const;

  // Refresh tokens presented after they were spent or revoked, in order: the test sees that they were tried.
  std::vector<std::string> refused_refresh_tokens() const;

  // Fault switches.
  // Every access token issued so far counts as expired from now on.
  void expire_access_tokens();
  // The next accepted change to `folder` is applied, and its reply dropped (the connection closes).
  void drop_reply_after_next_append(const core::Id16& folder);
  // get_block serves the bytes with their first byte flipped while set.
  void corrupt_blocks(bool on);
  // Adoption answers 405 while set.
  void refuse_adopt(bool on);

 private:
  struct State;
  explicit BehavingServer(std::unique_ptr<State> state, std::unique_ptr<TestServer> http);
  void install_routes();

  std::unique_ptr<State> state_;
  std::unique_ptr<TestServer> http_;
};

}  // namespace kestrove::testserver
