// Qt's own warnings reach the log through the app's handler, and no secret an address carries goes with them.
#include <QUrl>
#include <QtGlobal>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kestrove/platform/log/log.h"
#include "ui/qt_messages.h"

namespace kestrove::app::ui {
namespace {

// Whatever follows a # or a ? in an address becomes "…", up to the closing quote or the next
// space: "api?token=abc&x=1 failed" turns into "api?… failed". A doorgeven value is hidden even
// outside an address.
TEST(QtMessages, AddressesKeepWhereTheyPointButNotWhatTheyCarry) {
  struct Case {
    std::string line;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"Unable to detect a web browser to launch 'https://web.kestrove.nl/#doorgeven=q8Zr-Lm_0aB'",
       "Unable to detect a web browser to launch 'https://web.kestrove.nl/#…'"},
      {"kestrove://uitnodiging#tok3n and https://kestrove.nl/uitnodiging#tok3n",
       "kestrove://uitnodiging#… and https://kestrove.nl/uitnodiging#…"},
      {"GET http://127.0.0.1:8080/api?token=abc&x=1 failed", "GET http://127.0.0.1:8080/api?… failed"},
      {"kestrove:uitnodiging#tok3n", "kestrove:uitnodiging#…"},
      {"the value doorgeven=q8Zr-Lm_0aB alone", "the value doorgeven=… alone"},
      // Lines without a secret pass as they are.
      {"QObject::connect: No such signal QProcess::gone(int)", "QObject::connect: No such signal QProcess::gone(int)"},
      {"file:///home/ada/Kestrove is not a folder", "file:///home/ada/Kestrove is not a folder"},
      {"QSocketNotifier: Invalid socket 12 and type 'Read', disabling...",
       "QSocketNotifier: Invalid socket 12 and type 'Read', disabling..."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_secrets(c.line), c.logged) << c.line;
}

// Takes the whole route: qWarning, the installed handler, the cleaning and the log's sink.
TEST(QtMessages, QtsWarningsGoToTheLogWithoutTheSecret) {
  std::mutex mutex;
  std::vector<std::string> lines;
  platform::log::set_sink([&](platform::log::Level, std::string_view category, std::string_view line) {
    // The sink may be called from whichever thread logs, so the list is guarded.
    std::scoped_lock lock(mutex);
    // Joining category and text lets one comparison check both, hence the leading "qt" in the
    // expected line.
    lines.push_back(std::string(category) + " " + std::string(line));
  });
  install_qt_message_handler();
  // QUrl's toString keeps the fragment, so the secret really is in the warning handed to Qt.
  const QUrl secret(QStringLiteral("https://web.kestrove.nl/#doorgeven=q8Zr-Lm_0aB"));
  qWarning("Unable to detect a web browser to launch '%s'", qPrintable(secret.toString()));
  // Both are undone before the assertion, which may return early. The sink refers to the local
  // mutex and list, and a later message would otherwise write to them after they are gone.
  qInstallMessageHandler(nullptr);
  platform::log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.front(), "qt Unable to detect a web browser to launch 'https://web.kestrove.nl/#…'");
}

}  // namespace
}  // namespace kestrove::app::ui
