/*
 * Checks that logout ends a device's session and clears its local state, and that it refuses while
 * something still depends on that state. A run that goes through first checks the database for
 * queued work, live leases and open cores, then tells the server, and then removes the database
 * and strips the tokens from the profile, or the profile itself when the device is forgotten. A
 * refusal leaves database, tokens and server session as they were. Some tests need a second
 * process: they fork, or start this same program again with an environment variable that wakes one
 * of the child tests at the end.
 */
#include "kestrove/coreapi/account/logout.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/client/profile.h"
#include "kestrove/client/profile_lock.h"
#include "kestrove/coreapi/account/login.h"
#include "kestrove/coreapi/engine/core_config.h"
#include "kestrove/coreapi/engine/sync_core.h"
#include "kestrove/sync/local_state.h"
#include "kestrove/test/hex.h"

#include "account/account_fixture.h"
#include "account/logout_internal.h"
#include "account/open_cores.h"
#include "child/self_child.h"

// POSIX leaves it to the program to declare this variable; it is read to hand a child the parent's
// environment plus one entry.
extern char** environ;

namespace kestrove::coreapi::account::test {
namespace {

using K = CoreError::Kind;

constexpr std::string_view kLogout = "/api/v1/auth/logout";
// Set for a copy of this program that runs one logout for the test that started it: home, database and key (hex),
// one a line.
constexpr const char* kChildVariable = "KESTROVE_LOGOUT_CHILD";
// Set for a copy of this program that holds an engine object open over home and database (same lines).
constexpr const char* kCoreChildVariable = "KESTROVE_LOGOUT_CORE_CHILD";

using kestrove::test::from_hex;
using kestrove::test::to_hex;

// Wall-clock time, because the leases in the database carry absolute end times: an offset of
// -60'000 ended a minute ago, one of 600'000 ends in ten minutes.
std::int64_t real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a case expects of the profile afterwards.
enum class ProfileAfter : std::uint8_t { Untouched, KeptWithoutTokens, Removed };

// Gives a test a signed-in device with its own home and database folder. sign_in() comes first:
// home(), secrets() and database() work on what it set up last.
class LogoutTest : public AccountObjects {
 protected:
  void SetUp() override {
    AccountObjects::SetUp();
    enrol();
  }

  // A device signed in at a fresh home, with a fresh folder for its state database: its key.
  std::vector<std::uint8_t> sign_in() {
    // emplace destroys the previous folder object before making the next, so a loop that signs in
    // again starts without the state of the round before.
    home_now_.emplace("logout-home");
    db_dir_.emplace("logout-db");
    db_ = db_dir_->path() / "toestand.sqlite";
    auto login = Login::begin(home_now_->path().string(), server_->base_url(), std::string(kEmail), secret(kPassword),
                              "laptop", env());
    EXPECT_TRUE(login.has_value());
    auto session = (*login)->finish_totp(secret(code()), std::nullopt);
    EXPECT_TRUE(session.has_value());
    // logout empties the key buffer it is given. This clone stays behind so that the profile can
    // still be opened afterwards.
    kek_ = session->kek.clone();
    return {session->kek.view().begin(), session->kek.view().end()};
  }

  const std::filesystem::path& home() const { return home_now_->path(); }

  // Reads the profile from disk on each call, so it shows what logout wrote. value() throws when
  // there is no profile, so it must not be used once the device is forgotten.
  client::Secrets secrets() const { return profile_in(home()).value().open(kek_).value(); }

  // Makes the state database and runs `sql` on it.
  void database(const std::string& sql) {
    // Called for its side effect: it creates the database with its tables, and the spool folder
    // beside it. The SQL that follows relies on those tables.
    ASSERT_TRUE(sync::count_open_work(db_).has_value());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // sqlite3_exec runs several statements in one go, so rows can be joined into one string, and
    // an empty string is valid for a test that wants just the database.
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(result, SQLITE_OK) << (message != nullptr ? message : "");
    sqlite3_free(message);
    // Closed before logout runs, so this connection does not count among the things using the
    // database.
    sqlite3_close(db);
  }

