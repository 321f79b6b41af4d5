/*
 * Tests the gate that admits or refuses handing out content. With the window open it stamps a
 * delivery; with the window closed it refuses and says whether an eviction is due. That follows
 * from two stored moments, the last delivery and the one the last eviction accounts for, so the
 * tests move time between calls to put them in order. The last test shares these moments between
 * two gates through a settings file.
 */
#include "kestrove/appshared/extension/gate.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "kestrove/platform/settings/settings.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::extension {
namespace {

using namespace std::chrono_literals;

const Moment kT0 = Moment{} + 1700000000s;

struct FakeWindow : GateWindow {
  bool open = true;
  bool face_id = true;
  Moment clock = kT0;
  std::optional<Moment> extended_to;

  bool is_open() const override { return open; }
  bool face_id_enabled() const override { return face_id; }
  Moment now() const override { return clock; }
  void extend(Moment until) override { extended_to = until; }
};

struct GateFixture {
  FakeWindow window;
  MemoryEvictionMark mark;
  // Five seconds ahead of the window's clock, so a test can tell which clock a stamp came from:
  // the extension to kT0 + 300s counts from the window's, the delivery is stamped with this one.
  Moment now = kT0 + 5s;
  // Declared last because it is built from the members above. The lambda reads now at each call,
  // so assigning to it moves the gate's time.
  ExtensionGate gate{window, mark, [this] { return now; }};
};

TEST(ExtensionGateTest, AdmitWithTheWindowOpenRecordsADeliveryAndExtendsOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool extending;
    bool face_id;
    std::optional<Moment> extended_to;
  };
  const Case cases[] = {
      {"extending", true, true, kT0 + 300s},
      {"not extending", false, true, std::nullopt},
      {"app lock off", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateFixture f;
    f.window.face_id = c.face_id;
    // An old delivery with no eviction after it would be due if the window were closed, so the
    // last check below really depends on the open window.
    f.mark.delivered(kT0 - 1h);
    EXPECT_EQ(f.gate.admit(c.extending), (GateDecision{GateDecision::Kind::Allow, false}));
    EXPECT_EQ(f.window.extended_to, c.extended_to);
    EXPECT_EQ(f.mark.last_delivered(), f.now);
    EXPECT_FALSE(f.gate.eviction_due()) << "never due while the window is open";
  }
}

TEST(ExtensionGateTest, AClosedWindowAsksForAnEvictionUntilOneRanAfterTheLastDelivery) {
  GateFixture f;
  f.window.open = false;
  const GateDecision refuse_evict{GateDecision::Kind::Refuse, true};
  const GateDecision refuse{GateDecision::Kind::Refuse, false};

  EXPECT_EQ(f.gate.admit(true), refuse_evict) << "no eviction was ever recorded";
  EXPECT_FALSE(f.mark.last_delivered().has_value()) << "a refusal is no delivery";
  EXPECT_FALSE(f.window.extended_to.has_value());

  EXPECT_FALSE(f.gate.evict([] { return false; }));
  EXPECT_TRUE(f.gate.eviction_due()) << "a failed eviction records nothing";

  EXPECT_TRUE(f.gate.evict([] { return true; }));
  EXPECT_EQ(f.mark.last_evicted_for(), f.now) << "no delivery yet: the stamp is now";
  EXPECT_EQ(f.gate.admit(false), refuse);

  // The window opens, content is handed out, the window closes: due again.
  f.window.open = true;
  // Equal stamps do not make an eviction due, so the delivery has to fall later than the eviction
  // recorded above.
  f.now += 1min;
  ASSERT_EQ(f.gate.admit(false).kind, GateDecision::Kind::Allow);
  f.window.open = false;
  EXPECT_EQ(f.gate.admit(false), refuse_evict);

  // A delivery recorded while the eviction runs keeps the next one due.
  EXPECT_TRUE(f.gate.evict([&f] {
    f.now += 1s;
    f.gate.delivered();
    return true;
  }));
  // The eviction started at kT0 + 65s and the delivery inside it came at 66s. The recorded stamp
  // covers only what was delivered before the start; stamping at the end would lose that delivery.
  EXPECT_TRUE(f.gate.eviction_due());
  EXPECT_TRUE(f.gate.evict([] { return true; }));
  EXPECT_FALSE(f.gate.eviction_due());
}

TEST(GroupEvictionMarkTest, SharesTheMarksThroughTheGroupSettingsFile) {
  test::TempDir dir("gate");
  const auto path = platform::settings::SettingsFile::group_path(dir.path());
  GroupEvictionMark app{platform::settings::SettingsFile(path)};
  // Two separate objects on one path act as two programs; each must see what the other wrote after
  // both were built.
  GroupEvictionMark extension{platform::settings::SettingsFile(path)};
  EXPECT_FALSE(app.last_delivered().has_value());
  extension.delivered(kT0 + 250ms);
  EXPECT_EQ(app.last_delivered(), kT0 + 250ms);
  // Read by its raw key to pin the stored form: seconds as a number, with 250ms as .25. The
  // tolerance allows for the rounding of a double of this size.
  const auto stored = platform::settings::SettingsFile(path).number("geleverdOp");
  ASSERT_TRUE(stored.has_value());
  EXPECT_NEAR(*stored, 1700000000.25, 1e-6);

  // The gate of one program sees the eviction recorded by the other.
  FakeWindow window;
  window.open = false;
  ExtensionGate app_gate(window, app, [] { return kT0 + 1h; });
  ExtensionGate extension_gate(window, extension, [] { return kT0 + 2h; });
  EXPECT_TRUE(app_gate.eviction_due());
  EXPECT_TRUE(extension_gate.evict([] { return true; }));
  EXPECT_FALSE(app_gate.eviction_due());

  ASSERT_TRUE(platform::settings::SettingsFile(path).set("geleverdOp", std::string("gisteren")).has_value());
  // A damaged value reads as no delivery, and the eviction stamp beside it stays readable.
  EXPECT_FALSE(app.last_delivered().has_value()) << "a value that is no number";
  EXPECT_TRUE(app.last_evicted_for().has_value());

  // Without a settings file the writes are dropped and both moments stay empty.
  GroupEvictionMark none{std::nullopt};
  none.delivered(kT0);
  none.mark(kT0);
  EXPECT_FALSE(none.last_delivered().has_value());
  EXPECT_FALSE(none.last_evicted_for().has_value());
}

}  // namespace
}  // namespace kestrove::appshared::extension
