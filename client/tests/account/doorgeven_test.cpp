// The web hand-over against the behaving server, whose hooks play the browser.
#include "kestrove/client/account/doorgeven.h"

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/client/account/password.h"
#include "kestrove/core/b64.h"
#include "kestrove/client/profile_lock.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/hpke.h"

#include "account/account_fixture.h"

namespace kestrove::client::account {
namespace {

using testing::AccountFlows;
using testing::kPassword;
using Kind = AccountError::Kind;

// Ends in a slash on purpose: the link is expected to be this address without it, followed
// directly by kLinkFragment.
constexpr std::string_view kWeb = "https://web.example.test/";
constexpr std::string_view kPeilen = "/api/v1/web/doorgeven/peilen";
constexpr std::string_view kRefresh = "/api/v1/auth/refresh";

// Starts every test signed in, so home_ holds a profile sealed under kek_ for the hand-over to
// open.
class Handover : public AccountFlows {
 protected:
  void SetUp() override {
    AccountFlows::SetUp();
    sign_in();
  }

  // Time as the hand-over reads it runs with the server's clock; a pause moves both on.
  doorgeven::Settings settings() {
    doorgeven::Settings settings;
    settings.now = [this] { return doorgeven::Clock::time_point(std::chrono::seconds(now_.load())); };
    settings.pause = [this](std::chrono::milliseconds wait) {
      // Rounds up to whole seconds, so a wait of 1500 ms moves the clock by 2 and one of 1 ms by
      // 1. Rounding down would leave the clock still on short waits, and a poll loop might never
      // reach its deadline. Nothing really sleeps.
      now_ += static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(wait).count());
    };
    // A bare pointer to the fixture's source, so whatever uses these settings must not outlive the
    // test.
    settings.random = &random_;
    return settings;
  }

  Doorgifte::Begun begin(doorgeven::Settings with) {
    auto begun = Doorgifte::begin(home_.path(), kek_, kWeb, std::move(with));
    EXPECT_TRUE(begun.has_value()) << (begun ? "" : begun.error().cause.message());
    return std::move(*begun);
  }

  // The browser's side: the secret from the link's fragment, its pass, and a key pair of its own.
  struct Browser {
    core::SecretKey32 secret;
    std::array<std::uint8_t, 32> public_key{};
    // Optional because a pass is made from the secret, which is known only after the link has been
    // decoded.
    std::optional<core::Doorgeefpas> pas;
  };
  Browser browser_for(const core::SecretBuffer& link) {
    const std::string text(link.text());
    const std::string prefix = std::string("https://web.example.test") + std::string(doorgeven::kLinkFragment);
    EXPECT_TRUE(text.starts_with(prefix)) << "link layout";
    Browser browser;
    // What follows the prefix is the secret alone, 32 bytes once decoded. The pass id is not in
    // the link; both sides derive it.
    const auto secret = core::b64::decode(std::string_view(text).substr(prefix.size())).value();
    EXPECT_EQ(secret.size(), 32U);
    std::ranges::copy(secret, browser.secret.fill().begin());
    browser.pas.emplace(core::Doorgeefpas::uit_geheim(browser.secret));
    // The private key lives in the fixture and not in Browser, so each call replaces it: only the
    // latest browser can open its bundle.
    browser_random_.fill(browser_key_.fill());
    // Computes the X25519 public key that belongs to the private key just filled.
    crypto_scalarmult_base(browser.public_key.data(), browser_key_.view().data());
    return browser;
  }

  std::size_t count(std::string_view path) const {
    const auto requests = server_->http().requests();
    return static_cast<std::size_t>(
        std::ranges::count_if(requests, [&](const auto& request) { return request.path == path; }));
  }

