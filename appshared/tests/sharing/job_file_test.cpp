/*
 * Checks the JSON text of the share job queue, the records inside it, the store that keeps it on
 * disk and the parsing of typed addresses. The codec tests build jobs with the helpers below,
 * encode them, compare or damage the parsed JSON and decode it again, so a renamed member fails
 * against literal JSON even when a round trip would still succeed. The store tests work in a
 * temporary directory with a fixed clock, which makes the name of a set-aside file predictable.
 * Two tests touch process-wide state, namely the log sink and the environment, so the order of
 * their steps matters.
 */
#include "kestrove/appshared/sharing/job_file.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "kestrove/platform/files/files.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::sharing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using S = ShareRecipientState;
using P = ShareSplitPhase;
using F = ShareJobFailure;

// 2001-01-01 plus a whole number of microseconds: what the file keeps exactly.
const Moment k2001 = Moment{} + 978307200s;
// The quarter second is a binary fraction, so 787654321.25 is exact both as a double and in
// microseconds. A tenth of a second could not be held exactly by the double in the JSON.
const Moment kCreated = k2001 + 787654321s + 250000us;

// The role is fixed to Edit, which the round-trip test relies on when it expects "edit" for each
// recipient. Attempts and retry time are set afterwards because make() takes no values for them.
ShareRecipient recipient(std::string email, S state, std::int64_t attempts = 0,
                         std::optional<Moment> next_try = std::nullopt) {
  auto r = ShareRecipient::make(std::move(email), ShareJobRole::Edit, std::move(state));
  r.attempts = attempts;
  r.next_try = next_try;
  return r;
}

// Leaves item, parent and unit absent, so the test of left-out members can use the result as it
// is. make() is told that no split is needed and would give Ready; the phase is then overwritten,
// which lets a test reach phases such as Failed that need a history.
ShareJob job_with(std::vector<ShareRecipient> recipients, P split = P{P::Ready{}}) {
  auto job = ShareJob::make("j1", "ik@example.nl", std::nullopt, std::nullopt, "Foto's", std::nullopt, false,
                            std::move(recipients), kCreated);
  job.split = std::move(split);
  return job;
}

// When encoding fails, the expectation records it and "null" is parsed in place of the text, so
// the helper still returns a JSON value instead of reading an absent one.
json encoded(const std::vector<ShareJob>& jobs) {
  auto text = encode_jobs(jobs);
  EXPECT_TRUE(text.has_value());
  return json::parse(text.value_or("null"));
}

