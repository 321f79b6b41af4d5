// The folder actions in the file managers' menus: each entry runs the extension's action command on the chosen
// items, whatever the program's path holds, and the user's own Thunar actions stay.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrove/test/temp_dir.h"
#include "settings/file_manager_actions.h"

namespace kestrove::app::settings::file_manager_actions {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Runs `argv` in `cwd` and waits; its exit status.
int run(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct FileManagerActions : ::testing::Test {
  test::TempDir dir{"menu"};
  Places places{dir.path() / "data", dir.path() / "config"};
  // A stand-in for the extension's program, at a path a shell or an Exec line could misread; it writes its
  // arguments one per line.
  std::filesystem::path program = dir.path() / "bin's $dir \"x\"" / "kestrove-fileprovider";
  std::filesystem::path seen = dir.path() / "seen";

  void SetUp() override {
    write_text(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" + seen.string() + "'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
};

TEST_F(FileManagerActions, EveryManagersEntryRunsTheActionCommandOnTheChosenItems) {
  ASSERT_TRUE(install(places, program));
  const auto folder = dir.path() / "Kestrove" / "Project";
  std::filesystem::create_directories(folder);
  for (const auto& action : actions()) {
    // Nautilus runs its script in the shown folder with the items' names as arguments.
    const auto script = places.data_home / "nautilus" / "scripts" / ("Kestrove - " + std::string(action.title));
    std::filesystem::remove(seen);
    ASSERT_EQ(run({script.string(), "plan 'a'.txt", "b"}, folder), 0) << script;
    EXPECT_EQ(read_text(seen), "actie\n" + std::string(action.name) + "\nplan 'a'.txt\nb\n");
  }
  // Dolphin's service menu: executable, one action per entry, the program quoted as desktop entries quote.
  const auto menu = places.data_home / "kio" / "servicemenus" / "kestrove.desktop";
  struct stat info {};
  ASSERT_EQ(::stat(menu.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  const auto text = read_text(menu);
  EXPECT_NE(text.find("Actions=delen;lokaal;online;\n"), std::string::npos) << text;
  const std::string exec = "Exec=\"" + (dir.path() / "bin's \\$dir \\\"x\\\"" / "kestrove-fileprovider").string() + "\"";
  for (const auto& action : actions()) {
    EXPECT_NE(text.find("Name=" + std::string(action.title) + "\n"), std::string::npos);
    EXPECT_NE(text.find(exec + " actie " + std::string(action.name) + " %F\n"), std::string::npos) << text;
    const auto nemo = read_text(places.data_home / "nemo" / "actions" / ("kestrove-" + std::string(action.name) + ".nemo_action"));
    EXPECT_NE(nemo.find(exec + " actie " + std::string(action.name) + " %F\n"), std::string::npos) << nemo;
  }
}

TEST_F(FileManagerActions, ThunarKeepsTheUsersOwnActionsAndHoldsOursOnce) {
  const auto uca = places.config_home / "Thunar" / "uca.xml";
  const std::string users =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n\t<name>Terminal hier</name>\n"
      "\t<unique-id>1234-1</unique-id>\n\t<command>exo-open --launch TerminalEmulator</command>\n</action>\n"
      "</actions>\n";
  write_text(uca, users);
  ASSERT_TRUE(install(places, program));
  const auto once = read_text(uca);
  EXPECT_NE(once.find("<name>Terminal hier</name>"), std::string::npos) << once;
  for (const auto& action : actions()) {
    EXPECT_NE(once.find("<unique-id>kestrove-" + std::string(action.name) + "</unique-id>"), std::string::npos);
  }
  EXPECT_NE(once.find("&quot;"), std::string::npos);  // the program's quotes, escaped for XML
  // A later start (another program place) replaces ours and keeps the user's.
  const auto moved = dir.path() / "elders" / "kestrove-fileprovider";
  ASSERT_TRUE(install(places, moved));
  const auto twice = read_text(uca);
  EXPECT_NE(twice.find("<name>Terminal hier</name>"), std::string::npos);
  EXPECT_EQ(twice.find("bin's"), std::string::npos) << twice;
  EXPECT_EQ(twice.find("<unique-id>kestrove-delen</unique-id>"), twice.rfind("<unique-id>kestrove-delen</unique-id>"));
  EXPECT_EQ(*merged_thunar_actions(twice, moved), twice);
  // Without one, a file of ours alone; a file that is no list of actions stays as it is.
  EXPECT_NE(merged_thunar_actions("", program)->find("<actions>\n<action>"), std::string::npos);
  EXPECT_EQ(merged_thunar_actions("<actions><action>half", program), std::nullopt);
  write_text(uca, "kapot");
  EXPECT_FALSE(install(places, program));
  EXPECT_EQ(read_text(uca), "kapot");
}

}  // namespace
}  // namespace kestrove::app::settings::file_manager_actions