  // The ids are random, so several rows can stand side by side. With state 1 and a spool copy the
  // name becomes 'spool-1'; without one the column is NULL.
  static std::string outbox_row(int state, bool spool) {
    return "INSERT INTO outbox (folder_id, node_id, kind, state, created_ms, spool_name) VALUES (randomblob(16), "
           "randomblob(16), 3, " +
           std::to_string(state) + ", 0, " + (spool ? "'spool-" + std::to_string(state) + "'" : "NULL") + ");";
  }
  static std::string lease_row(std::int64_t from_now_ms) {
    return "INSERT INTO leases (folder_id, holder, until_ms) VALUES (randomblob(16), 'ander', " +
           std::to_string(real_now_ms() + from_now_ms) + ");";
  }

  // Members are destroyed in reverse order: open_core_ gives up its lock before the folders
  // declared here are removed.
  std::optional<kestrove::test::TempDir> home_now_;
  std::optional<kestrove::test::TempDir> db_dir_;
  std::filesystem::path db_;
  core::SecretKey32 kek_;
  std::optional<lock::DbLock> open_core_;  // a core of this process with the database open
};

TEST_F(LogoutTest, Cases) {
  const core::Id16 other_user = core::Id16::random(random_);
  const auto hex = [](const core::Id16& id) { return to_hex(id.bytes); };
  struct Case {
    std::string_view name;
    // A function instead of ready-made data, because it runs after sign_in and must see the home
    // and database of its own round.
    std::function<void()> setup;
    LogoutChoice choice;
    // Empty means that logout must succeed.
    std::optional<CoreError> error;
    bool database_after;
    ProfileAfter profile_after;
    std::optional<std::size_t> logout_requests;  // nullopt: not counted
    std::function<void()> check = [] {};
  };
  // The number in busy() counts queued operations. Rows in states 1, 2 and 3 count with or without
  // a spool copy, which gives 3; rows in state 6 count only with one, so two of them with one copy
  // give 1. busy(0) means that something other than queued work stands in the way: a live lease or
  // an open core. Discarding gets past queued rows and a damaged file, but not past those.
  const std::vector<Case> cases = {
      {"no database", [] {}, {}, std::nullopt, false, ProfileAfter::KeptWithoutTokens, 1},
      {"no refresh token",
       [&] {
         auto profile = profile_in(home()).value();
         auto held = profile.open(kek_).value();
         // With the refresh token gone there is no session to end, so this logout must do its
         // local part without sending a single request.
         held.refresh_token.wipe();
         ASSERT_TRUE(profile.save(home(), kek_, held, random_).has_value());
         server_->http().clear_requests();
       },
       {},
       std::nullopt,
       false,
       ProfileAfter::KeptWithoutTokens,
       0,
       [&] { EXPECT_EQ(request_count(), 0u); }},
      {"the session is already gone on the server",
       [&] { server_->fail_next("POST", std::string(kLogout), 401, "unauthorized"); },
       {},
       std::nullopt,
       false,
       ProfileAfter::KeptWithoutTokens,
       1},
      {"three queued operations",
       [&] { database(outbox_row(1, true) + outbox_row(2, true) + outbox_row(3, false)); },
       {},
       CoreError::busy(3),
       true,
       ProfileAfter::Untouched,
       0},
      {"three queued operations, discarded",
       [&] { database(outbox_row(1, true) + outbox_row(2, true) + outbox_row(3, false)); },
       {.discard_pending = true},
       std::nullopt,
       false,
       ProfileAfter::KeptWithoutTokens,
       1},
      {"failed operations count with their spool copy",
       [&] { database(outbox_row(6, true) + outbox_row(6, false)); },
       {},
       CoreError::busy(1),
       true,
       ProfileAfter::Untouched,
       0},
      {"an expired lease",
       [&] { database(lease_row(-60'000)); },
       {},
       std::nullopt,
       false,
       ProfileAfter::KeptWithoutTokens,
       1},
      {"a live lease, even when discarding",
       [&] { database(lease_row(600'000)); },
       {.discard_pending = true},
       CoreError::busy(0),
       true,
       ProfileAfter::Untouched,
       0},
      {"a live refresh lease",
       [&] {
         // OR REPLACE makes the insert work whether or not the new database already holds a row
         // with id 1.
         database("INSERT OR REPLACE INTO refresh_lease (id, holder, until_ms) VALUES (1, 'ander', " +
                  std::to_string(real_now_ms() + 600'000) + ");");
       },
       {},
       CoreError::busy(0),
       true,
       ProfileAfter::Untouched,
       0},
      {"a damaged database",
       [&] { std::ofstream(db_) << std::string(8192, 'x'); },
       {},
       CoreError::storage("local_state"),
       true,
       ProfileAfter::Untouched,
       0},
      {"a damaged database, discarded",
       [&] { std::ofstream(db_) << std::string(8192, 'x'); },
       {.discard_pending = true},
       std::nullopt,
       false,
       ProfileAfter::KeptWithoutTokens,
       1},
      {"the database's pins are merged",
       [&] {
         // The profile pins the account's own keys already: the database's pin of that user replaces it.
         const auto before = secrets().pins;
         // These three checks establish the starting point: one pin to be replaced and one to be
         // added. Without them the merge could seem to work when nothing had changed.
         ASSERT_EQ(before.count(user_), 1u);
         ASSERT_NE(before.at(user_).fingerprint, "uit-de-database");
         ASSERT_EQ(before.count(other_user), 0u);
         database("INSERT INTO pins VALUES (x'" + hex(user_) + "', x'01', 'uit-de-database', NULL, 0, 1);" +
                  "INSERT INTO pins VALUES (x'" + hex(other_user) + "', x'02', 'ander', NULL, 0, 0);");
       },
       {},
       std::nullopt,
       false,
       ProfileAfter::KeptWithoutTokens,
       1,
       [&] {
         // Merging has to happen before the database is deleted; afterwards the profile is the one
         // place where these pins still exist.
         const auto pins = secrets().pins;
         ASSERT_EQ(pins.count(user_), 1u);
         EXPECT_EQ(pins.at(user_).fingerprint, "uit-de-database");
         ASSERT_EQ(pins.count(other_user), 1u);
         EXPECT_EQ(pins.at(other_user).fingerprint, "ander");
       }},
      {"forget the device",
       [&] { database(""); },
       {.forget_device = true},
       std::nullopt,
       false,
       ProfileAfter::Removed,
       1},
      {"a core has the database open",
       [&] {
         // The file must exist first, as the case expects to find it still there after the
         // refusal.
         database("");
         open_core_.emplace(lock::DbLock::shared(db_).value());
       },
       {.discard_pending = true},
       CoreError::busy(0),
       true,
       ProfileAfter::Untouched,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kek = sign_in();
    // Taken before the setup runs, so it holds the pins from the sign-in alone, which a kept
    // profile may not lose.
    const auto own_pins = secrets().pins;
    // Drops the requests of the sign-in, so the counts below belong to this case.
    server_->http().clear_requests();
    c.setup();
    // Read after the setup, since a setup may itself wipe the token.
    const auto refresh_before = secrets().refresh_token.clone();
    auto result = logout(home().string(), db_.string(), kek, c.choice, env());
    // Releases the lock before the next round replaces the folder its file is in.
    open_core_.reset();
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().code_text();
    }
    // Checked for success and failure alike: the caller's key is gone whatever logout returned.
    EXPECT_TRUE(kek.empty());
    EXPECT_EQ(std::filesystem::exists(db_), c.database_after);
    switch (c.profile_after) {
      case ProfileAfter::Untouched:
        // Two empty tokens would also compare equal, so the token must first be shown to have
        // existed.
        EXPECT_FALSE(refresh_before.empty());
        EXPECT_EQ(secrets().refresh_token.text(), refresh_before.text());
        break;
      case ProfileAfter::KeptWithoutTokens: {
        const auto kept = secrets();
        EXPECT_TRUE(kept.refresh_token.empty());
        EXPECT_TRUE(kept.access_token.empty());
        // Looks at presence and not at content, because a pin from the database may have replaced
        // the profile's own.
        for (const auto& [user, pin] : own_pins) EXPECT_EQ(kept.pins.count(user), 1u);
        break;
      }
      case ProfileAfter::Removed:
        EXPECT_FALSE(std::filesystem::exists(home() / "profiel.json"));
        // The lock file outlives the profile: a forgotten device loses profiel.json but keeps the
        // file that others lock on.
        EXPECT_TRUE(std::filesystem::exists(home() / "profiel.lock"));
        break;
    }
    if (c.logout_requests) {
      EXPECT_EQ(requests_to(kLogout), *c.logout_requests);
    }
    c.check();
  }
}

TEST_F(LogoutTest, ADatabaseOpenedAfterTheCheckFoundNoneIsNotDeleted) {
  auto kek = sign_in();
  // No folder for the database yet: nothing of this device's state exists, and no core holds anything.
  db_ = db_dir_->path() / "nog-niet" / "toestand.sqlite";
  // Between logout's last check and its removal, another program's core makes the folder, holds the database's
  // lock file and opens the database, as an opening core does.
  const LogoutSeams seams{.before_removal = [&] {
    std::filesystem::create_directories(db_.parent_path());
    open_core_.emplace(lock::DbLock::shared(db_).value());
    ASSERT_TRUE(sync::count_open_work(db_).has_value());
  }};
  // The database survives, yet the result is a success: the session ends and the tokens go, and
  // just the removal is skipped, because the lock file is held by then. Database and spool folder
  // must both still be there.
  auto result = logout_with(home().string(), db_.string(), kek, {}, env(), seams);
  ASSERT_TRUE(result.has_value()) << result.error().code_text();
  EXPECT_TRUE(std::filesystem::exists(db_));
  EXPECT_TRUE(std::filesystem::is_directory(db_.string() + ".spool"));
  EXPECT_TRUE(secrets().refresh_token.empty());
  open_core_.reset();
}

TEST_F(LogoutTest, RefusedBeforeAnything) {
  auto kek = sign_in();
  struct Case {
    std::string_view name;
    std::string home;
    std::string db;
    std::size_t kek_size;
    CoreError expected;
  };
  const std::vector<Case> cases = {
      {"31-byte key", home().string(), db_.string(), 31, CoreError::internal("kek_length")},
      {"relative home", "thuis", db_.string(), 32, CoreError::storage("path")},
      {"relative database", home().string(), "toestand.sqlite", 32, CoreError::storage("path")},
      {"no profile", other_home_.path().string(), db_.string(), 32, CoreError::of(K::NotLoggedIn)},
  };
  server_->http().clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key's buffer, with a tail beyond its length: all of its storage is zeroed, whatever the outcome.
    std::vector<std::uint8_t> buffer(kek.begin(), kek.end());
    // The length is set first and the capacity raised after it, since reserve may move the buffer.
    // The pointer below is taken once it has its final place.
    buffer.resize(c.kek_size);
    buffer.reserve(64);
    const std::uint8_t* storage = buffer.data();
    const std::size_t capacity = buffer.capacity();
    EXPECT_EQ(logout(c.home, c.db, buffer, {}, env()).error(), c.expected);
    // The bytes may be examined only if logout neither moved nor freed the allocation, so this has
    // to hold before the next line reads through the old pointer.
    ASSERT_EQ(buffer.data(), storage);
    // Runs to the capacity and not to the length: with a 31-byte key in at least 64 bytes of
    // storage, the unused tail is checked as well.
    EXPECT_TRUE(std::all_of(storage, storage + capacity, [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(request_count(), 0u);
  EXPECT_FALSE(secrets().refresh_token.empty());
}

TEST_F(LogoutTest, ACoreOpenInAnotherProcessKeepsTheDatabase) {
  auto kek = sign_in();
  // One operation is queued and logout is told to discard it, so the busy(0) below can come only
  // from the lock the child holds.
  database(outbox_row(1, true));
  // The child holds the lock file shared, as an open core does, until the parent closes the pipe.
  const std::string lock_file = lock::lock_path(db_).string();
  // Two pipes: through ready the child reports with one byte that it has the lock; release carries
  // no data, and its closing tells the child to stop.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: the parent has other threads.
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    // flock belongs to the opened file, so the child opens it itself. The kernel drops the lock
    // when the child ends, with no unlock call needed.
    const char done = (fd >= 0 && ::flock(fd, LOCK_SH) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &done, 1);
    char ignored = 0;
    (void)!::read(release[0], &ignored, 1);
    // Leaves without running exit handlers or the rest of the test program, of which the child is
    // a copy.
    _exit(0);
  }
  // The parent must close its own copy of the write end, or the read below would wait forever if
  // the child died before writing.
  close(ready[1]);
  close(release[0]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');

  EXPECT_EQ(logout(home().string(), db_.string(), kek, {.discard_pending = true}, env()).error(), CoreError::busy(0));
  // Closes the last write end of release; the child's read then returns and the child exits.
  close(release[1]);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(std::filesystem::exists(db_));
  EXPECT_FALSE(secrets().refresh_token.empty());
  EXPECT_EQ(requests_to(kLogout), 0u);
}

TEST_F(LogoutTest, KilledDuringItsLocalPartAndRunAgain) {
  auto kek = sign_in();
  database("");
  // A spool of many files: deleting it takes long enough to be caught at it.
  const auto spool = std::filesystem::path(db_.string() + ".spool");
  ASSERT_TRUE(std::filesystem::is_directory(spool));
  for (int i = 0; i < 20'000; ++i) std::ofstream(spool / ("blok-" + std::to_string(i)));

  // Atomic, because the server's reply hook sets it while the loop below keeps reading it.
  std::atomic<bool> ended_on_server{false};
  server_->on_reply([&](const testserver::RecordedRequest& request, int) {
    if (request.path == kLogout) ended_on_server = true;
  });
  // The key travels as hex: an environment entry cannot hold zero bytes, and a raw newline would
  // break the split into lines.
  const std::string variable =
      std::string(kChildVariable) + "=" + home().string() + "\n" + db_.string() + "\n" + to_hex(kek);
  std::vector<char*> environment;
  // Copies the pointers, not the strings. The added entry points into variable, which must
  // therefore stay alive until posix_spawn has returned.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  // Runs the same executable again; the filter limits that run to the child test. The arrays are
  // writable because argv takes pointers to non-const char.
  char program[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=LogoutChildProcess.*";
  char* argv[] = {program, filter, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program, &actions, nullptr, argv, environment.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Once the server has ended the session, the child's next hold of the profile lock is its local part.
  bool killed = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!killed && std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    // Leaves killed at false, so the test fails below with a clear message instead of passing
    // without having interrupted anything.
    if (waitpid(child, &status, WNOHANG) == child) break;  // finished before it was caught
    // The child may also hold the lock earlier, during its checks. A hold seen before the server
    // has replied says nothing about the local part.
    if (!ended_on_server) continue;
    // The outer value says that the attempt itself worked; an empty inner one says that someone
    // else has the lock, which here is the child.
    auto free = client::ProfileLock::try_acquire(home());
    if (free && !free->has_value()) {
      ASSERT_EQ(kill(child, SIGKILL), 0);
      killed = true;
    }
  }
  // The hook refers to a local variable of this test, so it is removed before that variable goes
  // away.
  server_->on_reply({});
  ASSERT_TRUE(killed) << "the child's local part was not caught";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Run again: the session is gone on the server, the local part finishes.
  auto again = kek_.view();
  std::vector<std::uint8_t> key(again.begin(), again.end());
  auto result = logout(home().string(), db_.string(), key, {}, env());
  ASSERT_TRUE(result.has_value()) << result.error().code_text();
  EXPECT_FALSE(std::filesystem::exists(db_));
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_TRUE(secrets().refresh_token.empty());
  // The one request is the child's. The second run finishes the local part without sending another
  // logout.
  EXPECT_EQ(requests_to(kLogout), 1u);
}

TEST_F(LogoutTest, AnEngineObjectOpenInAChildProcessKeepsTheDatabaseUntilItCloses) {
  // The child's core ends either way: closed by the child, or with the child killed.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "closed");
    auto kek = sign_in();
    database("");
    server_->http().clear_requests();
    // The child opens a core over this profile and database, says so, and holds it until its input closes.
    coreapi::test::SelfChild child("LogoutCoreChild.*",
                                   {std::string(kCoreChildVariable) + "=" + home().string() + "\n" + db_.string() +
                                    "\n" + to_hex(kek_.view())});
    ASSERT_TRUE(child.started());
    std::string said;
    bool open = false;
    // The child's test framework prints lines of its own, so reading goes on until one of the two
    // answers appears or the output ends. What was read is kept for the failure message.
    while (auto line = child.next_line()) {
      said += *line + "\n";
      open = *line == "core open";
      if (open || line->rfind("core fout", 0) == 0) break;
    }
    ASSERT_TRUE(open) << said;

    EXPECT_EQ(logout(home().string(), db_.string(), kek, {.discard_pending = true}, env()).error(),
              CoreError::busy(0));
    EXPECT_TRUE(std::filesystem::exists(db_));
    EXPECT_FALSE(secrets().refresh_token.empty());
    EXPECT_EQ(requests_to(kLogout), 0u);

    // Once the child's core is gone, the logout goes through.
    if (killed) {
      ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    }
    const auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    // Confirms that the child ended in the way this round is about: by the signal, or by itself
    // once its input closed.
    EXPECT_EQ(WIFSIGNALED(*status), killed);
    // The refused logout has already emptied kek, so the second attempt needs a fresh copy.
    std::vector<std::uint8_t> again(kek_.view().begin(), kek_.view().end());
    auto result = logout(home().string(), db_.string(), again, {.discard_pending = true}, env());
    ASSERT_TRUE(result.has_value()) << result.error().code_text();
    EXPECT_FALSE(std::filesystem::exists(db_));
    EXPECT_EQ(requests_to(kLogout), 1u);
  }
}

// The child's side of AnEngineObjectOpenInAChildProcessKeepsTheDatabaseUntilItCloses.
TEST(LogoutCoreChild, HoldsACoreOpenUntilItsInputCloses) {
  // An ordinary run of the program lacks the variable and skips this test; it does its work only
  // in a process started for it.
  const char* given = std::getenv(kCoreChildVariable);
  if (given == nullptr) GTEST_SKIP() << "runs only as the child of a logout test";
  const std::string text(given);
  // Splits home, database and key at the two newlines. For "/h\n/d\nab" they are at 2 and 5, so
  // the database is the 2 characters from position 3 and the key starts at 6.
  const auto first = text.find('\n');
  const auto second = text.find('\n', first + 1);
  engine::CoreConfig config;
  config.home = text.substr(0, first);
  config.db_path = text.substr(first + 1, second - first - 1);
  config.temp_dir = config.home + "/tmp";
  config.kek = from_hex(std::string_view(text).substr(second + 1));
  config.process_label = "ext";
  auto core = engine::SyncCore::open(std::move(config));
  // The leading newline puts the answer on a line of its own, as the parent compares whole lines.
  // Output to a pipe is buffered, so without the flush the parent would wait for a line that had
  // not left this process.
  std::printf("\ncore %s\n", core ? "open" : "fout");
  std::fflush(stdout);
  char byte = 0;
  // Blocks until the input closes; bytes that arrive before then are ignored.
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  // _Exit runs no destructors, so the core has to be closed by hand for this to be an orderly
  // close.
  if (core) core->reset();  // closed before the process ends
  std::_Exit(0);
}

// The child's side of KilledDuringItsLocalPartAndRunAgain.
TEST(LogoutChildProcess, LogsOutForItsParent) {
  // Skipped in an ordinary run, like the other child test, and fed the same three lines.
  const char* given = std::getenv(kChildVariable);
  if (given == nullptr) GTEST_SKIP() << "runs only as the child of a logout test";
  std::string text(given);
  const auto first = text.find('\n');
  const auto second = text.find('\n', first + 1);
  const std::string home = text.substr(0, first);
  const std::string db = text.substr(first + 1, second - first - 1);
  std::vector<std::uint8_t> kek = from_hex(std::string_view(text).substr(second + 1));
  const auto result = logout(home, db, kek, {});
  // Ends at once with the outcome as exit status. The parent means to kill this process earlier,
  // so reaching this line normally makes its test fail.
  std::_Exit(result ? 0 : 1);
}

}  // namespace
}  // namespace kestrove::coreapi::account::test
