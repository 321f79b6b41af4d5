/*
 * Hands a signed-in account over to a browser and checks the link, the refusals and the bundle the
 * browser finally opens. The call registers a pass with the server and returns a link with a fresh
 * secret, while background work goes on polling for the browser's answer. handover::Table holds
 * that work; joining it yields one outcome per hand-over, where an empty outcome means success.
 * Pauses move a test clock, so minutes of polling pass quickly, and a test that needs two
 * hand-overs to overlap adds a little real time to each pause.
 */
#include "kestrove/coreapi/account/web_handover.h"

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "kestrove/client/account/doorgeven.h"
#include "kestrove/core/b64.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/hpke.h"
#include "kestrove/core/web.h"
#include "kestrove/coreapi/account/login.h"

#include "account/account_fixture.h"
#include "account/handovers.h"

namespace kestrove::coreapi::account::test {
namespace {

using K = CoreError::Kind;

constexpr std::string_view kWeb = "https://web.example.test";
constexpr std::string_view kRegister = "/api/v1/web/doorgeven";
constexpr std::string_view kPoll = "/api/v1/web/doorgeven/peilen";

class WebHandoverTest : public AccountObjects {
 protected:
  // An enrolled account signed in on this device at home_.
  void SetUp() override {
    AccountObjects::SetUp();
    enrol();
    auto login = Login::begin(home_.path().string(), server_->base_url(), std::string(kEmail), secret(kPassword),
                              "laptop", env());
    ASSERT_TRUE(login.has_value());
    auto session = (*login)->finish_totp(secret(code()), std::nullopt);
    ASSERT_TRUE(session.has_value());
    kek_.assign(session->kek.view().begin(), session->kek.view().end());
    server_->http().clear_requests();
  }

  // No hand-over outlives the test's server and clock.
  void TearDown() override { handover::Table::instance().join_all(/*stop_first=*/true); }

  // A pause moves the test's time on by whole seconds, after `real` of real time.
  Environment handover_env(std::chrono::milliseconds real = std::chrono::milliseconds(0)) {
    // Rounding up makes any pause longer than zero move the clock: 1 ms counts as 1 s and 1500 ms
    // as 2 s. Rounded down, pauses under a second would leave the time still and the polling would
    // not reach its deadline. The lambda holds `real` by value because the background work calls
    // it after this function has returned.
    Environment with = env();
    with.pause = [this, real](std::chrono::milliseconds wait) {
      if (real.count() > 0) std::this_thread::sleep_for(real);
      now_ += static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(wait).count());
    };
    return with;
  }

  std::expected<core::SecretBuffer, CoreError> hand_over(std::string_view web = kWeb, const Environment* with = nullptr,
                                                         std::vector<std::uint8_t> kek = {}) {
    // An empty key stands for the signed-in one. The parameter is a copy, so kek_ is not touched
    // by the call.
    if (kek.empty()) kek = kek_;
    return web_doorgeven(home_.path().string(), kek, web, with != nullptr ? *with : handover_env());
  }

