// What the loopback server enforces for folders, chains and sessions, each case seen through the client's real
// calls: per-member folder records, past members' keys, refusals with their reasons, pseudo members, purging,
// quota, adoption, the event stream's "expired", rate limiting and device registration.
#include <chrono>
#include <functional>

#include "end_to_end_fixture.h"

namespace kestrove::client::api::e2e {
namespace {

using namespace std::chrono_literals;

// One case of a table: a name for the trace and the steps that show it.
struct Row {
  // Shown as the trace line of a failure. It is a raw pointer, so it has to outlive the row; the
  // tables below pass string literals.
  const char* name;
  // The tables below capture by reference, so a row sees what earlier rows did to the test's local
  // variables.
  std::function<void()> check;
};

// Runs the rows in table order. A failed ASSERT only returns from that row's lambda, so the rows
// after it still run, possibly on state the failed row never finished setting up. When several
// rows fail, look at the first one.
void run(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}

// The refusal of a failed call: its code and reason ("" when the call succeeded or failed otherwise).
template <typename T>
std::pair<std::string, std::string> refusal(const ApiResult<T>& result) {
  // A failure with no server reply gives the same empty pair as a success, so comparing with an
  // expected code fails in both cases. A server refusal that carries no reason keeps its code and
  // leaves the second half empty.
  if (result.has_value() || result.error().server() == nullptr) return {"", ""};
  const auto* server = result.error().server();
  return {server->code, server->reason.value_or("")};
}

// Both helpers work on folder_, the unit made by the latest genesis() call, and return the chain's
// new anchor. Callers keep that anchor and pass it as `head` to the next change, because each
// change names the one before it.
class ServerRules : public EndToEndShared {
 protected:
  // Adds `person` to the current folder with `role` after `head`, with a grant of the current folder key.
  ApiResult<core::ChainAnchor> add_member(Device& by, const Person& person, core::Role role,
                                          const core::ChainAnchor& head) {
    // The grant is made with the fixture's own account and key ring whichever device is `by`, so
    // `by` has to belong to that account for the two to match. The grant and the change below are
    // built on the same head.
    const auto grant =
        core::share::grant_folder_key(*account_, user_, person.keys, folder_, ring_->current(), head, 6000, random_)
            .value();
    // The payload carries a hash of the new member's public keys next to the grant, so the chain
    // itself records which keys the person joined with.
    return offer(by, core::MembershipPayload{core::MembershipPayload::AddMember{
                         person.user, role, grant, core::state::account_keys_hash(person.keys)}},
                 head);
  }

