// The tray icon's attention dot and its spoken label.
#include <gtest/gtest.h>

#include "shell/menu_bar.h"

namespace kestrove::app::shell {
namespace {

namespace status = model::sync_status;

TEST(MenuBar, DotForTroubleOrSomethingUrgent) {
  struct Case {
    model::SyncStatus status;
    bool urgent;
    bool dot;
  };
  // The first three rows light the dot by status alone, the next two by the urgent item alone, and
  // the last two show that being offline or up to date is not enough.
  const std::vector<Case> cases = {
      {status::QuotaFull{}, false, true}, {status::Blocked{}, false, true}, {status::Problem{"x"}, false, true},
      {status::UpToDate{}, true, true},   {status::Syncing{}, true, true},  {status::Offline{}, false, false},
      {status::UpToDate{}, false, false},
  };
  for (const auto& c : cases) {
    // A fresh model for each row keeps the attention set by an urgent row out of the rows after
    // it.
    model::AppModel model;
    model.set_status(c.status);
    if (c.urgent) model.set_attention({model::attention::ContentLost{}});
    EXPECT_EQ(menu_bar_attention(model), c.dot) << c.status.value.index() << c.urgent;
  }
}

TEST(MenuBar, LabelIsTheHeadlineOnlyWhenSignedIn) {
  model::AppModel model;
  model.set_phase(model::AppModel::Phase::SigningIn);
  EXPECT_EQ(menu_bar_label(model), "Kestrove");
  model.set_phase(model::AppModel::Phase::Ready);
  // Comparing with the panel's own headline ties the two texts together without fixing the
  // wording; the check after it rules out a headline that merely equals the signed-out label.
  EXPECT_EQ(menu_bar_label(model), panel_headline(model));
  EXPECT_NE(menu_bar_label(model), "Kestrove");
}

}  // namespace
}  // namespace kestrove::app::shell