  std::vector<std::uint8_t> kek_;
};

TEST_F(WebHandoverTest, TheLinkCarriesTheAddressAndAFreshSecret) {
  struct Case {
    std::string_view name;
    std::string address;
    std::optional<std::string> prefix;  // nullopt: refused
  };
  // Trailing slashes are cut and a single one is put back before the fragment, so three become
  // one. Plain http is accepted for the loopback address and refused for another host.
  const std::vector<Case> cases = {
      {"three trailing slashes", "https://web.example.test///", "https://web.example.test/#doorgeven="},
      {"http towards this machine", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/#doorgeven="},
      {"http towards another machine", "http://web.example.test", std::nullopt},
      {"no address", "web.example.test", std::nullopt},
  };
  std::set<std::string> secrets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->http().clear_requests();
    auto link = hand_over(c.address);
    if (!c.prefix) {
      EXPECT_EQ(link.error(), CoreError::internal("web_address"));
      // The address is checked before anything is registered.
      EXPECT_EQ(request_count(), 0u);
      continue;
    }
    ASSERT_TRUE(link.has_value()) << link.error().code_text();
    const std::string text(link->text());
    ASSERT_TRUE(text.starts_with(*c.prefix)) << text;
    const std::string secret_text = text.substr(c.prefix->size());
    // 32 bytes are 256 bits; at six bits a character that takes 43 characters without padding.
    EXPECT_EQ(secret_text.size(), 43u);
    EXPECT_EQ(core::b64::decode(secret_text).value().size(), 32u);
    secrets.insert(secret_text);
  }
  // Two rows are accepted, so two different secrets must have been collected; a repeated one would
  // leave a single entry in the set.
  EXPECT_EQ(secrets.size(), 2u);
}

TEST_F(WebHandoverTest, ASecondCallForTheHomeStopsTheFirstEvenWhenItFails) {
  // The first hand-over polls with a little real time between polls, until its pass runs out (two minutes of test
  // time) or it is stopped.
  const Environment slow = handover_env(std::chrono::milliseconds(20));
  ASSERT_TRUE(hand_over(kWeb, &slow).has_value());
  std::vector<std::uint8_t> wrong = kek_;
  wrong[0] ^= 1;
  EXPECT_EQ(hand_over(kWeb, &slow, wrong).error(), CoreError::of(K::WrongKek));
  // Joins without stopping, so the outcome shows what the failing call did. Had the first
  // hand-over been left running, it would have ended as expired and not as broken off. The single
  // outcome also shows that the failing call added no work of its own.
  const auto outcomes = handover::Table::instance().join_all(/*stop_first=*/false);
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].has_value());
  EXPECT_EQ(*outcomes[0], client::account::AccountError::protocol(client::account::code::kDoorgevenAfgebroken));
}

TEST_F(WebHandoverTest, TheHomeIsComparedAsAPath) {
  // A hand-over would run until its pass runs out ("doorgeven_verlopen"); a failing call for the same folder
  // written another way stops it.
  const Environment slow = handover_env(std::chrono::milliseconds(20));
  const std::string home = home_.path().string();
  // The odd spelling comes once in the second call and once in the first, so both the stored home
  // and the one looked up must be normalised.
  const std::vector<std::pair<std::string, std::string>> spellings = {{home, home + "/./"}, {home + "//", home}};
  for (const auto& [first, second] : spellings) {
    SCOPED_TRACE(first + " then " + second);
    auto kek = kek_;
    // Called directly, because hand_over always passes the home in its plain spelling.
    ASSERT_TRUE(web_doorgeven(first, kek, kWeb, slow).has_value());
    std::vector<std::uint8_t> wrong = kek_;
    wrong[0] ^= 1;
    EXPECT_EQ(web_doorgeven(second, wrong, kWeb, slow).error(), CoreError::of(K::WrongKek));
    // This also empties the table, so the next pair starts without a running hand-over.
    const auto outcomes = handover::Table::instance().join_all(/*stop_first=*/false);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].has_value());
    EXPECT_EQ(*outcomes[0], client::account::AccountError::protocol(client::account::code::kDoorgevenAfgebroken));
  }
}