  // A change by `by` (any account) to the current folder, signed with `by`'s own account as author.
  ApiResult<core::ChainAnchor> content(Device& by, const Bytes& payload, const core::ChainAnchor& head) {
    // The signed change takes the next position and names the current head's hash: after a head
    // with seq 4 it claims seq 5. An outdated head therefore claims a position that is already
    // taken.
    return post_change(*by.api, folder_, sign(by, core::kChangeContent, payload, head.seq + 1, head.hash).encode(),
                       payload, std::nullopt);
  }
};

// The rows form one story and share `first` and `head`. Each accepted change must be stored back
// in `head`; refused ones leave it alone, so the next row can build on the same anchor. Moving or
// dropping a row breaks those after it.
TEST_F(ServerRules, FolderRecordsChainsAndRefusals) {
  Device laptop = enrol();
  // The clock moves past the TOTP step used so far, so the second login has a fresh code.
  now_ += 60;
  Device desk = log_in_second_device();
  Person bea = enrol_other("bea@example.test");
  NewFolder first;
  core::ChainAnchor head;

  run({
      {"one root unit per account",
       [&] {
         // The account's root is taken first, so the second root below conflicts. Clearing the
         // flag on that same record lets it through, which shows that the flag caused the refusal
         // and that the refused attempt did not use up the id. That folder comes from the last
         // genesis() call, so folder_ names it from here on.
         NewFolder root = genesis(laptop);
         root.root = true;
         ASSERT_TRUE(create_folder(*laptop.api, root).has_value());
         first = genesis(laptop);
         first.root = true;
         EXPECT_EQ(refusal(create_folder(*laptop.api, first)).first, "conflict");
         first.root = false;
         head = create_folder(*laptop.api, first).value().head;
       }},
      {"a unit id in use is refused", [&] { EXPECT_EQ(refusal(create_folder(*laptop.api, first)).first, "conflict"); }},
      {"each member reads the grant addressed to them",
       [&] {
         // Bea's grant is written here, after the owner's, so the loop can tell the two apart: the
         // same request through two sessions must give each caller the grant addressed to them.
         head = add_member(laptop, bea, core::Role::Editor, head).value();
         for (const auto& [device, who] : {std::pair{&laptop, user_}, std::pair{&bea.device, bea.user}}) {
           const auto info = folder(*device->api, folder_).value();
           ASSERT_TRUE(info.owner_grant.has_value());
           const auto grant = core::ShareGrant::decode(*info.owner_grant).value();
           EXPECT_EQ(grant.recipient, who);
           EXPECT_FALSE(info.ring_blob.empty());
         }
       }},
      {"a change naming a block the unit does not hold",
       [&] {
         // The payload names the hash of two bytes that no step has uploaded. The change is
         // otherwise signed and placed correctly on the head, so the missing block is what the
         // refusal is about.
         const Bytes payload = content_naming(core::crypto::blake3(Bytes{9, 9}), head.seq + 1);
         const auto refused = content(laptop, payload, head);
         EXPECT_EQ(refusal(refused), (std::pair<std::string, std::string>{"chain_rejected", "unknown-block"}));
         EXPECT_NE(refused.error().server()->message.find("unknown-block"), std::string::npos);
       }},
      {"a revoked device signs nothing, and keys change hands only after the chain revokes it",
       [&] {
         // The desk has to be a writer in the chain first. Otherwise the refusals below could come
         // from its never having been added rather than from its revocation.
         const core::MembershipPayload add_desk{core::MembershipPayload::AddWriter{desk.cert}};
         head = offer(desk, add_desk, head).value();
         // This ends the device's session but adds nothing to the chain, where the desk still
         // stands as a writer. The row lives in the gap between those two facts.
         ASSERT_TRUE(revoke_device(*laptop.api, desk.writer).has_value());
         const auto refused = content(desk, core::ContentPayload{}.encode(), head);  // carried by no session
         EXPECT_EQ(refusal(refused).first, "unauthorized");
         const Bytes payload = core::ContentPayload{}.encode();
         // The same kind of change, still signed by the desk but posted through the laptop's valid
         // session. It gets past the session check, so it is the chain rule that turns it down.
         const auto carried = post_change(
             *laptop.api, folder_, sign(desk, core::kChangeContent, payload, head.seq + 1, head.hash).encode(), payload,
             std::nullopt);
         EXPECT_EQ(refusal(carried), (std::pair<std::string, std::string>{"chain_rejected", "revoked-device-writer"}));
         Person cas = enrol_other("cas@example.test");
         const auto blocked = add_member(laptop, cas, core::Role::Viewer, head);
         // Adding a member hands out the folder key, and that is refused while the chain still
         // lists a revoked device as writer.
         EXPECT_EQ(refusal(blocked), (std::pair<std::string, std::string>{"chain_rejected", "revoked-device-writer"}));
         // Once the chain revokes the writer too, the same addition goes through, built on the
         // anchor this change returns.
         head = offer(laptop, core::MembershipPayload{core::MembershipPayload::RevokeWriter{user_, desk.writer}}, head)
                    .value();
         head = add_member(laptop, cas, core::Role::Viewer, head).value();
       }},
      {"the folder list carries the unit's storage and its owner's address",
       [&] {
         const auto listed = list_folders(*bea.device.api).value();
         ASSERT_EQ(listed.size(), 1u);
         EXPECT_EQ(listed[0].owner_email, "ans@example.test");
         // No step of this test has uploaded a block yet, so a positive figure means that stored
         // data other than blocks counts as well.
         ASSERT_TRUE(listed[0].used_bytes.has_value());
         EXPECT_GT(*listed[0].used_bytes, 0);
       }},
      {"a block or change past the owner's quota",
       [&] {
         // The quota belongs to the account, so the use of all the owner's folders is added up,
         // the root included.
         std::uint64_t used = 0;
         const auto all = list_folders(*laptop.api).value();
         for (const auto& f : all) {
           ASSERT_TRUE(f.used_bytes.has_value());
           used += static_cast<std::uint64_t>(*f.used_bytes);
         }
         // Leaves exactly eight bytes. With 1000 in use the quota is 1008: nine bytes would make
         // 1009 and are refused, eight land on 1008 and fit, and then even an empty content change
         // is too much.
         server_->set_quota(user_, used + 8);
         const Bytes nine(9, 0x33);
         // An editor's upload is charged to the owner.
         EXPECT_EQ(refusal(put_block(*bea.device.api, folder_, core::crypto::blake3(nine), nine)).first,
                   "quota_exceeded");
         const Bytes eight(8, 0x34);
         EXPECT_TRUE(put_block(*bea.device.api, folder_, core::crypto::blake3(eight), eight).has_value());
         EXPECT_EQ(refusal(content(laptop, core::ContentPayload{}.encode(), head)).first, "quota_exceeded");
         // With the limit lifted, the nine bytes refused above are accepted, so the quota was the
         // only obstacle.
         server_->set_quota(user_, std::nullopt);
         EXPECT_TRUE(put_block(*bea.device.api, folder_, core::crypto::blake3(nine), nine).has_value());
       }},
  });
}

// Bea writes to the folder and is removed before Cas joins. Cas must still check Bea's signatures
// to replay the chain, so the server has to keep serving the keys of someone who is no longer a
// member. The chain holds six changes: genesis, Bea added, her device added, her content, her
// removal, Cas added.
TEST_F(ServerRules, RemovedMembersStayInTheChainKeysAndAFreshDeviceReplaysTheirChanges) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  Person bea = enrol_other("bea@example.test");
  auto head = add_member(laptop, bea, core::Role::Editor, created.head).value();
  head = offer(bea.device, core::MembershipPayload{core::MembershipPayload::AddWriter{bea.device.cert}}, head).value();
  head = content(bea.device, core::ContentPayload{}.encode(), head).value();
  head = offer(laptop, core::MembershipPayload{core::MembershipPayload::RemoveMember{bea.user}}, head).value();
  Person cas = enrol_other("cas@example.test");
  head = add_member(laptop, cas, core::Role::Viewer, head).value();

