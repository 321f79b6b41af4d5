/*
 * Drives share submission, the key-checking share flow and the link rules against fakes whose
 * answers the test sets beforehand. The submit tests use a queue that gives one fixed answer and
 * records its calls, so both the outcome and what reached the queue can be compared. The flow
 * tests put a ShareFlow on a scripted backend and run its coroutines to the end on a fake loop; an
 * answer must be pushed before the call that takes it. The flow keeps its lookup and
 * acknowledgement between calls, so the steps within a test depend on their order.
 */
#include "kestrove/appshared/sharing/submit.h"

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"

namespace kestrove::appshared::sharing {
namespace {

using kern::error::CoreError;
using kern::records::CoreContactKey;
using kern::records::Role;
using O = ShareSubmitOutcome;

// Stands in for the job queue. It records a call before answering, so a call counts even when the
// answer is nullopt.
struct FakeQueue : ShareJobAdding {
  struct Call {
    ShareJobTarget target;
    std::vector<std::string> emails;
    ShareJobRole role;
  };
  std::vector<Call> calls;
  // Left unset, this makes add return nullopt, which submit and prepare_for_link turn into the
  // "nog niet klaar" rejection.
  std::optional<ShareJobAdd> answer;

  std::optional<ShareJobAdd> add(const ShareJobTarget& target, const std::vector<std::string>& emails,
                                 ShareJobRole role) override {
    calls.push_back({target, emails, role});
    return answer;
  }
};

const ShareJobTarget kTarget{"u/1", "u/0", "Foto's", std::nullopt, true};
// The expected messages start with the target's name in curly quotes, so this must change together
// with the name in kTarget.
const std::string kMap = "Map \u201CFoto's\u201D";

TEST(ShareSubmitTest, Outcomes) {
  const std::vector<std::string> members{" Lid@X.nl ", "ik@x.nl"};
  using Added = ShareJobAdd::Added;
  using Already = ShareJobAdd::AlreadyQueued;
  struct Row {
    const char* what;
    const char* text;
    // Rows that must not reach the queue still carry an Added answer, so a wrong call would show
    // up as a Queued outcome as well as in the recorded calls.
    std::optional<ShareJobAdd> answer;
    O outcome;
    std::vector<std::string> asked;  // the addresses handed to add; empty when add must not be called
  };
  const std::vector<Row> rows{
      {"one valid, one not", "a@x.nl jan", ShareJobAdd{Added{"j1", {"a@x.nl"}}},
       O{O::Rejected{"Dit lijkt geen e-mailadres: jan. Kijk het even na."}}, {}},
      {"blank", " \n, ", ShareJobAdd{Added{"j1", {}}}, O{O::Rejected{"Vul een e-mailadres in."}}, {}},
      {"all already members", "lid@x.nl IK@x.nl", ShareJobAdd{Added{"j1", {}}},
       O{O::Rejected{"lid@x.nl en ik@x.nl hebben al toegang."}}, {}},
      {"fresh and present", "b@x.nl, lid@x.nl", ShareJobAdd{Added{"j1", {"b@x.nl"}}},
       O{O::Queued{"j1", {"b@x.nl"}, kMap + " wordt gedeeld met b@x.nl. Je krijgt een melding als het klaar is. lid@x.nl heeft al toegang."}},
       {"b@x.nl"}},
      {"fresh only", "B@x.nl c@x.nl", ShareJobAdd{Added{"j1", {"b@x.nl", "c@x.nl"}}},
       O{O::Queued{"j1", {"b@x.nl", "c@x.nl"}, kMap + " wordt gedeeld met b@x.nl en c@x.nl. Je krijgt een melding als het klaar is."}},
       {"b@x.nl", "c@x.nl"}},
      {"already queued", "b@x.nl", ShareJobAdd{Already{"j0"}},
       O{O::Queued{"j0", {}, "Kestrove is hier al mee bezig. Je krijgt een melding als het klaar is."}}, {"b@x.nl"}},
      {"already queued, one present", "b@x.nl lid@x.nl", ShareJobAdd{Already{"j0"}},
       O{O::Queued{"j0", {}, "Kestrove is hier al mee bezig. Je krijgt een melding als het klaar is. lid@x.nl heeft al toegang."}},
       {"b@x.nl"}},
      {"not attached", "b@x.nl", std::nullopt, O{O::Rejected{"Kestrove is nog niet klaar. Probeer het zo nog eens."}}, {"b@x.nl"}},
  };
  for (const auto& row : rows) {
    // A new queue for each row keeps the call count from carrying over.
    FakeQueue queue;
    queue.answer = row.answer;
    EXPECT_EQ(ShareSubmit::submit(row.text, ShareJobRole::Edit, kTarget, members, queue), row.outcome) << row.what;
    if (row.asked.empty()) {
      EXPECT_TRUE(queue.calls.empty()) << row.what;
    } else {
      // This has to be an ASSERT, because the lines below index calls[0].
      ASSERT_EQ(queue.calls.size(), 1u) << row.what;
      EXPECT_EQ(queue.calls[0].emails, row.asked) << row.what;
      EXPECT_EQ(queue.calls[0].target, kTarget);
      EXPECT_EQ(queue.calls[0].role, ShareJobRole::Edit);
    }
  }
}

// Asking for a link queues a job without recipients. Added and AlreadyQueued must give the same
// outcome here, whereas submit words them differently.
TEST(ShareSubmitTest, PrepareForLink) {
  const O preparing{O::Queued{"j3", {}, "De map wordt klaargezet. Daarna kun je hier een deellink maken."}};
  for (const auto& answer : {ShareJobAdd{ShareJobAdd::Added{"j3", {}}}, ShareJobAdd{ShareJobAdd::AlreadyQueued{"j3"}}}) {
    FakeQueue queue;
    queue.answer = answer;
    EXPECT_EQ(ShareSubmit::prepare_for_link(kTarget, queue), preparing);
    ASSERT_EQ(queue.calls.size(), 1u);
    EXPECT_TRUE(queue.calls[0].emails.empty());
    EXPECT_EQ(queue.calls[0].role, ShareJobRole::View);
  }
  FakeQueue unattached;
  EXPECT_EQ(ShareSubmit::prepare_for_link(kTarget, unattached),
            (O{O::Rejected{"Kestrove is nog niet klaar. Probeer het zo nog eens."}}));
}

// A backend that answers from a script, at once, and remembers what it was asked.
struct ScriptedBackend : ShareBackend {
  std::deque<CoreResult<CoreContactKey>> keys;
  std::deque<CoreResult<void>> shares;
  // Both methods append to this one list, so it shows the order of calls across them as well as
  // their arguments.
  std::vector<std::string> calls;

