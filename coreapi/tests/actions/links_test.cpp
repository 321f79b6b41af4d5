// Share links through Ana's core on the loopback server: the link text, the targets a node gives, the checks of
// a password and an expiry, the listing after stale links are retired, and revocation.
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <span>

#include "kestrove/client/chain/link/links.h"
#include "kestrove/client/chain/steps.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/link.h"

#include "actions/actions_fixture.h"
#include "actions/frame.h"

namespace kestrove::coreapi::engine::test {
namespace {

using K = CoreError::Kind;
using actions::CoreLinkKind;

// Kept as a 64-bit value because the products built on it outgrow 32 bits: 365 days is
// 31,536,000,000 ms.
constexpr std::int64_t kDayMs = 86'400'000;

// Reads the real system clock, not the harness clock that the frame tests advance; the expiry
// cases and the stale link below are dated from it.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Helpers that return a value check with EXPECT, since gtest's ASSERT macros need a void function.
// A failure inside one is recorded but the test runs on, so callers still assert on what they get
// back.
class LinksTest : public ActionsTest {
 protected:
  std::optional<core::SecretBuffer> secret(std::string_view text) { return core::SecretBuffer::from_text(text); }

  // Creates a link through Ana's core in its text form. Without a node the link is for the unit
  // itself; the password is taken by value and moved on, so each call needs a fresh buffer.
  CoreResult<actions::CoreLink> link(const core::Id16& unit, std::optional<core::Id16> node = std::nullopt,
                                     std::optional<core::SecretBuffer> password = std::nullopt,
                                     std::optional<std::int64_t> expires = std::nullopt) {
    std::optional<std::string> node_text;
    if (node) node_text = text(*node);
    return ana_core_->link_create(text(unit), node_text, std::move(password), expires);
  }

  // A failed listing is recorded and answered as an empty list, so a caller must assert the size
  // before it indexes.
  std::vector<actions::CoreLinkInfo> listed(const core::Id16& unit) {
    auto got = ana_core_->link_list(text(unit));
    EXPECT_TRUE(got.has_value()) << got.error().code_text();
    return got.value_or(std::vector<actions::CoreLinkInfo>{});
  }

  // The body of the last link record posted for `unit`.
  nlohmann::json last_posted_link(const core::Id16& unit) {
    // Each match overwrites the one before, so the newest post wins. With no match the value stays
    // null, and value() on a null json throws, so a link must have been posted for the unit first.
    nlohmann::json body;
    for (const auto& r : harness_.server().http().requests()) {
      if (r.method == "POST" && r.path == "/api/v1/folders/" + text(unit) + "/links") body = nlohmann::json::parse(r.body);
    }
    return body;
  }

  // Pushes a new folder or file of Ana's under `parent` (an item id text); its node id.
  core::Id16 pushed(const core::Id16& unit, const std::string& parent, const std::string& name, bool folder) {
    CoreResult<CoreCreated> made = [&] {
      if (folder) return ana_core_->create_folder_item(parent, name);
      const auto dir = ana_phone_.home->path() / "bron";
      std::filesystem::create_directories(dir);
      std::ofstream(dir / name) << "inhoud van " << name;
      return ana_core_->create_file_item(parent, name, (dir / name).string(), false);
    }();
    EXPECT_TRUE(made.has_value()) << made.error().code_text();
    auto sent = ana_core_->push_now(text(unit));
    EXPECT_TRUE(sent.has_value()) << sent.error().code_text();
    const std::string id = made ? made->item.id : std::string(73, '0');
    // An item id is the unit's 36-character uuid, a slash at index 36 and the node's uuid from
    // index 37, 73 characters in all.
    return *core::Id16::parse_uuid_text(id.substr(37));
  }

  // Answers from the engine's cached view without asking the server itself; empty when the unit
  // has no cached view or the view has no root node.
  std::optional<core::Id16> top_node(const core::Id16& unit) {
    return engine_of(*ana_core_).look_in_cache(
        unit, [](const client::chain::FolderView* view) { return view ? view->root_node : std::nullopt; });
  }