// Compares each case with its literal JSON first and only then reads the whole list back. A round
// trip alone would also pass if writer and reader changed together, which would make files already
// on disk unreadable.
TEST(JobFile, EveryStateFailureAndPhaseHasItsMemberFormAndReadsBack) {
  struct Row {
    S state;
    const char* form;
  };
  // A case is an object whose single member is the case name. A case without payload holds an
  // empty object, not null; a named payload keeps its name, as "fingerprint" does, and an unnamed
  // one sits under "_0". Failures nest by the same rule, so Failed with Other gives "failed",
  // "_0", "other", "_0". The text with a dash and curly quotes also takes non-ASCII characters
  // through the codec.
  const std::vector<Row> states{
      {S{S::Waiting{}}, R"({"waiting":{}})"},
      {S{S::Retrying{}}, R"({"retrying":{}})"},
      {S{S::ConfirmKey{"AB 12"}}, R"({"confirmKey":{"fingerprint":"AB 12"}})"},
      {S{S::Confirmed{"CD 34"}}, R"({"confirmed":{"fingerprint":"CD 34"}})"},
      {S{S::UnknownContact{}}, R"({"unknownContact":{}})"},
      {S{S::Failed{F{F::Yourself{}}}}, R"({"failed":{"_0":{"yourself":{}}}})"},
      {S{S::Failed{F{F::NotOwner{}}}}, R"({"failed":{"_0":{"notOwner":{}}}})"},
      {S{S::Failed{F{F::Gone{}}}}, R"({"failed":{"_0":{"gone":{}}}})"},
      {S{S::Failed{F{F::Other{"Kan niet — één “keer”"}}}}, R"({"failed":{"_0":{"other":{"_0":"Kan niet — één “keer”"}}}})"},
      {S{S::Done{}}, R"({"done":{}})"},
  };
  std::vector<ShareRecipient> recipients;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Gives each recipient its own values: index 3 has 3 attempts and a retry time of 3.5 seconds
    // past 2001. The half second is exact as a double, so the later comparison can be strict.
    recipients.push_back(recipient("p" + std::to_string(i) + "@example.nl", states[i].state,
                                   static_cast<std::int64_t>(i), k2001 + std::chrono::seconds(i) + 500ms));
  }
  struct Phase {
    P split;
    const char* form;
  };
  const std::vector<Phase> phases{
      {P{P::Needed{}}, R"({"needed":{}})"},
      {P{P::Running{}}, R"({"running":{}})"},
      {P{P::Failed{"schijf vol"}}, R"({"failed":{"_0":"schijf vol"}})"},
      {P{P::Impossible{F{F::Other{"weg"}}}}, R"({"impossible":{"_0":{"other":{"_0":"weg"}}}})"},
      {P{P::Impossible{F{F::NotOwner{}}}}, R"({"impossible":{"_0":{"notOwner":{}}}})"},
      {P{P::Ready{}}, R"({"ready":{}})"},
  };
  std::vector<ShareJob> jobs;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    // The first job carries all the recipients and the others have none, so an empty recipient
    // list makes the round trip as well.
    auto job = job_with(i == 0 ? recipients : std::vector<ShareRecipient>{}, phases[i].split);
    job.id = "j" + std::to_string(i);
    job.item_id = "u/1";
    job.parent_id = "u/0";
    job.unit_id = "unit-" + std::to_string(i);
    // The two counters get different values, so a codec that mixed them up would fail the
    // comparison.
    job.split_attempts = 2;
    job.split_waits = 7;
    job.next_try = kCreated + 90s;
    jobs.push_back(job);
  }

  const auto file = encoded(jobs);
  ASSERT_EQ(file.size(), jobs.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Both sides are parsed JSON, so white space and member order in the text play no part.
    EXPECT_EQ(file[0]["recipients"][i]["state"], json::parse(states[i].form)) << states[i].form;
    EXPECT_EQ(file[0]["recipients"][i]["role"], "edit");
  }
  for (std::size_t i = 0; i < phases.size(); ++i) EXPECT_EQ(file[i]["split"], json::parse(phases[i].form));
  // The member holds seconds since 2001, not since 1970, and the tolerance is one microsecond, the
  // step in which the file keeps time.
  EXPECT_NEAR(file[0]["created"].get<double>(), 787654321.25, 1e-6);
  EXPECT_EQ(file[0]["splitWaits"], 7);

  auto back = decode_jobs(encode_jobs(jobs).value());
  ASSERT_TRUE(back.has_value()) << back.error().detail;
  EXPECT_EQ(*back, jobs);
  // Equal jobs must have equal hashes, or a hashed container would treat a job read back from disk
  // as a different one.
  EXPECT_EQ(std::hash<ShareJob>{}(back->at(0)), std::hash<ShareJob>{}(jobs[0]));
}

// Writing leaves an absent value out, while reading takes a missing member and a null for the same
// thing. Both forms must give the very same job.
TEST(JobFile, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
  const auto job = job_with({recipient("a@example.nl", S{S::Waiting{}})});
  const auto file = encoded({job});
  for (const char* key : {"itemId", "parentId", "unitId", "splitWaits", "nextTry"}) {
    EXPECT_FALSE(file[0].contains(key)) << key;
  }
  EXPECT_FALSE(file[0]["recipients"][0].contains("nextTry"));
  EXPECT_EQ(decode_jobs(file.dump()).value(), std::vector<ShareJob>{job});

  auto with_nulls = file;
  for (const char* key : {"itemId", "parentId", "unitId", "splitWaits", "nextTry"}) with_nulls[0][key] = nullptr;
  with_nulls[0]["recipients"][0]["nextTry"] = nullptr;
  // Unknown members are put in at both levels, recipient and job, and have to be passed over
  // without an error.
  with_nulls[0]["recipients"][0]["unknown"] = {1, 2};
  with_nulls[0]["someday"] = "x";
  EXPECT_EQ(decode_jobs(with_nulls.dump()).value(), std::vector<ShareJob>{job});
}

