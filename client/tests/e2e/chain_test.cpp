// End to end through the real Api calls against the behaving loopback server: folders with real genesis
// changes, content from two devices with a chain conflict on the way, blocks, membership, the event streams,
// and the server's fault switches and chain views.
#include <gtest/gtest.h>

#include "end_to_end_fixture.h"

namespace kestrove::client::api::e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(EndToEnd, TwoDevicesShareOneChainWithAConflictOnTheWay) {
  Device laptop = enrol();
  now_ += 60;  // the second login's code is of a later step
  Device desk = log_in_second_device();

  // The folder, created from the laptop with a real genesis.
  const NewFolder request = genesis(laptop);
  const auto created = create_folder(*laptop.api, request).value();
  EXPECT_EQ(created.folder_id, folder_);
  ASSERT_EQ(created.head.seq, 1u);
  // The same id again is refused.
  EXPECT_FALSE(create_folder(*laptop.api, request).has_value());

  auto laptop_events = tap(laptop);
  auto desk_events = tap(desk);
  const auto hello_with_seq_1 = [this](const testserver::StreamEvent& e) {
    return e.name == "hello" && e.data.find(folder_.to_uuid_text()) != std::string::npos;
  };
  ASSERT_TRUE(laptop_events->wait_for(hello_with_seq_1, 5s));
  ASSERT_TRUE(desk_events->wait_for(hello_with_seq_1, 5s));

  // A block, up and down; its id is the hash of its bytes.
  const Bytes block_bytes{9, 8, 7, 6, 5, 4, 3, 2, 1};
  const core::BlockId block = core::crypto::blake3(block_bytes);
  EXPECT_FALSE(has_block(*laptop.api, folder_, block).value());
  // A content change naming it before it is there is refused.
  {
    const Bytes payload = content_naming(block, 2);
    const auto early =
        post_change(*laptop.api, folder_, sign(laptop, core::kChangeContent, payload, 2, created.head.hash).encode(),
                    payload, std::nullopt);
    ASSERT_FALSE(early.has_value());
    ASSERT_NE(early.error().server(), nullptr);
    EXPECT_EQ(early.error().server()->code, "chain_rejected");
    EXPECT_NE(early.error().server()->message.find("unknown-block"), std::string::npos);
  }
  ASSERT_TRUE(put_block(*laptop.api, folder_, block, block_bytes).has_value());
  EXPECT_TRUE(has_block(*desk.api, folder_, block).value());
  EXPECT_EQ(get_block(*desk.api, folder_, block).value(), block_bytes);

  // The laptop appends content at seq 2.
  const Bytes laptop_payload = content_naming(block, 2);
  const auto head2 = post_change(*laptop.api, folder_,
                                 sign(laptop, core::kChangeContent, laptop_payload, 2, created.head.hash).encode(),
                                 laptop_payload, std::nullopt)
                         .value();
  EXPECT_EQ(head2.seq, 2u);

  // The desk registers its writer, offering it after the genesis it last saw: a conflict with the head.
  const core::MembershipPayload add_writer{core::MembershipPayload::AddWriter{desk.cert}};
  const Bytes add_payload = add_writer.encode();
  const auto stale =
      post_change(*desk.api, folder_, sign(desk, add_writer.tag(), add_payload, 2, created.head.hash).encode(),
                  add_payload, std::nullopt);
  ASSERT_FALSE(stale.has_value());
  ASSERT_NE(stale.error().chain_conflict(), nullptr);
  EXPECT_EQ(stale.error().chain_conflict()->head, head2);

  // Rebased on the head the conflict named, it goes through; then the desk's content.
  const auto head3 = post_change(*desk.api, folder_, sign(desk, add_writer.tag(), add_payload, 3, head2.hash).encode(),
                                 add_payload, std::nullopt)
                         .value();
  const Bytes desk_payload = content_naming(block, 4);
  const auto head4 =
      post_change(*desk.api, folder_, sign(desk, core::kChangeContent, desk_payload, 4, head3.hash).encode(),
                  desk_payload, std::nullopt)
          .value();
  EXPECT_EQ(head4.seq, 4u);

