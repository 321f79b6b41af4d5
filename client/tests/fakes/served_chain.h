// Puts a TestChain on the behaving loopback server and opens sessions on it, for client tests and benchmarks:
// every account the chain made (with its devices), the folder with its chain, ring blob and owner grant, and
// later the links built since. Header-only, like the builder.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "test_chains.h"
#include "kestrove/client/api/api.h"
#include "kestrove/testserver/behaving_server.h"

namespace kestrove::test {

// The chain's links with seq above `after`, as the server takes them.
inline std::vector<testserver::ServedLink> served_links(const TestChain& chain, std::uint64_t after = 0) {
  std::vector<testserver::ServedLink> out;
  const auto& links = chain.links();
  out.reserve(links.size() > after ? links.size() - after : 0);
  for (std::size_t i = after; i < links.size(); ++i) out.push_back({links[i].signed_change, links[i].payload});
  return out;
}

inline std::expected<void, std::string> serve_accounts(testserver::BehavingServer& server, const TestChain& chain) {
  for (const auto& [account, certs] : chain.accounts()) {
    if (!server.add_account(account->user, account->email, account->keys.encode(), certs)) {
      return std::unexpected("account " + account->email + " refused");
    }
  }
  return {};
}

// The accounts, then the folder with every link built so far.
inline std::expected<void, std::string> serve_chain(testserver::BehavingServer& server, const TestChain& chain) {
  if (auto accounts = serve_accounts(server, chain); !accounts) return accounts;
  return server.add_folder(served_links(chain), chain.ring_blob(), chain.owner_grant());
}

// The links built after `after` (with the current ring blob), and any account or device made since.
inline std::expected<void, std::string> serve_new_links(testserver::BehavingServer& server, const TestChain& chain,
                                                        std::uint64_t after) {
  if (auto accounts = serve_accounts(server, chain); !accounts) return accounts;
  return server.extend_chain(chain.folder(), served_links(chain, after), chain.ring_blob());
}

// An Api on the server with a fresh session of `device`; none when the server does not know the device.
inline std::optional<client::api::Api> api_for(testserver::BehavingServer& server, const ChainDevice& device) {
  const auto token = server.open_session(device.user, device.writer);
  if (!token) return std::nullopt;
  auto api = client::api::Api::create(server.base_url());
  if (!api) return std::nullopt;
  api->set_access_token(*token);
  return std::move(*api);
}

}  // namespace kestrove::test