// Decoding is all or nothing: damage in a single job gives an error for the whole list, never a
// shortened list. A caller therefore can't save back a queue from which jobs have silently dropped
// out.
TEST(JobFile, OneBadValueMakesTheWholeFileUnreadable) {
  const auto good = encoded({job_with({recipient("a@example.nl", S{S::Waiting{}})}), job_with({})});
  struct Row {
    const char* what;
    std::function<void(json&)> damage;
    const char* says;  // part of the error, when it is fixed
  };
  // The rows with a key count error show that known case names are what is counted:
  // {"done":{},"waiting":{}} has two, while {"soon":{}} has one member but no known case. In the
  // first row the second job borrows a recipient from the first and only that copy is damaged, so
  // a sound first job does not rescue the file.
  const std::vector<Row> rows{
      {"empty state object", [](json& f) { f[1]["recipients"] = json::array({f[0]["recipients"][0]}); f[1]["recipients"][0]["state"] = json::object(); }, "Invalid number of keys found, expected one."},
      {"two case members", [](json& f) { f[0]["recipients"][0]["state"] = json::parse(R"({"done":{},"waiting":{}})"); }, "Invalid number of keys found, expected one."},
      {"case value null", [](json& f) { f[0]["recipients"][0]["state"] = json::parse(R"({"done":null})"); }, "invalid type"},
      {"split with no case", [](json& f) { f[0]["split"] = json::parse(R"({"soon":{}})"); }, "Invalid number of keys found, expected one."},
      {"payload missing", [](json& f) { f[0]["recipients"][0]["state"] = json::parse(R"({"confirmKey":{}})"); }, "fingerprint"},
      {"payload of another type", [](json& f) { f[0]["split"] = json::parse(R"({"failed":{"_0":3}})"); }, "invalid type"},
      {"other role", [](json& f) { f[0]["recipients"][0]["role"] = "admin"; }, "admin"},
      {"no splitAttempts", [](json& f) { f[1].erase("splitAttempts"); }, "splitAttempts"},
      {"attempts as text", [](json& f) { f[0]["recipients"][0]["attempts"] = "1"; }, "invalid type"},
      {"created as text", [](json& f) { f[0]["created"] = "gisteren"; }, "invalid type"},
      {"a job as an array", [](json& f) { f[1] = json::array({"j1"}); }, "expected an object"},
      {"not a list", [](json& f) { f = f[0]; }, "expected a sequence"},
  };
  // Proves that the undamaged file decodes, so a failure in the loop comes from the damage of that
  // row.
  ASSERT_TRUE(decode_jobs(good.dump()).has_value());
  for (const auto& row : rows) {
    // Each row damages its own copy; otherwise the damage would add up and later rows would fail
    // for an earlier reason.
    auto file = good;
    row.damage(file);
    auto read = decode_jobs(file.dump());
    ASSERT_FALSE(read.has_value()) << row.what;
    EXPECT_THAT(read.error().detail, HasSubstr(row.says)) << row.what;
  }
  // A member that is no case name is ignored.
  auto extra = good;
  extra[0]["recipients"][0]["state"] = json::parse(R"({"done":{},"extra":1})");
  EXPECT_EQ(decode_jobs(extra.dump()).value()[0].recipients[0].state, S{S::Done{}});
}

TEST(JobFile, ATextThatIsNotUtf8IsNotWritten) {
  auto job = job_with({});
  // The byte 0xff never occurs in UTF-8. Encoding has to report an error here rather than write a
  // text with the name altered.
  job.name = std::string("map\xff");
  EXPECT_FALSE(encode_jobs({job}).has_value());
}