  // Both streams saw every append.
  for (std::uint64_t seq = 2; seq <= 4; ++seq) {
    SCOPED_TRACE(seq);
    const auto match = [&](const testserver::StreamEvent& e) { return folder_event(e, folder_, seq); };
    EXPECT_TRUE(laptop_events->wait_for(match, 5s));
    EXPECT_TRUE(desk_events->wait_for(match, 5s));
  }

  // The chain as either device reads it.
  const auto page = changes(*laptop.api, folder_, 0, 500).value();
  ASSERT_EQ(page.changes.size(), 4u);
  EXPECT_EQ(page.head.seq, 4u);
  EXPECT_EQ(page.changes[3].payload, desk_payload);
  const auto listed = list_folders(*desk.api).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].head.seq, 4u);
  EXPECT_EQ(listed[0].role, "owner");
  const auto info = folder(*desk.api, folder_).value();
  ASSERT_EQ(info.members.size(), 1u);
  EXPECT_EQ(info.members[0].devices.size(), 2u);

  // A quiet stream gets keep-alive comments.
  EXPECT_TRUE(desk_events->wait_for_comment(5s));
}

TEST_F(EndToEnd, FaultSwitchesReachTheClient) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  const Bytes bytes{1, 2, 3, 4};
  const core::BlockId block = core::crypto::blake3(bytes);
  ASSERT_TRUE(put_block(*laptop.api, folder_, block, bytes).has_value());

  // A corrupt block arrives with a changed byte; the client's id check would catch it.
  server_->corrupt_blocks(true);
  const auto corrupt = get_block(*laptop.api, folder_, block).value();
  EXPECT_NE(core::crypto::blake3(corrupt), block);
  server_->corrupt_blocks(false);

  // Adoption answers 405: the client calls it not supported.
  const core::BlockId blocks[] = {block};
  server_->refuse_adopt(true);
  const auto adopted = adopt_blocks(*laptop.api, folder_, folder_, blocks);
  ASSERT_FALSE(adopted.has_value());
  EXPECT_EQ(adopted.error(), ApiFailure::unsupported());
  server_->refuse_adopt(false);
  EXPECT_TRUE(adopt_blocks(*laptop.api, folder_, folder_, blocks).has_value());

  // The reply of an applied change is lost: the client sees a failure, the chain has the change.
  server_->drop_reply_after_next_append(folder_);
  const Bytes payload = content_naming(block, 2);
  const auto lost =
      post_change(*laptop.api, folder_, sign(laptop, core::kChangeContent, payload, 2, created.head.hash).encode(),
                  payload, std::nullopt);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), ApiFailure::Kind::Connection);
  EXPECT_EQ(changes(*laptop.api, folder_, 0, 500).value().head.seq, 2u);
}

