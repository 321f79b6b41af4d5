// "Altijd lokaal bewaren" on a folder through the real extension processes of two devices: the folder's files
// that A never opened come to A at once, and so do those that arrive in it later from B; with the server then
// frozen (its loopback admin route), every one of them reads on A, while a file outside the folder that A
// never opened does not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mount/process_devices.h"

namespace kestrove::fileprovider::control {
namespace {

using fileprovider::testing::sees;
using platform::fuse::testing::eventually;
using platform::fuse::testing::quoted;
using platform::fuse::testing::sh;
using namespace std::chrono_literals;

// POSTs `body` to `path` of the loopback server at `base` ("http://127.0.0.1:PORT"); the reply's status line,
// or empty when nothing answered.
std::string post(const std::string& base, const std::string& path, const std::string& body) {
  const auto colon = base.rfind(':');
  if (colon == std::string::npos) return {};
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(base.substr(colon + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      const auto got = ::recv(socket, buffer, sizeof buffer, 0);
      if (got > 0) reply.assign(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(socket);
  return reply.substr(0, reply.find("\r\n"));
}

class ProcessKeepLocalTest : public fileprovider::testing::TwoSignedInDevices {
 protected:
  // Whether every file of `names` under the folder `folder` (a path in the root, "/"-separated) has its content
  // on A, as A's core says (the extension marks what its host holds).
  bool on_a(const std::string& folder, const std::vector<std::string>& names) {
    if (!core_) core_ = fileprovider::testing::open_app_core(devices_.first, *a_kek_);
    if (!core_) return false;
    auto root = core_->root_item();
    if (!root || !*root) return false;
    std::string at = (**root).id;
    std::string rest = folder + "/";
    std::vector<kern::records::CoreItem> inside;
    for (std::size_t slash; (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1)) {
      const auto name = rest.substr(0, slash);
      const auto children = core_->children(at);
      if (!children) return false;
      const auto found = std::ranges::find(*children, name, &kern::records::CoreItem::name);
      if (found == children->end()) return false;
      at = found->id;
    }
    const auto children = core_->children(at);
    if (!children) return false;
    return std::ranges::all_of(names, [&](const std::string& name) {
      const auto found = std::ranges::find(*children, name, &kern::records::CoreItem::name);
      return found != children->end() && found->materialized;
    });
  }

  std::shared_ptr<kern::synccore::SyncCore> core_;
};

TEST_F(ProcessKeepLocalTest, AKeptFolderHoldsItsFilesAndThoseThatArriveAndTheyReadWithTheServerFrozen) {
  start_both();
  constexpr int kFiles = 12;
  std::vector<std::string> names;
  for (int i = 1; i <= kFiles; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  // Made on B, so that A only ever lists them.
  ASSERT_EQ(sh("mkdir -p " + quoted(b_.folder() / "Werk/Sub") + " && for i in $(seq " + std::to_string(kFiles) +
               "); do printf \"werk $i\" > " + quoted(b_.folder() / "Werk") + "/f$i.txt; done && printf diep > " +
               quoted(b_.folder() / "Werk/Sub/diep.txt") + " && printf buiten > " + quoted(b_.folder() / "buiten.txt")),
            0);
  ASSERT_TRUE(eventually([&] { return b_.client().wait_for_stabilization(1s).value_or(false); }, 30s));
  ASSERT_TRUE(eventually([&] {
    return sees(on_a_, "Werk/f" + std::to_string(kFiles) + ".txt") && sees(on_a_, "Werk/Sub/diep.txt") &&
           sees(on_a_, "buiten.txt");
  }, 60s));
  EXPECT_FALSE(on_a("Werk", {"f1.txt"})) << "A holds a file it never opened before the folder was kept";

  ASSERT_EQ(sh(std::string(KESTROVE_FILEPROVIDER_PROGRAM) + " actie lokaal " + quoted(a_.folder() / "Werk")), 0);
  EXPECT_TRUE(eventually([&] { return on_a("Werk", names) && on_a("Werk/Sub", {"diep.txt"}); }, 30s))
      << "the kept folder's files did not come to A";

  // Files that arrive in the kept folder later come too, and so does a new version of a kept file.
  ASSERT_EQ(sh("printf later > " + quoted(b_.folder() / "Werk/later.txt") + " && printf 'diep nieuw' > " +
               quoted(b_.folder() / "Werk/Sub/diep.txt")),
            0);
  ASSERT_TRUE(eventually([&] { return b_.client().wait_for_stabilization(1s).value_or(false); }, 30s));
  EXPECT_TRUE(eventually([&] {
    return sees(on_a_, "Werk/later.txt") &&
           sh("test \"$(stat -c %s " + quoted(a_.folder() / "Werk/Sub/diep.txt") + ")\" = 10") == 0;
  }, 60s)) << "B's changes did not reach A";
  EXPECT_TRUE(eventually([&] { return on_a("Werk", {"later.txt"}) && on_a("Werk/Sub", {"diep.txt"}); }, 30s))
      << "a file that arrived in the kept folder did not come to A";

  // The server frozen: what the folder keeps reads; a file A never opened outside it does not.
  const std::string server = kestrove_test_account_server(account_.fixture());
  ASSERT_NE(post(server, "/admin/freeze", R"({"seconds": 600})").find(" 200"), std::string::npos);
  for (int i = 1; i <= kFiles; ++i) {
    EXPECT_EQ(sh("timeout 10 cat " + quoted(a_.folder() / "Werk" / names[i - 1]) + " > /dev/null"), 0) << names[i - 1];
  }
  EXPECT_EQ(on_a_.read("Werk/f7.txt"), std::optional<std::string>("werk 7"));
  EXPECT_EQ(on_a_.read("Werk/later.txt"), std::optional<std::string>("later"));
  EXPECT_EQ(sh("timeout 10 cat " + quoted(a_.folder() / "Werk/Sub/diep.txt") + " > /dev/null"), 0);
  EXPECT_NE(sh("timeout 3 cat " + quoted(a_.folder() / "buiten.txt") + " > /dev/null 2>&1"), 0)
      << "the server was not frozen: a file outside the kept folder came";
}

}  // namespace
}  // namespace kestrove::fileprovider::control
