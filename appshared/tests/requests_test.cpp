/*
 * Checks the request files that the Finder side leaves for the app: writing an envelope, pruning
 * the directory, draining it, and the signals that announce new work. A request travels as a small
 * JSON file with its creation time; a drain validates the files, deletes them and returns the
 * valid requests oldest first. The tests use real directories and permissions, because the outcome
 * depends on file types, owners and whether a deletion succeeds. Time is passed in, so age limits
 * can be tested to the second.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/appshared/requests/requests.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/signals/signals.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::requests {
namespace {

using namespace std::chrono_literals;

// Already in lower case, which lets the drain table derive an upper-case variant and show that
// both spellings are accepted.
constexpr const char* kUnit = "0f8e1234-abcd-4ef0-9abc-def012345678";
constexpr const char* kNode = "11111111-2222-4333-8444-555555555555";

const Clock::time_point kNow = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + 12h;
// Envelopes store their creation time as seconds since the epoch in a double. This one is a whole
// number, so it survives a trip through JSON exactly.
const double kNowSeconds = std::chrono::duration<double>(kNow.time_since_epoch()).count();

// The request is pasted in unchecked, so a test can build envelopes that write_envelope would not
// produce, such as one with two keys.
std::string envelope_at(double created, const std::string& request) {
  return R"({"created":)" + std::to_string(created) + R"(,"request":)" + request + "}";
}

// ASSERT needs a void function and leaves only this helper on failure; the calling test carries on
// with the failure recorded.
void put(const std::filesystem::path& path, const std::string& text) {
  ASSERT_TRUE(platform::files::write_atomic(path, text).has_value());
}

// Sorted because a directory listing has no promised order. A failed listing is recorded as a test
// failure and returns an empty list.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  const auto entries = platform::files::list_directory(dir);
  EXPECT_TRUE(entries.has_value());
  if (!entries) return names;
  for (const auto& entry : *entries) names.push_back(entry.name);
  std::ranges::sort(names);
  return names;
}

// Two rules meet in this table. A name ending in exactly ".json" is deleted whether or not its
// content is valid, and only valid content is acted on. Other names are left untouched, even when
// they hold a valid request.
TEST(Requests, OneTableOfWhatADrainActsOnAndWhatItDeletes) {
  const std::string share_lower = std::string(R"({"share":{"itemId":")") + kUnit + "/" + kNode + "\"}}";
  std::string upper_unit = kUnit;
  std::ranges::transform(upper_unit, upper_unit.begin(), ::toupper);
  const std::string share_upper = std::string(R"({"share":{"itemId":")") + upper_unit + "/" + kNode + "\"}}";
  const std::string show = R"({"showStatus":{}})";
  // Builds an envelope of an exact byte count. The first insert puts an empty pad field before the
  // closing brace, the second fills it by inserting just before its closing quote. The size must
  // be at least the length reached after the first step, or the unsigned subtraction wraps around.
  auto padded_to = [&](std::size_t size) {
    std::string text = envelope_at(kNowSeconds, show);
    text.insert(text.size() - 1, ",\"pad\":\"\"");
    text.insert(text.size() - 2, std::string(size - text.size(), 'x'));
    return text;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    bool acted_on;
    bool survives;
  };
  // The limits are pinned from both sides: 4096 bytes pass and 4097 do not, and a file may be 3599
  // s old or ahead but not 3601 s. Unknown keys are tolerated next to a single recognised one,
  // whereas two recognised keys make the request ambiguous and it is dropped.
  const std::vector<Case> cases = {
      {"two UUIDs in lower case", "A.json", envelope_at(kNowSeconds, share_lower), true, false},
      {"two UUIDs, one in upper case", "B.json", envelope_at(kNowSeconds, share_upper), true, false},
      {"one UUID alone", "C.json", envelope_at(kNowSeconds, std::string(R"({"share":{"itemId":")") + kUnit + "\"}}"), false, false},
      {"three UUIDs", "D.json", envelope_at(kNowSeconds, std::string(R"({"share":{"itemId":")") + kUnit + "/" + kNode + "/" + kNode + "\"}}"), false, false},
      {"words, not UUIDs", "E.json", envelope_at(kNowSeconds, R"({"share":{"itemId":"een/twee"}})"), false, false},
      {"an empty piece", "F.json", envelope_at(kNowSeconds, std::string(R"({"share":{"itemId":"/")") + kNode + "\"}}"), false, false},
      {"exactly 4096 bytes", "G.json", padded_to(4096), true, false},
      {"4097 bytes", "H.json", padded_to(4097), false, false},
      {"3599 s old", "I.json", envelope_at(kNowSeconds - 3599, show), true, false},
      {"3601 s old", "J.json", envelope_at(kNowSeconds - 3601, show), false, false},
      {"3599 s ahead", "K.json", envelope_at(kNowSeconds + 3599, show), true, false},
      {"3601 s ahead", "L.json", envelope_at(kNowSeconds + 3601, show), false, false},
      {"two recognised keys", "M.json", envelope_at(kNowSeconds, R"({"share":{"itemId":"x"},"notice":{"_0":"contentLost"}})"), false, false},
      {"showStatus and an unknown key", "N.json", envelope_at(kNowSeconds, R"({"showStatus":{"x":1},"later":{}})"), true, false},
      {"a known notice", "O.json", envelope_at(kNowSeconds, R"({"notice":{"_0":"contentLost"}})"), true, false},
      {"an unknown notice", "P.json", envelope_at(kNowSeconds, R"({"notice":{"_0":"ContentLost"}})"), false, false},
      {"not JSON", "Q.json", "{", false, false},
      {"a txt file", "R.txt", envelope_at(kNowSeconds, show), false, true},
      {"JSON in capitals", "S.JSON", envelope_at(kNowSeconds, show), false, true},
  };
  std::size_t expected_acted = 0;
  for (const auto& c : cases) expected_acted += c.acted_on;

  test::TempDir dir("requests");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir / c.file, c.content);
    // Confirms that the padding really hits the limit; otherwise the size rows could pass for the
    // wrong reason.
    if (std::string_view(c.name).starts_with("exactly")) {
      ASSERT_EQ(std::filesystem::file_size(dir / c.file), 4096u);
    }
    if (std::string_view(c.name) == "4097 bytes") {
      ASSERT_EQ(std::filesystem::file_size(dir / c.file), 4097u);
    }
  }
  // Each file alone, so a row that should not be acted on cannot hide behind another that is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir one("request");
    put(one / c.file, c.content);
    const auto drained = drain(one.path(), kNow);
    EXPECT_EQ(drained.size(), c.acted_on ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(one / c.file), c.survives);
  }
  // Now all rows sit in one directory, which shows that a rejected file does not stop the drain
  // from reaching the valid ones.
  EXPECT_EQ(drain(dir.path(), kNow).size(), expected_acted);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"R.txt", "S.JSON"})) << "only those survive";
  // Even a limit of zero leaves these two, since pruning considers the same ".json" names as the
  // drain.
  prune(dir.path(), 0, kNow);
  EXPECT_EQ(names_in(dir.path()).size(), 2u);
}

TEST(Requests, EnvelopesRoundTripInTheirJsonForm) {
  const FinderRequest requests[] = {Share{std::string(kUnit) + "/" + kNode}, ShowStatus{}, Notice{ExtensionNotice::PhoneNotAllowed}};
  for (const auto& request : requests) {
    const auto text = write_envelope(Envelope{kNowSeconds, request});
    auto read = read_envelope(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(read->request, request);
    EXPECT_EQ(read->created, kNowSeconds);
  }
  // The exact text is fixed, because writer and reader may run in separate processes and have to
  // agree on field names, order and the "_0" wrapper.
  EXPECT_EQ(write_envelope(Envelope{1.5, Notice{ExtensionNotice::ContentLost}}),
            R"({"created":1.5,"request":{"notice":{"_0":"contentLost"}}})");
  // Covers the enumerator values 0 to 9. Adding a notice means raising this bound, or its raw text
  // goes unchecked.
  for (int i = 0; i < 10; ++i) {
    const auto notice = static_cast<ExtensionNotice>(i);
    EXPECT_EQ(notice_from_raw(raw_value(notice)), notice);
  }
}

TEST(Requests, WritingWhileSixtyValidFilesWaitLeavesFiftyTheOldestGoFirstTiesByName) {
  test::TempDir dir("requests");
  // 60 files: created 100 s apart in pairs, so every second pair shares a time and the name decides.
  std::vector<std::string> order;  // oldest first, as prune sees them
  // The pairs (0,1), (2,3) and so on share a creation time, and "A" sorts before "B" within a
  // pair. The oldest is 3000 s old, below the age limit, so only the count can push a file out.
  for (int i = 0; i < 60; ++i) {
    const double created = kNowSeconds - 3000 + (i / 2) * 10;
    const std::string name = std::string(i % 2 == 0 ? "A" : "B") + std::to_string(100 + i / 2) + ".json";
    put(dir / name, envelope_at(created, R"({"showStatus":{}})"));
    order.push_back(name);
  }
  // Sixty waiting files plus the new one make 61, so 11 have to go to leave 50. The cut falls
  // inside a pair: index 10 is A105 and goes, index 11 is B105 with the same time and stays.
  auto written = write(ShowStatus{}, dir.path(), kNow);
  ASSERT_TRUE(written.has_value());
  auto left = names_in(dir.path());
  EXPECT_EQ(left.size(), 50u);
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(std::ranges::count(left, order[i])) << order[i] << " should be gone";
  for (int i = 11; i < 60; ++i) EXPECT_TRUE(std::ranges::count(left, order[i])) << order[i] << " should stay";

  const auto name = written->filename().string();
  // A UUID in text form takes 36 characters and ".json" another 5.
  EXPECT_EQ(name.size(), 41u);
  EXPECT_TRUE(name.ends_with(".json"));
  // Upper-cases the whole name and then puts the lower-case extension back, since a drain ignores
  // ".JSON".
  EXPECT_EQ(name, [&] {
    std::string upper = name;
    std::ranges::transform(upper, upper.begin(), ::toupper);
    upper.replace(upper.size() - 5, 5, ".json");
    return upper;
  }()) << "the UUID is upper case";
  struct stat info {};
  ASSERT_EQ(::stat(written->c_str(), &info), 0);
  // Owner read and write only, so other users cannot read the requests.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Requests, DrainsOldestFirstAndASecondDrainIsEmpty) {
  // The mode is widened first, so the 0700 found below must come from the writer and not from how
  // the directory was created.
  test::TempDir dir("requests");
  ::chmod(dir.path().c_str(), 0755);
  const FinderRequest first = Notice{ExtensionNotice::MoveRefused};
  const FinderRequest second = Share{std::string(kUnit) + "/" + kNode};
  const FinderRequest third = ShowStatus{};
  // Written out of order on purpose: the result has to follow the creation time, not the order of
  // writing.
  ASSERT_TRUE(write(second, dir.path(), kNow + 1s).has_value());
  ASSERT_TRUE(write(first, dir.path(), kNow).has_value());
  ASSERT_TRUE(write(third, dir.path(), kNow + 2s).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(dir.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "the directory is made owner-only by the writer";
  EXPECT_EQ(drain(dir.path(), kNow + 3s), (std::vector<FinderRequest>{first, second, third}));
  EXPECT_TRUE(drain(dir.path(), kNow + 3s).empty());
  // A directory that does not exist yet simply means there are no requests, so draining it is not
  // an error.
  EXPECT_TRUE(drain(dir / "missing", kNow).empty());
  std::ofstream(dir / "blocker") << "x";
  EXPECT_FALSE(write(third, dir / "blocker", kNow).has_value()) << "a directory that cannot be made is an error";
}

// What a drain does with a valid request it cannot delete, as an exit code: 0 when it is left for later and
// handed over once it can go.
int drain_of_an_undeletable_request(const std::filesystem::path& dir) {
  // Codes from 10 up mean the setup failed, and 1 to 3 mean the drain misbehaved, so the exit
  // status of a child process tells the two apart.
  if (!write(ShowStatus{}, dir, kNow)) return 10;
  // Deleting a file needs write permission on its directory, not on the file. With 0500 the drain
  // can still list and read the request but cannot remove it.
  if (::chmod(dir.c_str(), 0500) != 0) return 11;
  const auto held = drain(dir, kNow);
  // A listing that fails counts as empty here and so ends in code 2, not in a false success.
  const bool still_there = !platform::files::list_directory(dir).value_or(std::vector<platform::files::Entry>{}).empty();
  ::chmod(dir.c_str(), 0700);
  if (!held.empty()) return 1;
  if (!still_there) return 2;
  // With write permission restored, the same file must come out exactly once, as the single
  // request written above.
  if (drain(dir, kNow) != std::vector<FinderRequest>{ShowStatus{}}) return 3;
  return 0;
}

// Deletion comes before delivery. If a request were handed over while its file stayed, each later
// drain would act on it again.
TEST(Requests, ARequestWhoseFileCannotBeDeletedIsNotHandedOver) {
  test::TempDir dir("requests");
  const auto requests = dir / "requests";
  ASSERT_TRUE(std::filesystem::create_directory(requests));
  if (::geteuid() != 0) {
    EXPECT_EQ(drain_of_an_undeletable_request(requests), 0);
    return;
  }
  // Root deletes from a read-only directory, so the drain runs in a child as another user.
  constexpr uid_t kNobody = 65534;
  // The child has to own the inner directory, because it changes that directory's mode itself, and
  // it must be able to pass through the outer one.
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(requests.c_str(), kNobody, kNobody), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change its group.
    // The child leaves through _exit, so it runs no destructors and does not remove the parent's
    // temporary directories.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(12);
    ::_exit(drain_of_an_undeletable_request(requests));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: handed over while its file stayed; 2: the file went; 3: not handed over later";
}

// Each entry has a ".json" name, so the name alone would let it through. The file type and owner
// have to be checked before anything is read.
TEST(Requests, LinksFifosAndFilesOfAnotherUserAreNeverRead) {
  test::TempDir dir("requests");
  test::TempDir outside("outside");
  const std::string valid = envelope_at(kNowSeconds, R"({"showStatus":{}})");
  put(outside / "target", valid);
  std::filesystem::create_symlink(outside / "target", dir / "link.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir.json");
  bool foreign = false;
  // Only root can give a file to another user, so this case is added only then. Its content is
  // valid, which leaves the owner as the reason to reject it.
  if (::geteuid() == 0) {
    put(dir / "foreign.json", valid);
    ASSERT_EQ(::chown((dir / "foreign.json").c_str(), 65534, 65534), 0);
    foreign = true;
  }
  // A drain that read the FIFO would block here; one that followed the link would act on it.
  EXPECT_TRUE(drain(dir.path(), kNow).empty());
  EXPECT_TRUE(std::filesystem::exists(outside / "target")) << "the link's target is left alone";
  // Refused entries are removed too, including the empty directory, so they do not come back at
  // every drain. For the link this removes the link itself.
  EXPECT_TRUE(names_in(dir.path()).empty());
  // Placed last, so the checks above have already run when the test reports itself as skipped.
  if (!foreign) GTEST_SKIP() << "another user's file needs root to make; the rest passed";
}

// The two signals are separate channels. After one notification on each, both counters stand at 1;
// if they were mixed up, a counter would reach 2.
TEST(Requests, ObserversRunOnTheLoopAndStopAfterCancel) {
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop(clock);
  platform::signals::MemorySignals signals(loop);
  int requests = 0;
  int work = 0;
  auto on_request = observe(signals, [&] { ++requests; });
  auto on_work = observe_work(signals, [&] { ++work; });
  ASSERT_TRUE(on_request.registered());
  notify_app(signals);
  notify_work(signals);
  // The fake loop runs queued callbacks only when told to, so the counters are read after this
  // call.
  loop.run_ready();
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(work, 1);
  on_work.cancel();
  // A second cancel must be harmless, since an owner may cancel by hand an observer that has
  // already stopped.
  on_work.cancel();
  notify_work(signals);
  loop.run_ready();
  EXPECT_EQ(work, 1);
  RequestObserver unregistered;
  unregistered.cancel();  // without an id it does nothing
}

}  // namespace
}  // namespace kestrove::appshared::requests