TEST(ShareJobRecords, MadeJobsAndStateProperties) {
  struct Row {
    bool needs_split;
    std::optional<std::string> unit;
    P expected;
  };
  // The unit matters only when a split is needed: with one the job starts as Running, without one
  // as Needed. When no split is needed the phase is Ready either way.
  for (const auto& row : std::vector<Row>{{false, "unit", P{P::Ready{}}},
                                          {false, std::nullopt, P{P::Ready{}}},
                                          {true, "unit", P{P::Running{}}},
                                          {true, std::nullopt, P{P::Needed{}}}}) {
    const auto job = ShareJob::make("j", "a", "u/1", std::nullopt, "n", row.unit, row.needs_split, {}, kCreated);
    EXPECT_EQ(job.split, row.expected);
    EXPECT_EQ(job.split_attempts, 0);
    EXPECT_FALSE(job.split_waits.has_value());
    EXPECT_FALSE(job.next_try.has_value());
  }
  struct StateRow {
    S state;
    bool settled;
    bool needs_user;
  };
  // In these rows whatever needs the user is settled too, and Done is the one settled state that
  // asks nothing. Confirmed carries a fingerprint just like ConfirmKey but is unsettled, because
  // the job can go on with that recipient.
  for (const auto& row : std::vector<StateRow>{{S{S::Waiting{}}, false, false},
                                               {S{S::Retrying{}}, false, false},
                                               {S{S::ConfirmKey{"f"}}, true, true},
                                               {S{S::Confirmed{"f"}}, false, false},
                                               {S{S::UnknownContact{}}, true, true},
                                               {S{S::Failed{F{F::Gone{}}}}, true, true},
                                               {S{S::Done{}}, true, false}}) {
    EXPECT_EQ(row.state.is_settled(), row.settled) << row.state.value.index();
    EXPECT_EQ(row.state.needs_user(), row.needs_user) << row.state.value.index();
  }
  // One match on item or unit is enough, so "u/2" with the right unit still concerns the job. Case
  // counts, and two absent values match nothing.
  const auto job = ShareJob::make("j", "a", "u/1", std::nullopt, "n", "unit", true, {}, kCreated);
  EXPECT_TRUE(job.concerns("u/1", std::nullopt));
  EXPECT_TRUE(job.concerns(std::nullopt, "unit"));
  EXPECT_TRUE(job.concerns("u/2", "unit"));
  EXPECT_FALSE(job.concerns("U/1", "Unit"));
  EXPECT_FALSE(job.concerns(std::nullopt, std::nullopt));
  EXPECT_EQ(role_from_text("edit"), ShareJobRole::Edit);
  EXPECT_EQ(role_from_text("view"), ShareJobRole::View);
  EXPECT_EQ(role_from_text("Edit"), std::nullopt);
}

// Members are built in the order they are declared, and each needs the one before it: directory,
// layout, store. GoogleTest makes a new fixture object for each test, so no queue carries over
// from one to the next.
class FileStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"sharejobs"};
  container::PathLayout layout_{dir_.path() / "group"};
  FileShareJobStore store_{layout_, [] { return Moment{} + 1766000000s; }};
};