  // A third stream beside the client's and the server's, so the browser's keys do not repeat their
  // bytes.
  testing::SeededRandom browser_random_{seed_ ^ 0xb0};
  core::SecretKey32 browser_key_;
};

TEST_F(Handover, TheBrowserReceivesABundleThatOpensToTheAccountAndWhoseMacChecks) {
  auto begun = begin(settings());
  auto browser = browser_for(begun.link);
  // The two ids were reached separately, one by the hand-over and one from the link's secret, so
  // their equality shows the link carries the right secret.
  ASSERT_EQ(browser.pas->pas(), begun.doorgifte.pas_id());
  // The answer is left before voltooi runs, so its first poll already finds it. The MAC under the
  // pass vouches for the browser's public key.
  ASSERT_TRUE(server_->browser_answer(browser.pas->pas(), browser.public_key, browser.pas->mac(browser.public_key)));

  ASSERT_TRUE(begun.doorgifte.voltooi().has_value());

  const auto bundle = server_->browser_bundle(browser.pas->pas());
  ASSERT_TRUE(bundle.has_value());
  ASSERT_EQ(bundle->size(), core::web::kBundelSize);
  // The bundle is the sealed part followed directly by its MAC, so one size splits it in two.
  const core::ByteView sealed = core::ByteView(*bundle).first(core::web::kSealedBundelSize);
  const auto mac = browser.pas->bundel_mac(browser.public_key, user_, sealed);
  EXPECT_TRUE(std::ranges::equal(mac, core::ByteView(*bundle).subspan(core::web::kSealedBundelSize)));
  // Opening takes the browser's private key, the label, and additional data made from the pass id
  // and the user; a difference in one of them makes it fail.
  auto opened = core::hpke::hpke_open(browser_key_, core::labels::kWebBundel,
                                      core::web::doorgeef_aad(browser.pas->pas(), user_), sealed);
  ASSERT_TRUE(opened.has_value());
  // "…/inhoud" label field | user | the account secret's plaintext record as a byte string.
  const auto plain = opened->view();
  ASSERT_EQ(plain.size(), core::web::kInhoudSize);
  const auto secret_record = core::account::secret_plaintext(*account_);
  // The id fills bytes 36 to 51 and the record runs from byte 56 to the end, four bytes after the
  // id stops.
  EXPECT_TRUE(std::ranges::equal(plain.subspan(36, 16), user_.bytes));
  EXPECT_TRUE(std::ranges::equal(plain.subspan(56), secret_record.view()));
}

TEST_F(Handover, AMacMadeWithAnotherPassEndsItWithNothingDelivered) {
  auto begun = begin(settings());
  auto browser = browser_for(begun.link);
  core::SecretKey32 other;
  browser_random_.fill(other.fill());
  // The public key is right and only the pass behind the MAC is wrong, so nothing but the MAC
  // check can tell the difference.
  const auto wrong = core::Doorgeefpas::uit_geheim(other).mac(browser.public_key);
  // The server accepts the answer as it is. It is the hand-over that must notice the wrong MAC.
  ASSERT_TRUE(server_->browser_answer(browser.pas->pas(), browser.public_key, wrong));

  const auto ended = begun.doorgifte.voltooi();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, AccountError::protocol(code::kDoorgevenMac));
  // The check has to come before the delivery: no bundle may exist for a browser whose key was not
  // vouched for.
  EXPECT_EQ(server_->browser_bundle(browser.pas->pas()), std::nullopt);
}

TEST_F(Handover, ABrowserThatNeverAnswersEndsItAfterThePassLife) {
  auto begun = begin(settings());
  server_->http().clear_requests();
  // Returns quickly although two minutes pass, because each pause only moves the test's clock.
  const auto ended = begun.doorgifte.voltooi();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, AccountError::protocol(code::kDoorgevenVerlopen));
  // One poll a second from the registration until the pass's 120 seconds are up.
  EXPECT_EQ(count(kPeilen), 120U);
}

TEST_F(Handover, ASlowRegistrationKeepsThePassLifeButNotThePastDeadline) {
  auto with = settings();
  // The begin reads the clock first; everything after it sees 40 seconds more, as if registering took that long.
  auto reads = std::make_shared<int>(0);
  // Copies of this function must share one counter, hence the shared pointer: a counter held by
  // value would start again at 0 in each copy, and that copy's first read would miss the 40
  // seconds.
  with.now = [this, reads] {
    const std::uint64_t late = (*reads)++ == 0 ? 0 : 40;
    return doorgeven::Clock::time_point(std::chrono::seconds(now_.load() + late));
  };
  auto begun = begin(std::move(with));
  server_->http().clear_requests();
  const auto ended = begun.doorgifte.voltooi();
  ASSERT_FALSE(ended.has_value());
  // The pass's 120 seconds, counted from the registration at 40, would run to 160. The limit of
  // 150 after the begin comes first.
  EXPECT_EQ(ended.error().kind, AccountError::protocol(code::kDoorgevenVerlopen));
  // 150 seconds from the begin: 110 polls after the registration at 40, not the pass's 120.
  EXPECT_EQ(count(kPeilen), 110U);
}

