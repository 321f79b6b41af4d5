/*
 * Tests the seam between the extension's own identifiers and errors and those of the platform's
 * provider host. The first test takes item references and an error across and back. The second
 * joins a real host, an extension that can be switched to fail, and a bridge over a fake core,
 * with one fake clock shared by host, core and bridge. A failed creation parks, the bridge is told
 * of the failure, and after its pause it reports the error as resolved, which makes the host try
 * again.
 */
#include "kestrove/fileprovider/hosting/host_seam.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/bridge_fakes.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::fileprovider::hosting {
namespace {

namespace provider = platform::provider;
using appshared::provider::ItemRef;
using namespace std::chrono_literals;

TEST(HostSeamTest, ContainerIdentifiersMeetOnBothSides) {
  struct Case { ItemRef ref; std::string_view host; };
  for (const auto& c : {Case{ItemRef::root_container(), provider::kRootContainer},
                        Case{ItemRef::trash_container(), provider::kTrashContainer},
                        Case{ItemRef::working_set(), provider::kWorkingSet}, Case{ItemRef::item("u1/i2"), "u1/i2"}}) {
    EXPECT_EQ(host_id(c.ref), c.host);
    EXPECT_EQ(ref_of(c.host), c.ref);
    // The extension's raw spelling must be understood as well, not just the host's.
    EXPECT_EQ(ref_of(c.ref.raw_identifier()), c.ref);
  }
  const errors::HostError e{std::string(errors::kProviderDomain), errors::provider_code::kServerUnreachable, "weg", nullptr};
  const auto h = to_host(e);
  EXPECT_TRUE(provider::resolvable(h));
  EXPECT_TRUE(from_host(h).same_as(e));
}

// Creations fail with "server unreachable" while `down`, and are accepted otherwise.
class Flaky final : public provider::RetryLaterExtension {
 public:
  // Atomic because the test sets and reads these while the host may call create_item from another
  // thread.
  std::atomic<bool> down{true};
  std::atomic<int> creates{0};
  provider::ProgressPtr create_item(provider::Item tmpl, provider::Fields, std::optional<std::filesystem::path>,
                                    std::uint32_t, provider::ChangeDone done) override {
    ++creates;
    if (down) {
      done(std::unexpected(provider::Error::provider(provider::code::kServerUnreachable)));
      return nullptr;
    }
    tmpl.id = "u1/a";
    done(provider::ChangeAnswer{tmpl, 0, false});
    return nullptr;
  }
  void perform_action(std::string, std::vector<std::string>, provider::ErrorDone done) override { done(std::nullopt); }
};

TEST(HostSeamTest, TheBridgesResolutionUnparksTheHostsItems) {
  platform::clock::FakeClock clock;
  kestrove::test::TempDir dir{"seam"};
  auto ext = std::make_shared<Flaky>();
  auto host = provider::Host::open({.replica_dir = dir.path() / "replica", .container = dir.path(),
                                    .visible_root = "/v", .clock = &clock}, ext);
  ASSERT_TRUE(host);
  ASSERT_TRUE((*host)->create_file("a.txt", "x"));
  (*host)->run_until_idle();
  ASSERT_TRUE((*host)->pending().value().at(0).parked);

  auto core = std::make_shared<bridge::fakes::FakeCore>(clock);
  bridge::CoreBridge bridge(bridge::BridgeEnv{
      .clock = clock,
      .open = [&](const std::filesystem::path&) -> bridge::CoreResult<std::shared_ptr<bridge::BridgeCore>> { return core; },
      .app_running = [] { return true; },
      .signals = nullptr,
      .container = dir.path(),
  });
  bridge.configure(std::make_shared<HostManager>(**host), (*host)->temporary_directory().value());
  // The extension reported the error for the root; after the first pause the bridge says it is resolved.
  bridge.note_failure(errors::HostError{std::string(errors::kProviderDomain), errors::provider_code::kServerUnreachable,
                                        std::nullopt, nullptr},
                      ItemRef::root_container().raw_identifier());
  // Comes before the clock moves, or the retry would fail again and the item would stay unsent.
  ext->down = false;
  // The bridge has to be asleep on the fake clock first; an advance before that would not end its
  // pause.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(bridge::kFirstPause);
  // The unparking may happen on another thread, so this polls in real time, for at most 500 × 10
  // ms = 5 s.
  for (int i = 0; i < 500 && (*host)->pending().value().at(0).parked; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE((*host)->pending().value().at(0).parked);
  (*host)->run_until_idle();
  EXPECT_TRUE((*host)->pending().value().empty());
  // One refused attempt and one accepted; a higher count would mean retries beyond the one the
  // resolution set off.
  EXPECT_EQ(ext->creates.load(), 2);
}

}  // namespace
}  // namespace kestrove::fileprovider::hosting