TEST_F(FileStoreTest, SavesOwnerOnlyInThePrivateRootAndReadsBack) {
  EXPECT_TRUE(store_.load().empty());  // no file yet
  const std::vector<ShareJob> jobs{job_with({recipient("a@example.nl", S{S::Confirmed{"F1"}}, 3, kCreated)})};
  store_.save(jobs);
  EXPECT_EQ(store_.path(), layout_.group() / "deelopdrachten.json");
  struct stat st {};
  ASSERT_EQ(::stat(store_.path().c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly 0600 and not merely include it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(layout_.group().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(store_.load(), jobs);

  // An empty queue is stored as no file at all. The listing at the end also shows that neither
  // save left a temporary file behind.
  store_.save({});
  EXPECT_FALSE(platform::files::exists(store_.path()));
  EXPECT_TRUE(store_.load().empty());
  store_.save({});  // no file: nothing happens
  const auto entries = platform::files::list_directory(layout_.group());
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
}

TEST_F(FileStoreTest, AnUnreadableFileIsKeptAsideAndTheQueueStartsEmpty) {
  std::vector<std::string> lines;
  // Copies each line into a string, since the view need not stay valid after the sink returns.
  platform::log::set_sink([&](platform::log::Level, std::string_view, std::string_view line) { lines.emplace_back(line); });
  // The store has not saved anything yet, so the test makes the private directory itself before it
  // plants a file at the store's path.
  ASSERT_TRUE(platform::files::ensure_private_directory(layout_.group()).has_value());
  auto file = encoded({job_with({recipient("a@example.nl", S{S::Waiting{}})}), job_with({})});
  // Only the second job is broken, by an unknown role and missing members. The first is sound, yet
  // it must not be loaded on its own.
  file[1]["recipients"] = json::array({json::object({{"email", "b@example.nl"}, {"role", "owner"}})});
  const auto text = file.dump();
  ASSERT_TRUE(platform::files::write_atomic(store_.path(), text).has_value());

  EXPECT_TRUE(store_.load().empty());
  // Taken off right after the load, so the single line expected below cannot come from the save
  // further on.
  platform::log::set_sink(nullptr);
  // The name is that of the queue file plus the store's clock in whole seconds, here the fixed
  // 1766000000.
  const auto aside = layout_.group() / "deelopdrachten.json.onleesbaar-1766000000";
  EXPECT_EQ(platform::files::read_file(aside, 1 << 20).value_or(""), text);
  EXPECT_FALSE(platform::files::exists(store_.path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("opzij gezet"));

  // The next save writes a new file and leaves the old jobs where they are.
  store_.save({job_with({})});
  EXPECT_EQ(store_.load().size(), 1u);
  EXPECT_EQ(platform::files::read_file(aside, 1 << 20).value_or(""), text);
}

// The store of this user lives in the container named by the environment, and nowhere else: without a
// container there is no store (the queue then stays unattached), and no job is written to a shared place.
TEST(FileStoreOfThisUser, OnlyInTheContainerAndNoneWithoutOne) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // An optional keeps a variable that was unset apart from one that was empty. The value is copied
  // because a later setenv may invalidate the pointer from getenv.
  std::vector<Saved> saved;
  for (const char* name : {"KESTROVE_ROOT", "XDG_DATA_HOME", "HOME", "TMPDIR"}) {
    const char* old = std::getenv(name);
    saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  }
  test::TempDir dir("sharejobs-user");
  const auto now = [] { return Moment{} + 1766000000s; };

  ::setenv("KESTROVE_ROOT", (dir.path() / "group").c_str(), 1);
  auto store = FileShareJobStore::of_this_user(now);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->path(), dir.path() / "group" / "deelopdrachten.json");

  // TMPDIR points to a new, empty directory, so a fallback to temporary storage would leave
  // something there for the last check to find.
  const auto temp = dir.path() / "tmp";
  std::filesystem::create_directories(temp);
  ::setenv("TMPDIR", temp.c_str(), 1);
  ::setenv("KESTROVE_ROOT", "relative/group", 1);
  // HOME and XDG_DATA_HOME still have their earlier values here, so this also shows that a
  // relative root is refused and not replaced by a default place.
  EXPECT_FALSE(FileShareJobStore::of_this_user(now).has_value()) << "a root that is no absolute path";
  ::unsetenv("KESTROVE_ROOT");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(FileShareJobStore::of_this_user(now).has_value()) << "no place for a container at all";
  EXPECT_TRUE(std::filesystem::is_empty(temp));

  for (const auto& [name, value] : saved) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
}

TEST(ShareAddressesTest, ParseSortsPiecesIntoValidAndInvalid) {
  struct Row {
    const char* text;
    std::vector<std::string> valid;
    std::vector<std::string> invalid;
  };
  const std::vector<Row> rows{
      {"Jan Smit <Jan@Example.NL>", {"jan@example.nl"}, {"jan", "smit"}},
      {"a@example.nl, A@EXAMPLE.nl; \"a@example.nl\"", {"a@example.nl"}, {}},
      {"(b@voorbeeld.be)\n[c@voorbeeld.be]\t'd@x.io'", {"b@voorbeeld.be", "c@voorbeeld.be", "d@x.io"}, {}},
      {"a@@b.nl a@b@c.nl @b.nl a@b. a@.bc a@b.c a@nl a@.nl x@ab", {"a@b.c"}, {"a@@b.nl", "a@b@c.nl", "@b.nl", "a@b.", "a@.bc", "a@nl", "a@.nl", "x@ab"}},
      {"ÉLODIE@ÉCOLE.FR", {"élodie@école.fr"}, {}},
      {"x@é.f", {"x@é.f"}, {}},
      {" ,;\n\t ; ", {}, {}},
      {"<> () []", {}, {}},
      {"geen\u00a0adres", {}, {"geen", "adres"}},
  };
  for (const auto& row : rows) {
    const auto parsed = ShareAddresses::parse(row.text);
    EXPECT_EQ(parsed.valid, row.valid) << row.text;
    EXPECT_EQ(parsed.invalid, row.invalid) << row.text;
  }
}

// Comparing is stricter than parsing: case and outer white space are ignored, also for letters
// such as É, but brackets and quotes stay part of the text and make two addresses differ.
TEST(ShareAddressesTest, SameIgnoresCaseAndSurroundingWhiteSpaceOnly) {
  EXPECT_TRUE(ShareAddresses::same(" Jan@Example.nl\n", "jan@example.NL"));
  EXPECT_TRUE(ShareAddresses::same("ÉLODIE@x.fr", "élodie@x.fr"));
  EXPECT_FALSE(ShareAddresses::same("<jan@example.nl>", "jan@example.nl"));
  EXPECT_FALSE(ShareAddresses::same("\"jan@example.nl\"", "jan@example.nl"));
  EXPECT_FALSE(ShareAddresses::same("jan@example.nl", "jan@example.com"));
}

}  // namespace
}  // namespace kestrove::appshared::sharing