TEST_F(EndToEndShared, MembershipReachesTheMemberAndItsStream) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  Person bea = enrol_other("bea@example.test");
  auto bea_events = tap(bea.device);
  ASSERT_TRUE(bea_events->wait_for([](const auto& e) { return e.name == "hello"; }, 5s));
  EXPECT_EQ(folder(*bea.device.api, folder_).error().server()->code, "not_found");

  const auto grant =
      core::share::grant_folder_key(*account_, user_, bea.keys, folder_, ring_->current(), created.head, 6000, random_)
          .value();
  const core::MembershipPayload add{core::MembershipPayload::AddMember{bea.user, core::Role::Viewer, grant,
                                                                       core::state::account_keys_hash(bea.keys)}};
  const auto head2 = offer(laptop, add, created.head).value();
  EXPECT_TRUE(bea_events->wait_for([&](const auto& e) { return folder_event(e, folder_, 2); }, 5s));

  const auto listed = list_folders(*bea.device.api).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].role, "viewer");
  EXPECT_FALSE(listed[0].is_root);
  EXPECT_EQ(folder(*bea.device.api, folder_).value().members.size(), 2u);

  // A viewer writes nothing.
  const Bytes bytes{4, 5, 6};
  const auto refused = put_block(*bea.device.api, folder_, core::crypto::blake3(bytes), bytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().server()->code, "read_only");
  const auto self_register =
      offer(bea.device, core::MembershipPayload{core::MembershipPayload::AddWriter{bea.device.cert}}, head2);
  ASSERT_FALSE(self_register.has_value());
  EXPECT_EQ(self_register.error().server()->code, "read_only");

  // Removing her leaves the folder waiting for a rotation, and out of her sight.
  const auto head3 =
      offer(laptop, core::MembershipPayload{core::MembershipPayload::RemoveMember{bea.user}}, head2).value();
  EXPECT_TRUE(list_folders(*laptop.api).value()[0].rotation_required);
  const Bytes payload = core::ContentPayload{}.encode();
  const auto deferred = post_change(
      *laptop.api, folder_, sign(laptop, core::kChangeContent, payload, 4, head3.hash).encode(), payload, std::nullopt);
  ASSERT_FALSE(deferred.has_value());
  EXPECT_EQ(deferred.error().server()->code, "rotation_required");
  EXPECT_EQ(folder(*bea.device.api, folder_).error().server()->code, "not_found");
}

TEST_F(EndToEndShared, ChainViewsServeRollbackWithheldAndFork) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  const Bytes payload = core::ContentPayload{}.encode();
  const auto head2 =
      post_change(*laptop.api, folder_, sign(laptop, core::kChangeContent, payload, 2, created.head.hash).encode(),
                  payload, std::nullopt)
          .value();
  const auto signed_head = core::chain::sign_head(folder_, head2, user_, laptop.writer, 7000, laptop.secret);
  ASSERT_TRUE(put_head(*laptop.api, folder_, signed_head.encode()).has_value());

  // Rollback: the chain and the heads end at seq 1.
  ASSERT_TRUE(server_->serve_prefix(folder_, std::nullopt, 1, testserver::BehavingServer::Heads::HideNewer));
  EXPECT_EQ(changes(*laptop.api, folder_, 0, 500).value().changes.size(), 1u);
  EXPECT_EQ(list_folders(*laptop.api).value()[0].head.seq, 1u);
  EXPECT_TRUE(heads(*laptop.api, folder_).value().empty());
  // Withheld: the links end at seq 1 while the head of seq 2 is listed.
  ASSERT_TRUE(server_->serve_prefix(folder_, user_, 1, testserver::BehavingServer::Heads::ShowAll));
  EXPECT_EQ(changes(*laptop.api, folder_, 0, 500).value().head.seq, 1u);
  EXPECT_EQ(heads(*laptop.api, folder_).value().size(), 1u);
  // Fork: another second link, signed by the same writer, served to this account only.
  const Bytes other = core::ContentPayload{{}, {core::Id16::random(random_)}}.encode();
  const auto page = changes(*laptop.api, folder_, 0, 500).value();
  const auto fork2 = sign(laptop, core::kChangeContent, other, 2, created.head.hash);
  ASSERT_TRUE(server_->serve_fork(folder_, user_,
                                  {testserver::ServedLink{page.changes[0].signed_change, page.changes[0].payload},
                                   testserver::ServedLink{fork2.encode(), other}}));
  const auto forked = changes(*laptop.api, folder_, 0, 500).value();
  ASSERT_EQ(forked.changes.size(), 2u);
  EXPECT_EQ(forked.head.seq, 2u);
  EXPECT_NE(forked.head.hash, Bytes(head2.hash.begin(), head2.hash.end()));
  server_->serve_real_chain(folder_);
  const auto real = changes(*laptop.api, folder_, 0, 500).value().head;
  EXPECT_EQ(real.seq, 2u);
  EXPECT_EQ(real.hash, Bytes(head2.hash.begin(), head2.hash.end()));
}