  // A fresh device of Cas's: only the server's record and chain to go on.
  const auto info = folder(*cas.device.api, folder_).value();
  // The owner and Cas; Bea is no longer counted.
  EXPECT_EQ(info.members.size(), 2u);
  std::map<core::Id16, core::AccountPublicKeys> keys;
  for (const auto& member : info.members) {
    keys.emplace(member.user_id, core::AccountPublicKeys::decode(member.account_public_keys).value());
  }
  // Adds the authors the member list lacks. emplace keeps an existing entry, so for a user in both
  // lists the member record's keys stay.
  for (const auto& key : info.chain_keys) {
    keys.emplace(key.user_id, core::AccountPublicKeys::decode(key.account_public_keys).value());
  }
  ASSERT_TRUE(keys.contains(bea.user)) << "the removed author's keys are listed";
  // Reads from the start of the chain. Six changes fit well within the 500 asked for, so one
  // request is enough, and the size check below would show a cut-off page.
  const auto page = changes(*cas.device.api, folder_, 0, 500).value();
  ASSERT_EQ(page.changes.size(), head.seq);
  std::vector<core::ChainLink> links;
  for (const auto& item : page.changes) {
    links.push_back(core::ChainLink{core::SignedChange::decode(item.signed_change).value(), item.payload});
  }
  // The first link starts the state, which is why replay below begins at the second.
  auto state = core::state::genesis(links[0].change, *links[0].payload).value();
  // Finds an author's keys by user id. An id in neither list gives nullopt, leaving it to replay
  // to report the failure.
  const core::KeysOf keys_of = [&](const core::Id16& user) -> std::optional<core::AccountPublicKeys> {
    const auto found = keys.find(user);
    if (found == keys.end()) return std::nullopt;
    return found->second;
  };
  const auto replayed = core::state::replay(state, std::span(links).subspan(1), keys_of);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  EXPECT_EQ(replayed->anchor_seq, head.seq);
  EXPECT_FALSE(replayed->members.contains(bea.user));
  // The grant Cas reads is Cas's own.
  ASSERT_TRUE(info.owner_grant.has_value());
  EXPECT_EQ(core::ShareGrant::decode(*info.owner_grant).value().recipient, cas.user);
}

// The rows share one unit and one block. The purging row uploads the block again at its end, and
// the adoption row needs it there.
TEST_F(ServerRules, LinksPurgingAndAdoption) {
  Device laptop = enrol();
  ASSERT_TRUE(create_folder(*laptop.api, genesis(laptop)).has_value());
  // A copy, because the adoption row calls genesis() again and folder_ then names the new folder.
  const core::Id16 unit = folder_;
  const Bytes bytes{1, 2, 3};
  const core::BlockId block = core::crypto::blake3(bytes);
  ASSERT_TRUE(put_block(*laptop.api, unit, block, bytes).has_value());
  const auto link_keys = [&](const core::Id16& id) { return core::AccountSecret::generate(random_).public_keys(id).encode(); };
  // These helpers return values, so they use EXPECT; ASSERT only works in a function returning
  // void. The two lookups below hand back an empty record when nothing is found, so a failed
  // search never dereferences end().
  const auto new_link = [&](std::optional<UtcTime> expires) {
    NewLink link{.link_id = core::Id16::random(random_), .kind = "folder", .owner_copy = Bytes(90, 7)};
    link.account_public_keys = link_keys(link.link_id);
    link.expires_at = expires;
    EXPECT_TRUE(create_link(*laptop.api, unit, link).has_value());
    return link.link_id;
  };
  const auto pseudo = [&](const core::Id16& id) {
    // Asked anew on each call, so a check made after moving the clock sees the server's current
    // answer.
    const auto info = folder(*laptop.api, unit).value();
    const auto found = std::ranges::find_if(info.pseudo_members, [&](const auto& p) { return p.id == id; });
    EXPECT_NE(found, info.pseudo_members.end());
    return found == info.pseudo_members.end() ? PseudoMemberInfo{} : *found;
  };
  const auto listed = [&](const core::Id16& id) {
    const auto all = links(*laptop.api, unit).value();
    const auto found = std::ranges::find_if(all, [&](const auto& l) { return l.link_id == id; });
    EXPECT_NE(found, all.end());
    return found == all.end() ? LinkInfo{} : *found;
  };
  const auto at = [](std::uint64_t seconds) { return UtcTime{std::chrono::seconds{seconds}}; };

  run({
      {"a folder link is a pseudo member, expiring on the server's clock",
       [&] {
         const auto link = new_link(at(kStart + 100));
         EXPECT_EQ(pseudo(link).kind, "link");
         EXPECT_FALSE(pseudo(link).member);
         EXPECT_FALSE(pseudo(link).revoked);
         EXPECT_FALSE(listed(link).expired);
         // Only the clock moves; no call revokes the link. Both views must follow: the link list
         // says expired, and the folder record shows the pseudo member as revoked.
         now_ += 100;
         EXPECT_TRUE(listed(link).expired);
         EXPECT_TRUE(pseudo(link).revoked);
         // Put back so the rows that follow run at the earlier time.
         now_ -= 100;
       }},
      {"revoking a folder link revokes its pseudo member and asks for a rotation",
       [&] {
         const auto link = new_link(std::nullopt);
         // Checked before the revocation, so the true at the end of the row can only come from it.
         EXPECT_FALSE(folder(*laptop.api, unit).value().rotation_required);
         ASSERT_TRUE(revoke_link(*laptop.api, unit, link).has_value());
         EXPECT_TRUE(listed(link).revoked);
         EXPECT_TRUE(pseudo(link).revoked);
         EXPECT_TRUE(folder(*laptop.api, unit).value().rotation_required);
       }},
      {"purged versions are listed, and their blocks refused while being purged",
       [&] {
         const core::Id16 node = core::Id16::random(random_);
         const core::BlockId gone[] = {block};
         // The purge has two stages. Until finish_purging the block can be neither uploaded nor
         // fetched; after it the block is gone and the same bytes may be stored again.
         server_->purge_version(unit, node, 3, gone);
         EXPECT_EQ(purged(*laptop.api, unit).value(), (std::vector<PurgedVersion>{{node, 3}}));
         EXPECT_EQ(refusal(put_block(*laptop.api, unit, block, bytes)).first, "block_purging");
         EXPECT_EQ(refusal(get_block(*laptop.api, unit, block)).first, "block_purging");
         server_->finish_purging(unit);
         EXPECT_FALSE(has_block(*laptop.api, unit, block).value());
         EXPECT_TRUE(put_block(*laptop.api, unit, block, bytes).has_value());
       }},
      {"purged versions come in pages",
       [&] {
         // With the version purged in the row above this makes 601. Two requests fetch them all,
         // so a page holds fewer than 601 entries.
         for (std::uint64_t version = 0; version < 600; ++version) {
           server_->purge_version(unit, core::Id16::random(random_), version, {});
         }
         EXPECT_EQ(purged(*laptop.api, unit).value().size(), 601u);
         // The server's log covers the whole test, so another purged() call in an earlier row
         // would change this count.
         const auto pages = std::ranges::count_if(server_->http().requests(),
                                                  [](const auto& r) { return r.path.ends_with("/purged"); });
         EXPECT_EQ(pages, 3);  // one page above, two now
       }},
      {"adoption: the caller reads the source and writes the target, at most 64 ids",
       [&] {
         // genesis() moves folder_ to the target, and add_member below relies on that to add Bea
         // there rather than to the source.
         const auto other = create_folder(*laptop.api, genesis(laptop)).value();
         const core::BlockId one[] = {block};
         EXPECT_TRUE(adopt_blocks(*laptop.api, unit, other.folder_id, one).has_value());
         EXPECT_TRUE(has_block(*laptop.api, other.folder_id, block).value());
         // The limit counts the ids sent, not the distinct blocks: 65 copies of one id are
         // refused. 64 copies pass, although the target already holds the block.
         const std::vector<core::BlockId> many(65, block);
         EXPECT_EQ(refusal(adopt_blocks(*laptop.api, unit, other.folder_id, many)).first, "bad_request");
         const std::vector<core::BlockId> most(64, block);
         EXPECT_TRUE(adopt_blocks(*laptop.api, unit, other.folder_id, most).has_value());
         const core::BlockId missing[] = {core::crypto::blake3(Bytes{0})};
         EXPECT_EQ(refusal(adopt_blocks(*laptop.api, unit, other.folder_id, missing)).first, "not_found");
         // Bea writes the target but is no member of the source; a read-only target refuses everyone.
         Person bea = enrol_other("bea@example.test");
         ASSERT_TRUE(add_member(laptop, bea, core::Role::Editor, other.head).has_value());
         EXPECT_EQ(refusal(adopt_blocks(*bea.device.api, unit, other.folder_id, one)).first, "forbidden");
         // The laptop belongs to the folder's owner and adopted into it above, so being read-only
         // is the one thing that changed.
         server_->set_folder_faults(other.folder_id, {.read_only = true});
         EXPECT_EQ(refusal(adopt_blocks(*laptop.api, unit, other.folder_id, one)).first, "forbidden");
         server_->set_folder_faults(other.folder_id, {});
       }},
  });
}

// The clock only moves forward here. The rows that need the laptop's session come before the one
// that lets it lapse, and the last row logs in anew.
TEST_F(ServerRules, SessionsStreamsAndRateLimits) {
  Device laptop = enrol();
  const auto expired = [](const testserver::StreamEvent& e) { return e.name == "expired"; };
  const auto hello = [](const testserver::StreamEvent& e) { return e.name == "hello"; };
  // Runs both login steps for the fixture's account with a correct password and code, leaving the
  // device as the only thing that varies. It returns the result unopened so that a row can inspect
  // the refusal.
  const auto log_in = [&](const Device& device) {
    now_ += 30;  // a fresh TOTP step for each login
    Api api = anonymous();
    auto challenge = password(api, "ans@example.test", auth_key_).value();
    return second_factor_with_device(api, challenge.challenge_token.text(), SecondFactorProof::Totp{code()},
                                     new_device(device, "apparaat"));
  };

  run({
      {"a second factor with a device the account never registered",
       [&] {
         // This device exists only on the client. The same steps succeed with the laptop below, so
         // the refusal is about the device.
         const auto refused = log_in(make_device(user_));
         EXPECT_EQ(refusal(refused).first, "forbidden");
         EXPECT_EQ(refused.error().server()->status, 403);
         EXPECT_TRUE(log_in(laptop).has_value());
       }},
      {"revoking a device ends its streams with expired, and only its streams",
       [&] {
         now_ += 30;
         Device desk = log_in_second_device();
         auto desk_events = tap(desk);
         auto laptop_events = tap(laptop);
         // Both streams must be open before the revocation, or a missing "expired" would prove
         // nothing.
         ASSERT_TRUE(desk_events->wait_for(hello, 5s));
         ASSERT_TRUE(laptop_events->wait_for(hello, 5s));
         ASSERT_TRUE(revoke_device(*laptop.api, desk.writer).has_value());
         EXPECT_TRUE(desk_events->wait_for(expired, 5s));
         // Sent after the revocation as a marker. Once the laptop has received it, an "expired"
         // sent earlier on that stream would have arrived too, so the check below needs no
         // arbitrary wait.
         server_->send_event(user_, "resync");
         ASSERT_TRUE(laptop_events->wait_for([](const auto& e) { return e.name == "resync"; }, 5s));
         EXPECT_FALSE(std::ranges::any_of(laptop_events->events(), expired));
       }},
      {"logging out ends the session's streams with expired",
       [&] {
         now_ += 30;
         Device desk = log_in_second_device();
         auto events = tap(desk);
         ASSERT_TRUE(events->wait_for(hello, 5s));
         ASSERT_TRUE(logout(*desk.api).has_value());
         EXPECT_TRUE(events->wait_for(expired, 5s));
       }},
      {"rate limited with the message the event stream retries on",
       [&] {
         server_->set_rate_limit(testserver::RateLimit::Burst);
         const auto refused = list_folders(*laptop.api);
         EXPECT_EQ(refusal(refused).first, "too_many_attempts");
         EXPECT_EQ(refused.error().server()->status, 429);
         EXPECT_NE(refused.error().server()->message.find("Te veel verzoeken in korte tijd"), std::string::npos);
         // Switched off again, since the limit would also refuse the requests of later rows.
         server_->set_rate_limit(testserver::RateLimit::Off);
         EXPECT_TRUE(list_folders(*laptop.api).has_value());
       }},
      {"rate limited with another message",
       [&] {
         server_->set_rate_limit(testserver::RateLimit::Connections);
         const auto refused = list_folders(*laptop.api);
         EXPECT_EQ(refusal(refused).first, "too_many_attempts");
         // The code is the same as in the row above, so only the message text tells the two limits
         // apart.
         EXPECT_EQ(refused.error().server()->message.find("Te veel verzoeken in korte tijd"), std::string::npos);
         server_->set_rate_limit(testserver::RateLimit::Off);
       }},
      {"a session that lapses on the clock ends its streams with expired",
       [&] {
         auto events = tap(laptop);
         ASSERT_TRUE(events->wait_for(hello, 5s));
         // Nothing is requested after this, so the server has to notice the lapse by itself and
         // close a stream that is already open.
         now_ += 3600;
         EXPECT_TRUE(events->wait_for(expired, 5s));
       }},
      {"expiring every token ends the open streams with expired",
       [&] {
         // The hour added above already gives this login a fresh code, so the clock needs no extra
         // step.
         Device desk = log_in_second_device();
         auto events = tap(desk);
         ASSERT_TRUE(events->wait_for(hello, 5s));
         server_->expire_access_tokens();
         EXPECT_TRUE(events->wait_for(expired, 5s));
         // The same session is refused for ordinary requests too, not just cut off from its
         // stream.
         EXPECT_EQ(refusal(list_folders(*desk.api)).first, "unauthorized");
       }},
  });
}

}  // namespace
}  // namespace kestrove::client::api::e2e