  // A folder link of Ana's as the link steps make one, with an end of her choosing (one in the past, say); its id.
  core::Id16 put_folder_link(std::optional<client::UtcTime> expires) {
    // The id is chosen here and the link made without link_create, because link_create refuses an
    // expiry that has passed and a stale link could not be set up through it.
    const auto link_id = core::Id16::random(core::system_random());
    add_folder_link(link_id, expires);
    return link_id;
  }

  // Counts over everything the server has recorded so far, with an exact path match. Where earlier
  // steps may have hit the same path, compare with a count taken beforehand.
  std::size_t requests_to(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : harness_.server().http().requests()) n += r.method == method && r.path == path ? 1 : 0;
    return n;
  }
};

TEST_F(LinksTest, TheLinkTextHoldsTheIdTheKeyAndTheOwnersFingerprintBehindOneSlash) {
  // Ana's laptop, whose profile names the server with trailing slashes.
  Device& laptop = harness_.add_device(ana_);
  auto profile = client::Profile::load(laptop.home->path());
  ASSERT_TRUE(profile.has_value() && profile->has_value());
  // The secrets have to be unlocked first because save writes them back along with the changed
  // server address, under the same key.
  auto secrets = (*profile)->open(laptop.kek);
  ASSERT_TRUE(secrets.has_value());
  (*profile)->server = harness_.server().base_url() + "///";
  // Must come before the core is opened on this home, so that the core starts from the profile
  // with the slashes.
  ASSERT_TRUE((*profile)->save(laptop.home->path(), laptop.kek, *secrets, core::system_random()).has_value());
  auto core = open_core_of(laptop);
  ASSERT_NE(core, nullptr);

  auto made = core->link_create(text(unit_), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(made.has_value()) << made.error().code_text();
  const std::string url(made->url.text());
  // The expected head has one slash between the server's address and "l", so an address ending in
  // "///" must have been trimmed: base/l/id# and not base////l/id#.
  const std::string head = harness_.server().base_url() + "/l/" + made->link_id + "#";
  // The failure message gives just the length, which keeps the key in the link text out of the
  // test log.
  ASSERT_TRUE(url.starts_with(head)) << "link text of " << url.size() << " characters";
  EXPECT_EQ(url.find("//l/"), std::string::npos);
  const std::string fragment = url.substr(head.size());
  // 32 key bytes are 256 bits, which take 43 base64 characters of 6 bits without padding. Then
  // come one dot and the 22 characters of the owner's fingerprint, 66 in all.
  ASSERT_EQ(fragment.size(), 43u + 1 + 22);
  EXPECT_EQ(fragment[43], '.');
  std::array<std::uint8_t, 33> key{};
  std::size_t key_size = 0;
  // With no ignore list and no end pointer, libsodium fails on a character outside the URL-safe
  // alphabet, so a result of 0 means all 43 characters were decoded.
  ASSERT_EQ(sodium_base642bin(key.data(), key.size(), fragment.data(), 43, nullptr, &key_size, nullptr,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  EXPECT_EQ(key_size, 32u);
  EXPECT_EQ(fragment.substr(44),
            core::link::owner_fingerprint_to_fragment(core::link::owner_fingerprint(ana_.keys)));
  ASSERT_TRUE(core::Id16::parse_uuid_text(made->link_id).has_value());
  // Parsing the id and writing it again must give the same text, which shows that the core hands
  // out the canonical form its own calls accept.
  EXPECT_EQ(ids::unit_id_text(*core::Id16::parse_uuid_text(made->link_id)), made->link_id);
  // The key never reaches the server.
  const std::string key_text(fragment.substr(0, 43));
  for (const auto& r : harness_.server().http().requests()) EXPECT_EQ(r.body.find(key_text), std::string::npos);

  // A folder link: its record has no node, and its account reads the unit.
  EXPECT_EQ(last_posted_link(unit_).value("kind", ""), "folder");
  EXPECT_FALSE(last_posted_link(unit_).contains("node_id"));
  auto links = listed(unit_);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].link_id, made->link_id);
  EXPECT_EQ(links[0].kind, CoreLinkKind::Folder);
  EXPECT_FALSE(links[0].node_id.has_value());
  EXPECT_FALSE(links[0].has_password);
  auto members = ana_core_->members(text(unit_));
  ASSERT_TRUE(members.has_value());
  // The link's account is found among the members under the link id itself, marked as a pseudo
  // member and limited to viewing.
  EXPECT_TRUE(std::ranges::any_of(*members, [&](const actions::CoreMember& m) {
    return m.user_id == made->link_id && m.pseudo && m.role == actions::Role::View;
  }));
}

TEST_F(LinksTest, ANodeGivesTheLinkOfItsUnitItsMountedUnitOrItsFile) {
  // A folder of Ana's root made a unit of its own: it stays there as that unit's mount point.
  const std::string root_top = text(root_) + "/" + text(*top_node(root_));
  const core::Id16 shared_folder = pushed(root_, root_top, "gedeeld later", true);
  auto split = ana_core_->make_shareable(text(root_) + "/" + text(shared_folder));
  ASSERT_TRUE(split.has_value()) << split.error().code_text();
  const core::Id16 mounted = *core::Id16::parse_uuid_text(*split);
  // The root's children are read after this sync, so that the listing can show the folder as the
  // new unit's mount point.
  ASSERT_TRUE(ana_core_->sync_all().has_value());
  auto root_children = ana_core_->children(root_top);
  ASSERT_TRUE(root_children.has_value()) << root_children.error().code_text();
  // The mount point is recognised by the unit it mounts, and its node id is then read from the
  // listing instead of being assumed equal to the pushed folder's.
  const auto mount = std::ranges::find_if(*root_children, [&](const CoreItem& item) { return item.mount == *split; });
  ASSERT_NE(mount, root_children->end()) << "no mount point of the new unit in the root";
  const core::Id16 mount_node = *core::Id16::parse_uuid_text(mount->id.substr(37));

  const auto top = top_node(unit_);
  ASSERT_TRUE(top.has_value());
  const std::string top_item = text(unit_) + "/" + text(*top);
  const core::Id16 sub = pushed(unit_, top_item, "submap", true);
  const core::Id16 file = pushed(unit_, top_item, "brief.txt", false);
  const core::Id16 root_file = pushed(root_, root_top, "los.txt", false);

  // unit and node are what the call is given; record_unit is the unit whose links path is watched.
  // They differ for the mount point, which is asked for in the root but recorded under the mounted
  // unit.
  struct Case {
    const char* name;
    core::Id16 unit;
    std::optional<core::Id16> node;
    std::optional<K> refused;
    core::Id16 record_unit;  // where the record is made
    const char* kind;
  };
  const Case cases[] = {
      {"a mount point: the mounted unit", root_, mount_node, std::nullopt, mounted, "folder"},
      {"the unit's top folder: the unit", unit_, *top, std::nullopt, unit_, "folder"},
      {"another folder", unit_, sub, K::NotShareable, unit_, ""},
      {"a file", unit_, file, std::nullopt, unit_, "file"},
      {"the root folder itself", root_, std::nullopt, K::NotShareable, root_, ""},
      {"the root's top folder", root_, *top_node(root_), K::NotShareable, root_, ""},
      {"a file in the root folder", root_, root_file, std::nullopt, root_, "file"},
      {"a node the unit does not hold", unit_, core::Id16::random(core::system_random()), K::NotFound, unit_, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken per case because cases share a unit: the top folder case has already
    // posted one link under unit_ when "another folder" runs, so that refusal must leave the count
    // at 1, not 0.
    const std::size_t before = requests_to("POST", "/api/v1/folders/" + text(c.record_unit) + "/links");
    auto made = link(c.unit, c.node);
    if (c.refused) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().kind(), *c.refused);
      EXPECT_EQ(requests_to("POST", "/api/v1/folders/" + text(c.record_unit) + "/links"), before);
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().code_text();
    const auto body = last_posted_link(c.record_unit);
    // Matching the id proves that the body belongs to this case and is not left over from an
    // earlier one on the same unit.
    EXPECT_EQ(body.value("link_id", ""), made->link_id);
    EXPECT_EQ(body.value("kind", ""), c.kind);
    EXPECT_EQ(body.contains("node_id"), std::string(c.kind) == "file");
  }
  // A file without a version (a view that holds none of its versions; the client's test makes one) is refused
  // with a text that is no refusal kind: the frame answers it as Internal "refused".
  EXPECT_EQ(actions::action_failed(ana_core_->state(), client::ClientError::user(std::string(client::chain::link::kNoVersion)),
                                   unit_),
            CoreError::internal("refused"));
  // The file links are listed with their file.
  auto links = listed(root_);
  // One link, though two cases that succeeded were asked for in the root: the mount point's record
  // went to the mounted unit, which leaves the file's.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].kind, CoreLinkKind::File);
  EXPECT_EQ(links[0].node_id, text(root_file));
}

TEST_F(LinksTest, APasswordAndAnExpiryAreCheckedBeforeTheUnitIsTouched) {
  // A check that counted bytes would see 14 here and let it through; the minimum of eight is in
  // characters.
  const std::string e7 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 7 characters, 14 bytes
  const std::int64_t now = now_ms();
  // The year is a flat 365 days, so the limit does not shift with leap years.
  constexpr std::int64_t kYearMs = 365 * kDayMs;
  struct Case {
    const char* name;
    std::optional<std::string> password;
    std::optional<std::int64_t> expires;
    std::optional<K> refused;
  };
  // The cases around the year's limit keep a minute's distance, because the clock runs on between
  // reading now and the core's check. The two int64 extremes also cover values on which plain
  // arithmetic with the current time could overflow.
  const Case cases[] = {
      {"empty password", "", std::nullopt, K::PasswordTooShort},
      {"seven characters", "abcdefg", std::nullopt, K::PasswordTooShort},
      {"seven two-byte characters", e7, std::nullopt, K::PasswordTooShort},
      {"an expiry now", std::nullopt, now, K::InvalidExpiry},
      {"an expiry a day back", std::nullopt, now - kDayMs, K::InvalidExpiry},
      {"a minute past a year", std::nullopt, now + kYearMs + 60'000, K::InvalidExpiry},
      {"far beyond the calendar", std::nullopt, std::numeric_limits<std::int64_t>::max(), K::InvalidExpiry},
      {"far before it", std::nullopt, std::numeric_limits<std::int64_t>::min(), K::InvalidExpiry},
      {"a password too short beats a bad expiry", "kort", now, K::PasswordTooShort},
      {"a minute short of a year", std::nullopt, now + kYearMs - 60'000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts requests of every kind, not just link posts, so a refusal that first fetched
    // something from the server would fail here.
    const std::size_t before = requests();
    std::optional<core::SecretBuffer> password;
    if (c.password) password = core::SecretBuffer::from_text(*c.password);
    auto made = link(unit_, std::nullopt, std::move(password), c.expires);
    if (c.refused) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().kind(), *c.refused);
      EXPECT_EQ(requests(), before);  // no lease, no request
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().code_text();
  }

  // Eight characters, two of them two-byte ones: made, listed as protected, and the password is sent nowhere.
  harness_.server().http().record_whole_bodies(true);
  const std::string password = "abcdef\xC3\xA9\xC3\xA9";
  auto made = link(unit_, std::nullopt, secret(password));
  ASSERT_TRUE(made.has_value()) << made.error().code_text();
  auto links = listed(unit_);
  // The unit now holds two links, this one and the dated one from the loop's last case, so each is
  // looked up by a property instead of by position.
  const auto found = std::ranges::find(links, made->link_id, &actions::CoreLinkInfo::link_id);
  ASSERT_NE(found, links.end());
  EXPECT_TRUE(found->has_password);
  EXPECT_FALSE(found->expires_at_ms.has_value());
  const auto dated = std::ranges::find_if(links, [](const actions::CoreLinkInfo& l) { return l.expires_at_ms.has_value(); });
  ASSERT_NE(dated, links.end());
  // The second of tolerance allows for an expiry that loses its milliseconds on the way to the
  // server and back.
  EXPECT_NEAR(static_cast<double>(*dated->expires_at_ms), static_cast<double>(now + kYearMs - 60'000), 1000.0);
  for (const auto& r : harness_.server().http().requests()) {
    EXPECT_EQ(r.body.find(password), std::string::npos) << r.method << " " << r.path;
    // Just the ASCII start is searched for, because the two-byte characters would look different
    // in a query once percent-encoded.
    EXPECT_EQ(r.query.find("abcdef"), std::string::npos);
  }
}

TEST_F(LinksTest, TheListRetiresStaleLinksFirstAndAnUnknownKindFailsIt) {
  const auto live = put_folder_link(std::nullopt);
  const auto stale = put_folder_link(client::UtcTime{std::chrono::milliseconds(now_ms() - 60'000)});
  // One call has to do both jobs: the stale link already shows as revoked in this same answer, so
  // it was retired before the list was read. Revoked links stay listed, hence two entries.
  auto links = listed(unit_);
  ASSERT_EQ(links.size(), 2u);
  for (const auto& l : links) {
    SCOPED_TRACE(l.link_id);
    EXPECT_EQ(l.revoked, l.link_id == text(stale));
  }
  EXPECT_EQ(requests_to("DELETE", "/api/v1/folders/" + text(unit_) + "/links/" + text(stale)), 1u);
  EXPECT_EQ(requests_to("DELETE", "/api/v1/folders/" + text(unit_) + "/links/" + text(live)), 0u);
  // Its account left the unit; the live link's stays.
  auto members = ana_core_->members(text(unit_));
  ASSERT_TRUE(members.has_value());
  EXPECT_FALSE(std::ranges::any_of(*members, [&](const auto& m) { return m.user_id == text(stale); }));
  EXPECT_TRUE(std::ranges::any_of(*members, [&](const auto& m) { return m.user_id == text(live); }));

  // A record of a kind written otherwise fails the whole list.
  auto odd = sync::engine::with_unlocked(
      engine_of(*ana_core_), unit_, [&](client::api::FolderApi& api, client::Unlocked&) -> client::ClientResult<void> {
        client::api::NewLink record;
        record.link_id = core::Id16::random(core::system_random());
        // Differs from the accepted "folder" by its capital alone, so the kind must be compared
        // exactly. The record goes straight through the API because link_create writes the
        // lower-case form.
        record.kind = "Folder";
        record.owner_copy = core::Bytes(114, 1);
        if (auto created = api.create_link(unit_, record); !created) {
          return std::unexpected(client::ClientError::from(created.error()));
        }
        return {};
      });
  // The server has to accept the odd record; otherwise the failure expected below would not come
  // from reading it.
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  auto failed = ana_core_->link_list(text(unit_));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CoreError::internal("protocol"));
  // Not the owner: refused.
  auto bo_core = open_core_of(bo_phone_);
  auto foreign = bo_core->link_list(text(unit_));
  ASSERT_FALSE(foreign.has_value());
}

TEST_F(LinksTest, RevokingFindsTheOwnedUnitAndRevokesOnce) {
  auto made = link(unit_);
  ASSERT_TRUE(made.has_value()) << made.error().code_text();
  const std::string path = "/api/v1/folders/" + text(unit_) + "/links/" + made->link_id;
  // The call gets a link id and no unit, so the core must find the owning unit itself; the DELETE
  // path counted next shows that it found the right one.
  ASSERT_TRUE(ana_core_->link_revoke(made->link_id).has_value());
  EXPECT_EQ(requests_to("DELETE", path), 1u);
  auto links = listed(unit_);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0].revoked);
  auto members = ana_core_->members(text(unit_));
  ASSERT_TRUE(members.has_value());
  EXPECT_FALSE(std::ranges::any_of(*members, [&](const auto& m) { return m.user_id == made->link_id; }));
  // Again: found, nothing more to revoke.
  ASSERT_TRUE(ana_core_->link_revoke(made->link_id).has_value());
  // The second call succeeds without a second DELETE, so revoking is repeatable and the count
  // stays at 1.
  EXPECT_EQ(requests_to("DELETE", path), 1u);

  // Bo's unit, shared with Ana: its link is not hers to revoke.
  auto bo_core = open_core_of(bo_phone_);
  ASSERT_NE(bo_core, nullptr);
  make_unit(*bo_core, "Kestrove", true);
  const auto bo_unit = make_unit(*bo_core, "van bo", false);
  ASSERT_TRUE(sync::engine::folders(engine_of(*bo_core)).has_value());
  ASSERT_TRUE(bo_core->share(text(bo_unit), ana_.email, actions::Role::Edit, fingerprint_of(ana_)).has_value());
  auto bo_link = bo_core->link_create(text(bo_unit), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(bo_link.has_value()) << bo_link.error().code_text();
  auto foreign = ana_core_->link_revoke(bo_link->link_id);
  ASSERT_FALSE(foreign.has_value());
  // The link exists and Ana is a member of its unit, yet the answer is the same kind as for an
  // unknown id: being a member is not enough, she has to own the unit.
  EXPECT_EQ(foreign.error().kind(), K::NotFound);
  // Not a link id at all, and an unknown one.
  EXPECT_EQ(ana_core_->link_revoke(made->link_id.substr(1)).error().kind(), K::NotFound);
  EXPECT_EQ(ana_core_->link_revoke(text(core::Id16::random(core::system_random()))).error().kind(), K::NotFound);
}

// The link's address is its key's only copy: once the link exists on the server the address is answered, even
// when the frame's closing work on the state database fails (here another writer holds the database past the
// store's busy wait).
TEST_F(LinksTest, TheAddressIsAnsweredEvenWhenTheClosingWorkFails) {
  // A second, plain connection to the database file that Ana's core uses, standing in for another
  // program that writes to it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(ana_phone_.db_path().c_str(), &other), SQLITE_OK);
  const std::string changes = "/api/v1/folders/" + text(unit_) + "/changes";
  std::atomic<bool> held{false};
  harness_.server().on_reply([&](const testserver::RecordedRequest& r, int status) {
    // The link's account committed: the step makes no other write, and the closing transaction comes next.
    if (r.method == "POST" && r.path == changes && status < 300 && !held.exchange(true)) {
      // BEGIN IMMEDIATE takes the write lock at once without writing anything. The exchange on
      // held lets this run for the first matching reply and no later one, so the lock is requested
      // once.
      sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
  });
  auto made = link(unit_);
  // The hook is removed before the connection is closed, since it would otherwise use a closed
  // handle on a later reply. The rollback then frees the database for the listing below.
  harness_.server().on_reply({});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Without this check the test could pass with the hook never having fired, and so with nothing
  // in the way of the closing work.
  ASSERT_TRUE(held.load());
  ASSERT_TRUE(made.has_value()) << made.error().code_text();
  // Counted from the end: 67 is the "#" plus the 66-character fragment. With a 36-character id,
  // the id starts 103 characters before the end of the address.
  EXPECT_EQ(made->url.text().substr(made->url.size() - 67 - made->link_id.size(), made->link_id.size()),
            made->link_id);
  auto links = listed(unit_);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].link_id, made->link_id);
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