TEST_F(Handover, PollFailuresAreRetriedOnlyWhenTransient) {
  struct Case {
    const char* name;
    int status;
    const char* code;
    std::optional<AccountError> ends_with;  // none: retried, then delivered
  };
  const Case cases[] = {
      {"unavailable is retried", 503, "unavailable", std::nullopt},
      {"internal is retried", 500, "internal", std::nullopt},
      {"not_found ends it", 404, "not_found", AccountError::server_refused("not_found")},
      {"forbidden ends it", 403, "forbidden", AccountError::server_refused("forbidden")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto begun = begin(settings());
    auto browser = browser_for(begun.link);
    // The answer is ready before the failure is set, so a hand-over that retries delivers on its
    // next poll.
    ASSERT_TRUE(server_->browser_answer(browser.pas->pas(), browser.public_key, browser.pas->mac(browser.public_key)));
    // Set after begin, so the failure hits the first poll and not the registration.
    server_->fail_next("POST", std::string(kPeilen), c.status, c.code);
    const auto ended = begun.doorgifte.voltooi();
    if (c.ends_with) {
      ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(ended.error().kind, *c.ends_with);
      // A final error must leave nothing delivered, even though the browser had answered
      // correctly.
      EXPECT_EQ(server_->browser_bundle(browser.pas->pas()), std::nullopt);
    } else {
      ASSERT_TRUE(ended.has_value()) << ended.error().cause.message();
      EXPECT_TRUE(server_->browser_bundle(browser.pas->pas()).has_value());
    }
  }
}

TEST_F(Handover, AnExpiredSessionIsRefreshedOnceAndTheNewPairSaved) {
  auto begun = begin(settings());
  auto browser = browser_for(begun.link);
  ASSERT_TRUE(server_->browser_answer(browser.pas->pas(), browser.public_key, browser.pas->mac(browser.public_key)));
  // Cloned out because the opened secrets are a temporary that ends with this statement.
  const auto before = saved_profile().open(kek_).value().refresh_token.clone();
  // Done after begin, so the first request to meet the expired token is a poll.
  server_->expire_access_tokens();
  server_->http().clear_requests();

  ASSERT_TRUE(begun.doorgifte.voltooi().has_value());
  EXPECT_EQ(count(kRefresh), 1U);
  // The first poll is refused, the refresh follows, and the second poll brings the browser's
  // answer.
  EXPECT_EQ(count(kPeilen), 2U);
  // Opened from the file again, so a new pair held only in memory would not pass.
  const auto after = saved_profile().open(kek_).value().refresh_token.clone();
  EXPECT_NE(before.text(), after.text());
}

TEST_F(Handover, ASessionTheServerNoLongerRefreshesEndsItAsExpired) {
  auto begun = begin(settings());
  server_->expire_access_tokens();
  // The refused poll leads to a refresh, and the 401 on that refresh is what ends the session for
  // good.
  server_->fail_next("POST", std::string(kRefresh), 401, "unauthorized");
  const auto ended = begun.doorgifte.voltooi();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, AccountError::of(Kind::SessionExpired));
  EXPECT_EQ(ended.error().cause, ClientError::user(std::string(kSessionGone)));
}

TEST_F(Handover, ALinkNeedsAnAcceptableWebAddress) {
  // One address for each ground of refusal: a foreign scheme, plain http, and a query string.
  for (std::string_view web : {"ftp://web.example.test", "http://web.example.test", "https://web.example.test/?x=1"}) {
    SCOPED_TRACE(web);
    // Calls begin directly, since the fixture's helper expects success.
    const auto begun = Doorgifte::begin(home_.path(), kek_, web, settings());
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error().kind, AccountError::protocol(code::kWebAddress));
  }
}

TEST(HandoverTransient, OnlyConnectionLossRateLimitsAndServerTroubleAreTransient) {
  // "Unavailable" with a capital is not transient: the server's codes are compared exactly.
  const std::pair<AccountError, bool> cases[] = {
      {AccountError::of(Kind::Offline), true},
      {AccountError::rate_limited(900), true},
      {AccountError::server_refused("internal"), true},
      {AccountError::server_refused("unavailable"), true},
      {AccountError::server_refused("too_many_attempts"), true},
      {AccountError::server_refused("Unavailable"), false},
      {AccountError::server_refused("not_found"), false},
      {AccountError::of(Kind::SessionExpired), false},
      {AccountError::protocol(code::kDoorgevenVerbinding), false},
  };
  for (const auto& [kind, transient] : cases) {
    SCOPED_TRACE(kind.message());
    // The cause is the same for each case, so the kind alone has to decide.
    EXPECT_EQ(doorgeven::tijdelijk(login::Failure{kind, ClientError::user("x")}), transient);
  }
}