TEST_F(EndToEnd, MoreFaultSwitchesReachTheClient) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  const Bytes bytes{7, 7, 7};
  const core::BlockId block = core::crypto::blake3(bytes);
  const Bytes payload = core::ContentPayload{}.encode();
  const Bytes change = sign(laptop, core::kChangeContent, payload, 2, created.head.hash).encode();
  const std::string changes_path = folder_path(folder_) + "/changes";

  // Refusals a folder can be switched to.
  struct Case {
    const char* name;
    testserver::FolderFaults faults;
    const char* code;
  };
  const Case cases[] = {
      {"read-only", {.read_only = true}, "read_only"},
      {"quota", {.quota_exceeded = true}, "quota_exceeded"},
      {"rotation", {.rotation_required = true}, "rotation_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_folder_faults(folder_, c.faults);
    const auto refused = post_change(*laptop.api, folder_, change, payload, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().server()->code, c.code);
  }
  server_->set_folder_faults(folder_, {});
  EXPECT_EQ(put_block(*laptop.api, folder_, block, Bytes{1}).error().server()->code, "bad_request");  // id mismatch

  // A 5xx, then a request dropped before it is applied: the chain has not moved.
  server_->fail_next("POST", changes_path, 503);
  const auto unavailable = post_change(*laptop.api, folder_, change, payload, std::nullopt);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().server()->code, "unavailable");
  // Dropped requests go out on a connection of their own: the route never runs, and the client sees the
  // connection end without a reply. (An empty 200 would read as success for the upload.)
  const auto dropped_on_fresh_connection = [&](const std::string& method, const std::string& path,
                                               const std::function<std::optional<ApiFailure::Kind>(Api&)>& call) {
    Api fresh = anonymous();
    fresh.set_access_token(laptop.access_token);
    server_->http().clear_requests();
    server_->drop_next_request(method, path);
    EXPECT_EQ(call(fresh), std::optional(ApiFailure::Kind::Connection));
    EXPECT_EQ(server_->http().requests().size(), 1u);
  };
  dropped_on_fresh_connection("POST", changes_path, [&](Api& api) -> std::optional<ApiFailure::Kind> {
    const auto result = post_change(api, folder_, change, payload, std::nullopt);
    if (result.has_value()) return std::nullopt;
    return result.error().kind();
  });
  EXPECT_EQ(changes(*laptop.api, folder_, 0, 500).value().head.seq, 1u);
  dropped_on_fresh_connection("PUT", block_path(folder_, block), [&](Api& api) -> std::optional<ApiFailure::Kind> {
    const auto result = put_block(api, folder_, block, bytes);
    if (result.has_value()) return std::nullopt;
    return result.error().kind();
  });
  EXPECT_FALSE(has_block(*laptop.api, folder_, block).value());

  // Latency delays the answer, not the outcome.
  server_->set_latency(150ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(post_change(*laptop.api, folder_, change, payload, std::nullopt).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
  server_->set_latency(0ms);

  // "resync" and "expired" reach the account's stream.
  auto events = tap(laptop);
  ASSERT_TRUE(events->wait_for([](const auto& e) { return e.name == "hello"; }, 5s));
  server_->send_event(user_, "resync");
  server_->send_event(user_, "expired");
  EXPECT_TRUE(events->wait_for([](const auto& e) { return e.name == "resync"; }, 5s));
  EXPECT_TRUE(events->wait_for([](const auto& e) { return e.name == "expired"; }, 5s));
}

TEST_F(EndToEnd, ARevokedWriterCannotAppend) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  now_ += 60;
  Device desk = log_in_second_device();
  const core::MembershipPayload add{core::MembershipPayload::AddWriter{desk.cert}};
  const Bytes add_bytes = add.encode();
  const auto head2 = post_change(*desk.api, folder_, sign(desk, add.tag(), add_bytes, 2, created.head.hash).encode(),
                                 add_bytes, std::nullopt)
                         .value();
  ASSERT_TRUE(revoke_device(*laptop.api, desk.writer).has_value());
  // Even carried by another device's session, a change the revoked writer signed is refused.
  const Bytes payload = core::ContentPayload{}.encode();
  const auto refused = post_change(
      *laptop.api, folder_, sign(desk, core::kChangeContent, payload, 3, head2.hash).encode(), payload, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().server()->code, "chain_rejected");
  EXPECT_EQ(refused.error().server()->reason, "revoked-device-writer");
  const auto head = core::chain::sign_head(folder_, head2, user_, desk.writer, 8000, desk.secret);
  EXPECT_EQ(put_head(*laptop.api, folder_, head.encode()).error().server()->code, "forbidden");
}

