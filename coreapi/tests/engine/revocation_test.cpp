// The refused session: the mapping of the methods that queue or cancel operations, the revoked mark that is set
// once, and the listeners told once each, outside the list's lock.
#include <atomic>
#include <memory>

#include "engine/core_fixture.h"
#include "engine/status_listener.h"

namespace kestrove::coreapi::engine::test {
namespace {

using Kind = CoreError::Kind;

// Feeds errors straight into the core's state, without a server, and checks what callers get back,
// whether the core is marked revoked and what listeners and the log receive. The mark is set
// either by failed, when it meets the refusing code, or directly by note_revoked. Listeners have
// to be registered before that, since the tests expect them to be told by the call that sets the
// mark.
class RevocationTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    core_ = open_phone();
    ASSERT_TRUE(core_);
  }
  SyncCore::State& state() { return core_->state(); }
  int revocation_events() {
    int count = 0;
    // Events are counted by their exact message, so a second marking would show as 2.
    for (const auto& event : core_log_.events()) {
      if (event.message == "de server aanvaardt de sessie van dit apparaat niet meer") ++count;
    }
    return count;
  }
  std::shared_ptr<SyncCore> core_;
};

TEST_F(RevocationTest, OnlyTheExactCodeUnauthorizedIsARefusedSession) {
  struct Case {
    std::string_view name;
    sync::SyncError error;
    CoreError expected;
  };
  // Each row comes close to a refused session in one respect: the case of a letter, a trailing
  // space, the right word in an error of another kind, or another failure altogether.
  const Case cases[] = {
      {"capital U", sync::SyncError::api("Unauthorized", "m"), CoreError::from_code("Unauthorized")},
      {"longer code", sync::SyncError::api("unauthorized ", "m"), CoreError::from_code("unauthorized ")},
      {"not an api error", sync::SyncError::offline("unauthorized"), CoreError::of(Kind::Offline)},
      {"not found", sync::SyncError::not_found(), CoreError::of(Kind::NotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state().failed(c.error), c.expected);
  }
  // Checked once after the loop, since a single wrong match would leave the mark set.
  EXPECT_FALSE(core_->revoked());
  EXPECT_EQ(revocation_events(), 0);
}

TEST_F(RevocationTest, TwoRefusalsMarkTheCoreOnceAndTellEachListenerOnce) {
  auto first = std::make_shared<StatusListener>();
  auto failing = std::make_shared<StatusListener>();
  failing->fail = true;
  auto last = std::make_shared<StatusListener>();
  core_->register_listener(first);
  // The failing listener stands between the other two, so the last one shows whether the round
  // goes on after an error.
  core_->register_listener(failing);
  core_->register_listener(last);

  const auto refused = sync::SyncError::api("unauthorized", "sessie weg");
  EXPECT_EQ(state().failed(refused), CoreError::of(Kind::DeviceRevoked));
  // The second refusal gives the caller the same error, though the mark is already set and nobody
  // is told again.
  EXPECT_EQ(state().failed(refused), CoreError::of(Kind::DeviceRevoked));
  EXPECT_TRUE(core_->revoked());
  EXPECT_EQ(revocation_events(), 1);
  EXPECT_EQ(first->told, 1);
  EXPECT_EQ(failing->told, 1);
  EXPECT_EQ(last->told, 1);  // a failing listener does not keep the next one from hearing it
  EXPECT_EQ(core_log_.field_of("de luisteraar gaf een fout", "kind"), "internal");
  EXPECT_EQ(core_log_.field_of("de luisteraar gaf een fout", "what"), "status_changed");
}

TEST_F(RevocationTest, AListenerMayUnregisterItselfWhileItIsTold) {
  auto self = std::make_shared<StatusListener>();
  const std::uint64_t id = core_->register_listener(self);
  // The id is captured by reference and known before the callback can run.
  self->on_status = [&] { core_->unregister(id); };
  auto other = std::make_shared<StatusListener>();
  core_->register_listener(other);
  EXPECT_EQ(id, 1u);

  state().note_revoked();  // would deadlock if listeners were called under the list's lock
  EXPECT_EQ(self->told, 1);
  // Removing an entry during the round must not make it skip the next listener.
  EXPECT_EQ(other->told, 1);
  EXPECT_EQ(core_->register_listener(self), 3u);  // ids are never reused
}

TEST_F(RevocationTest, WithoutListenersTheMarkIsStillSet) {
  state().note_revoked();
  EXPECT_TRUE(core_->revoked());
  EXPECT_EQ(revocation_events(), 1);
}

TEST_F(RevocationTest, CreatedForAnOperationWithoutItemIsBusy) {
  // No operation with this number was queued, so there is no item to answer with.
  auto created = state().created(987654);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), CoreError::busy(0));
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