TEST_F(WebHandoverTest, RefusalsOfTheRegistration) {
  struct Case {
    std::string_view name;
    int status;
    std::string code;
    int times;
    CoreError expected;
    std::size_t registrations;
  };
  // In the first row the registration gets a 401, the session is renewed, and the second
  // registration gets a 401 again: two registrations, one refresh, then NotLoggedIn. The other
  // refusals are final at the first answer.
  const std::vector<Case> cases = {
      {"unauthorized after a refresh", 401, "unauthorized", 2, CoreError::of(K::NotLoggedIn), 2},
      {"web access off", 403, "web_toegang_uit", 1, CoreError::of(K::WebAccessOff), 1},
      {"web closed", 503, "web_gesloten", 1, CoreError::of(K::WebUnavailable), 1},
      {"not found", 404, "not_found", 1, CoreError::of(K::WebUnavailable), 1},
      {"too many attempts", 429, "too_many_attempts", 1, CoreError::rate_limited(900), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->http().clear_requests();
    // One fault is queued for each registration expected, so none is left over for the next row.
    for (int i = 0; i < c.times; ++i) server_->fail_next("POST", std::string(kRegister), c.status, c.code);
    EXPECT_EQ(hand_over().error(), c.expected);
    EXPECT_EQ(requests_to(kRegister), c.registrations);
    EXPECT_EQ(requests_to("/api/v1/auth/refresh"), c.times == 2 ? 1u : 0u);
  }
}

TEST_F(WebHandoverTest, TheWorkEndsAHundredAndFiftySecondsAfterTheHandOverBegan) {
  // The registration takes 140 s of test time: 10 s are left for the browser.
  server_->on_request([this](const testserver::RecordedRequest& request) {
    if (request.path == kRegister) now_ += 140;
  });
  ASSERT_TRUE(hand_over().has_value());
  // The callback has done its work once the registration is over; polls do not need it.
  server_->on_request({});
  const auto outcomes = handover::Table::instance().join_all(/*stop_first=*/false);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], client::account::AccountError::protocol(client::account::code::kDoorgevenVerlopen));
  // The 10 s left allow about one poll per second of test time, with room for one more at the
  // edge. If the limit ran from the end of the registration instead, there would be far more.
  EXPECT_GE(requests_to(kPoll), 10u);
  EXPECT_LE(requests_to(kPoll), 11u);
}

TEST_F(WebHandoverTest, TheBrowserReceivesABundleThatOpens) {
  auto link = hand_over();
  ASSERT_TRUE(link.has_value());
  const std::string text(link->text());
  const std::string prefix = std::string(kWeb) + "/#doorgeven=";
  ASSERT_TRUE(text.starts_with(prefix));
  // From here the test plays the browser, which knows only what stands in the link.
  const auto secret_bytes = core::b64::decode(std::string_view(text).substr(prefix.size())).value();
  core::SecretKey32 browser_secret;
  std::ranges::copy(secret_bytes, browser_secret.fill().begin());
  const auto pass = core::Doorgeefpas::uit_geheim(browser_secret);
  core::SecretKey32 browser_key;
  random_.fill(browser_key.fill());
  std::array<std::uint8_t, 32> browser_public{};
  // Derives the X25519 public key from the random private key. Only the public half goes to the
  // server.
  crypto_scalarmult_base(browser_public.data(), browser_key.view().data());
  // The MAC over the public key is made with the pass from the link, which ties this key to
  // someone who has the link's secret.
  ASSERT_TRUE(server_->browser_answer(pass.pas(), browser_public, pass.mac(browser_public)));

  // The bundle is sent by the background work after it sees the answer, so the join must come
  // before the bundle is fetched.
  const auto outcomes = handover::Table::instance().join_all(/*stop_first=*/false);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].has_value());
  const auto bundle = server_->browser_bundle(pass.pas());
  ASSERT_TRUE(bundle.has_value());
  ASSERT_EQ(bundle->size(), core::web::kBundelSize);
  // Only this first part is sealed to the browser's key; the bytes after it would make opening
  // fail.
  const core::ByteView sealed = core::ByteView(*bundle).first(core::web::kSealedBundelSize);
  // The pass and the user are bound in as associated data, so a bundle made for another pass or
  // user would not open.
  auto opened =
      core::hpke::hpke_open(browser_key, core::labels::kWebBundel, core::web::doorgeef_aad(pass.pas(), user_), sealed);
  ASSERT_TRUE(opened.has_value());
  const auto secret_record = core::account::secret_plaintext(*account_);
  // The account's secret record starts at byte 56 and must run exactly to the end, since the
  // comparison also fails on a difference in length.
  EXPECT_TRUE(std::ranges::equal(opened->view().subspan(56), secret_record.view()));
}

}  // namespace
}  // namespace kestrove::coreapi::account::test
