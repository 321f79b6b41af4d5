// The tray icon's picture: 18 points square, the mark inside a one-point margin, the attention dot only when asked
// for, in the bottom-right corner; and the binding that redraws it when the model changes.
#include <gtest/gtest.h>

#include <QSystemTrayIcon>

#include <cmath>

#include "model/app_model.h"
#include "ui/tray_icon.h"

namespace kestrove::app::ui {
namespace {

int opaque_in(const QImage& image, const QRect& points, double scale) {
  int count = 0;
  for (int y = static_cast<int>(points.top() * scale); y < static_cast<int>((points.bottom() + 1) * scale); ++y) {
    for (int x = static_cast<int>(points.left() * scale); x < static_cast<int>((points.right() + 1) * scale); ++x) {
      if (qAlpha(image.pixel(x, y)) > 128) ++count;
    }
  }
  return count;
}

TEST(TrayIcon, DotOnlyWithAttentionInTheBottomRightCorner) {
  for (const double scale : {1.0, 2.0}) {
    const auto plain = tray_image(false, scale);
    const auto dotted = tray_image(true, scale);
    EXPECT_EQ(plain.width(), static_cast<int>(18 * scale));
    EXPECT_EQ(plain.height(), static_cast<int>(18 * scale));
    // The mark stays inside its 16-point square: the outer one-point frame is empty.
    EXPECT_EQ(opaque_in(plain, QRect(0, 0, 18, 1), scale), 0);
    EXPECT_EQ(opaque_in(plain, QRect(0, 0, 1, 18), scale), 0);
    EXPECT_GT(opaque_in(plain, QRect(1, 1, 16, 16), scale), 0);
    // The dot's centre (14.5, 14.5 from the top left) is ink only with attention; the top-left corner never is.
    const QRect dot_centre(14, 14, 1, 1);
    EXPECT_EQ(opaque_in(dotted, dot_centre, scale), static_cast<int>(scale * scale));
    EXPECT_NE(plain, dotted);
    EXPECT_EQ(opaque_in(dotted, QRect(17, 17, 1, 1), scale), 0) << "the dot keeps half a point from the edges";
    // Over the mark, in the same ink, the dot stands apart by a cut-out ring: pixels of the mark just outside the
    // dot are clear with attention.
    int cut = 0;
    for (int y = 0; y < dotted.height(); ++y) {
      for (int x = 0; x < dotted.width(); ++x) {
        const double dx = (x + 0.5) / scale - 14.5;
        const double dy = (y + 0.5) / scale - 14.5;
        const double distance = std::sqrt(dx * dx + dy * dy);
        if (distance > 3.3 && distance < 3.8 && qAlpha(plain.pixel(x, y)) > 128 && qAlpha(dotted.pixel(x, y)) < 64) ++cut;
      }
    }
    EXPECT_GT(cut, 0) << "the dot melts into the mark";
  }
}

TEST(TrayIcon, BindingFollowsTheModel) {
  model::AppModel model;
  QSystemTrayIcon tray;
  TrayIconBinding binding(model, tray);
  EXPECT_EQ(tray.toolTip(), QStringLiteral("Kestrove"));
  const auto calm = tray.icon().pixmap(18, 18).toImage();
  model.set_status({model::sync_status::QuotaFull{}});
  EXPECT_NE(tray.icon().pixmap(18, 18).toImage(), calm);
  model.set_phase(model::AppModel::Phase::Ready);
  EXPECT_EQ(tray.toolTip().toStdString(), panel_headline(model));
}

}  // namespace
}  // namespace kestrove::app::ui