// A child process holds the profile lock, as the other program would, while the hand-over must refresh.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& home) {
    // Built before the fork, because making a string may allocate, which the child must not do.
    const std::string lock_path = (home / std::string(kProfileLockFileName)).string();
    // Without pipes no child is started, and holding() stays false for the test to notice.
    if (::pipe(held_) != 0 || ::pipe(release_) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // flock blocks until the lock is free. _exit ends the child without running the exit
      // handlers and static destructors it copied from the parent.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 1;
      // Written only after the lock is taken, so this byte tells the parent that the lock is held.
      if (::write(held_[1], &byte, 1) != 1) ::_exit(1);
      (void)!::read(release_[0], &byte, 1);  // until the parent writes or goes away
      ::_exit(0);
    }
    char byte = 0;
    // Waits for the child's byte, so when holding() is true the lock was taken before the
    // constructor returned.
    holding_ = child_ > 0 && ::read(held_[0], &byte, 1) == 1;
  }
  ~LockHolder() { release(); }
  bool holding() const { return holding_; }
  void release() {
    // Makes a second call harmless: a test may release early and the destructor then does nothing.
    if (child_ <= 0) return;
    char byte = 1;
    (void)!::write(release_[1], &byte, 1);
    // Waiting for the child to end matters, since its lock goes when its descriptor closes; after
    // release() returns the lock is free.
    int status = 0;
    ::waitpid(child_, &status, 0);
    // Marks the release as done, so the descriptors below are closed once only.
    child_ = -1;
    for (int fd : {held_[0], held_[1], release_[0], release_[1]}) ::close(fd);
  }

 private:
  int held_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t child_ = -1;
  bool holding_ = false;
};

TEST_F(Handover, ARefreshWaitsForTheOtherProcessToReleaseTheProfileLock) {
  auto begun = begin(settings());
  auto browser = browser_for(begun.link);
  ASSERT_TRUE(server_->browser_answer(browser.pas->pas(), browser.public_key, browser.pas->mac(browser.public_key)));
  server_->expire_access_tokens();
  server_->http().clear_requests();

  LockHolder other(home_.path());
  ASSERT_TRUE(other.holding());
  std::optional<login::Result<void>> ended;
  // Runs on its own thread because voltooi will block on the lock, while this thread has to watch
  // the polls and release it.
  std::thread task([&] { ended = begun.doorgifte.voltooi(); });
  while (count(kPeilen) == 0) std::this_thread::yield();
  // The refused poll started a refresh, which cannot reach the server while the other process holds the lock.
  EXPECT_EQ(count(kRefresh), 0U);
  other.release();
  task.join();
  // Read only after the join, which is what makes the other thread's write to ended visible here.
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value()) << ended->error().cause.message();
  // Waiting for the lock must not add refreshes: one request goes out, and the bundle is still
  // delivered.
  EXPECT_EQ(count(kRefresh), 1U);
  EXPECT_TRUE(server_->browser_bundle(browser.pas->pas()).has_value());
}

TEST_F(Handover, ACancelledHandOverStopsWaitingForALockHeldElsewhere) {
  auto with = settings();
  // The refresh worker may outlive this test while it waits for the lock: give it a source that lives on.
  with.random = &core::system_random();
  auto cancel = std::make_shared<core::CancelFlag>();
  // The hand-over and the test share the flag, so setting it reaches a wait already under way.
  with.cancel = cancel;
  auto begun = begin(std::move(with));
  server_->expire_access_tokens();
  server_->http().clear_requests();

  LockHolder other(home_.path());
  ASSERT_TRUE(other.holding());
  std::optional<login::Result<void>> ended;
  std::thread task([&] { ended = begun.doorgifte.voltooi(); });
  while (count(kPeilen) == 0) std::this_thread::yield();
  // By now a poll has been made with the expired token, so the cancel falls in the refresh that
  // follows.
  cancel->cancel();
  task.join();
  // Still held by the other process: the hand-over's thread stopped waiting without the lock.
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  // A refresh worker given up on is a failed refresh.
  EXPECT_EQ(ended->error().kind, AccountError::protocol(code::kDoorgevenVerversen));
  // The refresh needs the lock before it may contact the server, so no request was sent.
  EXPECT_EQ(count(kRefresh), 0U);
  // The connection went with the refresh worker.
  EXPECT_EQ(begun.doorgifte.api().error().kind, AccountError::protocol(code::kDoorgevenVerbinding));
  // Released only after the checks, so they all ran with the lock still held elsewhere; a worker
  // left waiting can then go on.
  other.release();
}

}  // namespace
}  // namespace kestrove::client::account