  platform::loop::Task<CoreResult<CoreContactKey>> contact_fingerprint(std::string email) override {
    calls.push_back("contact " + email);
    // Taking front() of an empty deque is undefined, so a call the test did not script gets an
    // error instead.
    if (keys.empty()) co_return std::unexpected(CoreError::internal("no answer scripted"));
    auto answer = keys.front();
    keys.pop_front();
    co_return answer;
  }
  platform::loop::Task<CoreResult<void>> share(std::string folder_id, std::string email, Role role,
                                               std::string fingerprint) override {
    calls.push_back("share " + folder_id + " " + email + " " + (role == Role::Edit ? "edit" : "view") + " " + fingerprint);
    if (shares.empty()) co_return std::unexpected(CoreError::internal("no answer scripted"));
    auto answer = shares.front();
    shares.pop_front();
    co_return answer;
  }
};

class ShareFlowTest : public ::testing::Test {
 protected:
  template <class T>
  T run(platform::loop::Task<T> task) {
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns T.
    EXPECT_TRUE(loop_.run_until([&] { return task.done(); }));
    if constexpr (!std::is_void_v<T>) return std::move(task.result());
  }

  // Declaration order matters: the loop is built on the clock and the flow on the backend, so each
  // must come after what it refers to.
  platform::clock::FakeClock clock_;
  platform::loop::FakeLoop loop_{clock_};
  ScriptedBackend backend_;
  ShareFlow flow_{backend_};
};

TEST_F(ShareFlowTest, AChangedKeyNeedsAcknowledgementBeforeAnyCoreCall) {
  backend_.keys.push_back(CoreContactKey{"u9", "a@x.nl", "OUD", true, true});
  const auto lookup = run(flow_.look(" a@x.nl\n"));
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(lookup->check, ContactCheck::Changed);
  EXPECT_EQ(run(flow_.share("unit", Role::Edit)).error(), ShareFlowFailure{ShareFlowError::MustAcknowledge});
  // The refused share added no call; the lookup, with its spaces and newline trimmed, is still the
  // only one.
  EXPECT_EQ(backend_.calls, std::vector<std::string>{"contact a@x.nl"});

  flow_.acknowledge();
  // The core refuses because the key is no longer the one looked up. The flow replaces OUD with
  // NIEUW, keeps the contact and address, and drops the acknowledgement, so consent to one key
  // never carries over to another.
  backend_.shares.push_back(std::unexpected(CoreError::needs_confirmation("NIEUW", false)));
  EXPECT_EQ(run(flow_.share("unit", Role::Edit)).error(), ShareFlowFailure{ShareFlowError::ChangedMeanwhile});
  EXPECT_EQ(flow_.lookup(), (ContactLookup{"a@x.nl", "u9", "NIEUW", ContactCheck::FirstSeen}));
  EXPECT_FALSE(flow_.acknowledged());

  // A first-seen key shares at once; success empties the flow.
  backend_.shares.push_back({});
  EXPECT_TRUE(run(flow_.share("unit", Role::View)).has_value());
  EXPECT_FALSE(flow_.lookup().has_value());
  EXPECT_EQ(backend_.calls.back(), "share unit a@x.nl view NIEUW");
  // A successful share used up the lookup, so sharing again needs a new look first.
  EXPECT_EQ(run(flow_.share("unit", Role::View)).error(), ShareFlowFailure{ShareFlowError::NoLookup});
}

TEST_F(ShareFlowTest, OtherFailuresPassThroughAndKeepTheLookup) {
  backend_.keys.push_back(CoreContactKey{"u9", "a@x.nl", "FP", false, false});
  ASSERT_TRUE(run(flow_.look("a@x.nl")).has_value());
  flow_.acknowledge();
  // With true as the second argument the new key counts as Changed rather than FirstSeen, so it
  // must be acknowledged again before the next share.
  backend_.shares.push_back(std::unexpected(CoreError::needs_confirmation("NIEUW", true)));
  EXPECT_EQ(run(flow_.share("unit", Role::Edit)).error(), ShareFlowFailure{ShareFlowError::ChangedMeanwhile});
  EXPECT_EQ(flow_.lookup()->check, ContactCheck::Changed);
  flow_.acknowledge();
  backend_.shares.push_back(std::unexpected(CoreError::of(CoreError::Kind::Offline)));
  EXPECT_EQ(run(flow_.share("unit", Role::Edit)).error(), ShareFlowFailure{CoreError::of(CoreError::Kind::Offline)});
  EXPECT_TRUE(flow_.lookup().has_value());
  // Being offline says nothing about the key, so the acknowledgement stays and a retry need not
  // ask again.
  EXPECT_TRUE(flow_.acknowledged());
  flow_.reset();
  EXPECT_FALSE(flow_.lookup().has_value());
  EXPECT_FALSE(flow_.acknowledged());
  flow_.acknowledge();  // nothing to acknowledge
  EXPECT_FALSE(flow_.acknowledged());

  backend_.keys.push_back(std::unexpected(CoreError::of(CoreError::Kind::UnknownContact)));
  EXPECT_EQ(run(flow_.look("b@x.nl")).error(), ShareFlowFailure{CoreError::of(CoreError::Kind::UnknownContact)});
  EXPECT_FALSE(flow_.lookup().has_value());
}

TEST_F(ShareFlowTest, BadAddressesMakeNoCoreCall) {
  // A good lookup comes first, so the end of the test can show that refused addresses did not
  // disturb it.
  backend_.keys.push_back(CoreContactKey{"u9", "a@x.nl", "FP", false, false});
  ASSERT_TRUE(run(flow_.look("a@x.nl")).has_value());
  for (const char* bad : {"@x.nl", "a@", "geen-adres", "  "}) {
    EXPECT_EQ(run(flow_.look(bad)).error(), ShareFlowFailure{ShareFlowError::InvalidEmail}) << bad;
  }
  EXPECT_EQ(backend_.calls.size(), 1u);
  EXPECT_TRUE(flow_.lookup().has_value());  // a refused address leaves the flow as it was
}

TEST_F(ShareFlowTest, AKeyForAnotherAddressSharesNothing) {
  backend_.keys.push_back(CoreContactKey{"u6", "aanvaller@x.nl", "FP", true, false});
  EXPECT_EQ(run(flow_.look("a@x.nl")).error(), ShareFlowFailure{ShareFlowError::OtherAddress});
  EXPECT_FALSE(flow_.lookup().has_value());
  EXPECT_EQ(run(flow_.share("unit", Role::Edit)).error(), ShareFlowFailure{ShareFlowError::NoLookup});

  // An empty address or the same one in other case: shared with the typed address.
  for (const char* returned : {"", "A@X.NL"}) {
    backend_.keys.push_back(CoreContactKey{"u1", returned, "FP", true, false});
    ASSERT_TRUE(run(flow_.look("a@x.nl")).has_value()) << returned;
    backend_.shares.push_back({});
    EXPECT_TRUE(run(flow_.share("unit", Role::Edit)).has_value());
    EXPECT_EQ(backend_.calls.back(), "share unit a@x.nl edit FP");
  }
  // Exactly the two shares from the loop; the attempt after the mismatched address never reached
  // the backend.
  EXPECT_EQ(std::count_if(backend_.calls.begin(), backend_.calls.end(),
                          [](const std::string& call) { return call.starts_with("share"); }),
            2);
}

TEST(LinkRulesTest, PasswordsExpiryAndWarnings) {
  // Seven characters fail and eight pass, so the minimum is 8, counted in Unicode scalars rather
  // than bytes or visible characters.
  EXPECT_FALSE(LinkRules::password_ok("zeventj"));
  EXPECT_TRUE(LinkRules::password_ok("achtjes!"));
  EXPECT_FALSE(LinkRules::password_ok("ééééééé"));  // 7 scalars, 14 bytes
  EXPECT_TRUE(LinkRules::password_ok("e\u0301e\u0301e\u0301e\u0301"));  // 4 characters of 2 scalars each
  EXPECT_FALSE(LinkRules::password_ok("\U0001F600\U0001F600\U0001F600"));  // 12 bytes, 3 scalars
  const auto now = std::chrono::system_clock::time_point{} + std::chrono::seconds(1766000000);
  // The result is in milliseconds since the epoch: 7 × 86400 × 1000 = 604800000.
  EXPECT_EQ(LinkRules::expiry(7, now) - 1766000000000LL, 604800000LL);
  EXPECT_EQ(LinkRules::expiry(90, now), (1766000000LL + 90 * 86400) * 1000);
  EXPECT_EQ(LinkRules::kExpiryChoices, (std::array<int, 3>{7, 30, 90}));
  EXPECT_EQ(LinkRules::warning(true), "Iedereen met deze link en het wachtwoord kan dit bestand zien en downloaden.");
}

}  // namespace
}  // namespace kestrove::appshared::sharing