TEST_F(EndToEnd, TheClientsEventStreamFollowsTheServer) {
  Device laptop = enrol();
  const auto created = create_folder(*laptop.api, genesis(laptop)).value();
  core::CancelFlag stop;
  const auto token = core::SecretBuffer::from_text(laptop.access_token);
  const std::string base = server_->base_url();
  events::EventStream stream(
      events::EventSource{
          .open =
              [&](const core::CancelFlag&) { return open_event_stream(stream_client_settings(), base, &token, &stop); },
          .refresh = [](const core::CancelFlag&) -> ClientResult<void> { return {}; }},
      stop);
  auto hello = stream.next();
  ASSERT_TRUE(hello.has_value() && hello->has_value());
  ASSERT_TRUE(std::holds_alternative<events::HelloData>(**hello));
  EXPECT_EQ(std::get<events::HelloData>(**hello).folders, (std::vector<events::FolderData>{{folder_, 1}}));

  const Bytes payload = core::ContentPayload{}.encode();
  ASSERT_TRUE(post_change(*laptop.api, folder_,
                          sign(laptop, core::kChangeContent, payload, 2, created.head.hash).encode(), payload,
                          std::nullopt)
                  .has_value());
  auto appended = stream.next();
  ASSERT_TRUE(appended.has_value() && appended->has_value());
  EXPECT_EQ(**appended, events::StreamEvent(events::FolderData{folder_, 2}));

  server_->send_event(user_, "resync");
  auto resync = stream.next();
  ASSERT_TRUE(resync.has_value() && resync->has_value());
  EXPECT_TRUE(std::holds_alternative<events::Resync>(**resync));
  stop.cancel();
}

// The same server over TLS, trusted through the test's own certificate only.
TEST(EndToEndTls, EnrolmentLookupRunsOverTls) {
  const auto certificate = testserver::make_loopback_certificate();
  ASSERT_TRUE(certificate.has_value());
  test::FixedRandom random;
  testserver::BehavingOptions options;
  options.http.certificate_pem = certificate->certificate_pem;
  options.http.private_key_pem = certificate->private_key_pem;
  auto server = testserver::BehavingServer::start(random, options);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->base_url().starts_with("https://"));
  const auto invitation = server->invite("eva@example.test");
  ApiOptions trusting;
  trusting.client.test_trust_pem = certificate->certificate_pem;
  auto api = Api::create(server->base_url(), trusting);
  ASSERT_TRUE(api.has_value());
  const auto info = invitation_lookup(*api, invitation.token);
  ASSERT_TRUE(info.has_value()) << info.error().describe();
  EXPECT_EQ(info->user_id, invitation.user_id);
  EXPECT_EQ(invitation_lookup(*api, "onbekend").error().server()->code, "not_found");
}

}  // namespace
}  // namespace kestrove::client::api::e2e
