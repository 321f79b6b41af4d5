// Share links: a folder link gives people without an account read access to a whole unit, a file link to one
// file. The server keeps one record per link; the steps here validate a new link's options, find and list links,
// renew the node key a file link carries, and retire links (revoked on the server, pseudo member removed, unit key
// rotated, exposed files re-keyed). The link methods of Steps live beside these (steps.h).
//
// A link is classified at one moment: live (not revoked, not expired, no end or an end after that moment) or
// stale (not revoked, and expired or ended at or before it); a revoked link is neither.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/api/interfaces.h"
#include "kestrove/client/api/links.h"
#include "kestrove/client/chain/steps.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/client/client_error.h"
#include "kestrove/client/utc_time.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"

namespace kestrove::client::chain::link {

// How far ahead a link may end: 365 days.
inline constexpr std::chrono::seconds kLongestLife{31'536'000};

bool is_live(const api::LinkInfo& link, UtcTime now);
bool is_stale(const api::LinkInfo& link, UtcTime now);
bool is_folder_link(const api::LinkInfo& link);
bool is_file_link(const api::LinkInfo& link);

// At least kLinkPasswordMinimum Unicode scalar values (an ill-formed part of text that is not UTF-8 counts as
// one); else the User password text.
[[nodiscard]] ClientResult<void> check_link_password(std::string_view password);
// An expiry on today's date (UTC) or later, and at most kLongestLife after `now`; else User kBadExpiry.
[[nodiscard]] ClientResult<void> check_expiry(UtcTime expiry, UtcTime now);
// The wrap generation of the node's latest readable version; none for an unknown node.
std::optional<std::uint32_t> current_wrap_generation(const FolderView& view, const core::Id16& node);

// The owned unit that holds the link, and the link: units of others are skipped, and so is a unit the server
// answers "forbidden" or "not_found" for. Not found: User "Link {id} is onbekend, …".
[[nodiscard]] ClientResult<std::pair<core::Id16, api::LinkInfo>> find_link_in(
    api::FolderApi& api, const std::vector<api::FolderSummary>& units, const core::Id16& me,
    const core::Id16& link_id);

// The change that makes a folder link's keys a read-only pseudo member of the unit.
[[nodiscard]] ClientResult<membership::Prepared> create_link_payload(const FolderView& view, const Unlocked& unlocked,
                                                                     const core::AccountPublicKeys& pseudo_keys,
                                                                     std::uint64_t time_ms,
                                                                     core::RandomSource& random);

// Owner only: tidies the unit's links (stale ones retired, outdated key copies renewed) and lists them afresh.
[[nodiscard]] ClientResult<std::vector<api::LinkInfo>> link_list(Steps& steps, const core::Id16& unit);

// --- Making and revoking links (link_steps.cpp) ---

// An expiry given to the millisecond (the core API's): strictly after `now` and at most kLongestLife after it
// (the bound itself passes); else User kBadExpiry.
[[nodiscard]] ClientResult<void> check_expiry_exact(UtcTime expiry, UtcTime now);

// What a new link opens: the whole unit, or one file node of it.
struct LinkTarget {
  core::Id16 unit;
  std::optional<core::Id16> node;  // a file link
};

// The caller's choices for a new link. The password never leaves this device.
struct LinkOptions {
  std::optional<core::SecretBuffer> password;
  std::optional<UtcTime> expires;
};

// A new link: its id in canonical text, and its address, which carries the link key (wiped when dropped).
struct CreatedLink {
  std::string link_id;
  core::SecretBuffer url;
};

// Makes a link on `unit` (a file link for a file `node`): the options checked again, the target resolved, the
// root folder refused for folder links, owner only, the key material made, the server record made and, for a
// folder link, its pseudo member committed. A file without a version: User kNoVersion.
[[nodiscard]] ClientResult<CreatedLink> link_create(Steps& steps, const core::Id16& unit,
                                                    const std::optional<core::Id16>& node, const LinkOptions& options);
// Revokes the link `link_text` names (any standard spelling of its id, white space around it ignored): found in
// the units this account owns, owner only, retired without a forced rotation (stale links go with it).
[[nodiscard]] ClientResult<void> link_revoke(Steps& steps, std::string_view link_text);

inline constexpr std::string_view kNoVersion = "Dit onderdeel heeft geen versie.";

}  // namespace kestrove::client::chain::link
