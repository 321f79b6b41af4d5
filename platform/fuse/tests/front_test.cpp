#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "fuse/device.h"
#include "kestrove/core/utf8.h"

namespace kestrove::platform::fuse::testing {
namespace {

using namespace std::chrono_literals;

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Why this test cannot mount (printed when it skips); none when it can.
std::optional<std::string> mount_refused() {
  static const std::optional<std::string> why = [] {
    test::TempDir scratch("fuse-probe");
    return why_no_mount(scratch.path());
  }();
  return why;
}

bool has(const std::optional<std::vector<std::string>>& names, const std::string& name) {
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

// The front refuses a name (EILSEQ) or an action (EINVAL) that core's reader does not take as UTF-8.
TEST(FuseNamesTest, Utf8IsCheckedStrictly) {
  const std::pair<std::string, bool> cases[] = {
      {"gewoon.txt", true},          {"caf\xc3\xa9", true},       {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},    {"\xff", false},             {"\xc3", false},
      {"\xc0\xaf", false},           {"\xe0\x80\xaf", false},     {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},   {"a\x80z", false},           {"", true},
      // The edges of each range: the first and last scalar of each length, the last before and first after
      // the surrogates, and U+10FFFF.
      {"\xc2\x80", true},            {"\xdf\xbf", true},           {"\xe0\xa0\x80", true},
      {"\xed\x9f\xbf", true},        {"\xee\x80\x80", true},       {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},    {"\xf4\x8f\xbf\xbf", true},
      // Overlong forms of every length.
      {"\xc1\xbf", false},           {"\xe0\x9f\xbf", false},     {"\xf0\x8f\xbf\xbf", false},
      {"\xf0\x80\x80\xaf", false},
      // Surrogates, the last one included.
      {"\xed\xbf\xbf", false},       {"\xed\xb0\x80", false},
      // Past U+10FFFF, and lead bytes that start nothing.
      {"\xf4\xbf\xbf\xbf", false},   {"\xf5\x80\x80\x80", false}, {"\xf8\x88\x80\x80\x80", false},
      {"\xfe", false},
      // Cut off: at the end, and followed by an ASCII byte or another lead.
      {"\xe2\x82", false},           {"\xf0\x9f\x98", false},     {"x\xf0", false},
      {"\xe2\x82z", false},          {"\xf0\x9f\x98z", false},    {"\xc3\xc3\xa9", false},
      // A continuation byte too many.
      {"\xc3\xa9\xa9", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(core::utf8::is_valid(text), ok) << ::testing::PrintToString(text);
}

TEST(FuseNamesTest, ActionNamesAndErrors) {
  EXPECT_EQ(action_identifier("lokaal"), "nl.kestrove.actie.lokaal");
  EXPECT_EQ(action_identifier("nl.kestrove.actie.delen"), "nl.kestrove.actie.delen");
  const std::pair<provider::Error, int> cases[] = {
      {{std::string(provider::kFileDomain), provider::file_code::kNoSuchFile, {}}, ENOENT},
      {{std::string(provider::kFileDomain), provider::file_code::kFileExists, {}}, EEXIST},
      {{std::string(provider::kFileDomain), provider::file_code::kNotEmpty, {}}, ENOTEMPTY},
      {{std::string(provider::kFileDomain), provider::file_code::kUserCancelled, {}}, EINTR},
      {{std::string(provider::kFileDomain), kUnsupported, {}}, ENOTSUP},
      {provider::Error::provider(provider::code::kNoSuchItem), ENOENT},
      {provider::Error::provider(provider::code::kInsufficientQuota), EDQUOT},
      {provider::Error::provider(provider::code::kExcludedFromSync), EPERM},
      {{"elders", 1, {}}, EAGAIN},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(errno_of(error), expected) << error.domain << error.code;
}

// The same script on two devices: through their mounts, or (where FUSE cannot mount) through the hosts.
class FolderScriptTest : public ::testing::TestWithParam<bool> {};

TEST_P(FolderScriptTest, EverydayCommandsArriveOnTheOtherDevice) {
  const bool mounted = GetParam();
  if (mounted && mount_refused()) GTEST_SKIP() << "FUSE does not mount here: " << *mount_refused();
  if (!mounted && !mount_refused()) std::printf("FUSE mounts here; the host's calls run the script as well\n");
  test::TempDir source("fuse-bron");
  const std::string big = random_bytes(64U << 20, 76);
  write_file(source / "Boom/groot.bin", big);
  write_file(source / "Boom/klein.txt", "klein");
  write_file(source / "Boom/Sub/diep.txt", "diep");
  SharedServer server;
  server.set_page_size(500);
  Device a(server, "a", mounted);
  Device b(server, "b", mounted);
  std::unique_ptr<Folder> on_a, on_b;
  if (mounted) {
    on_a = std::make_unique<MountedFolder>(a.root());
    on_b = std::make_unique<MountedFolder>(b.root());
  } else {
    on_a = std::make_unique<HostFolder>(a.host());
    on_b = std::make_unique<HostFolder>(b.host());
  }

  ASSERT_TRUE(on_a->copy_in(source / "Boom", ""));
  ASSERT_TRUE(eventually([&] {
    return has(on_b->list("Boom/Sub"), "diep.txt") && has(on_b->list("Boom"), "klein.txt") &&
           has(on_b->list("Boom"), "groot.bin");
  }));
  EXPECT_EQ(on_b->read("Boom/groot.bin"), big);
  EXPECT_EQ(on_b->read("Boom/klein.txt"), "klein");

  // mkdir, a rename, and a move into a shared folder.
  ASSERT_TRUE(on_a->make_folder("Gedeeld"));
  ASSERT_TRUE(eventually([&] { return server.by_path("Gedeeld").has_value(); }));
  server.set_capabilities(server.by_path("Gedeeld")->item.id, 0, {"nl.kestrove.gedeeld"});
  ASSERT_TRUE(on_a->rename("Boom/klein.txt", "Boom/hernoemd.txt"));
  ASSERT_TRUE(on_a->rename("Boom/Sub", "Gedeeld/Sub"));
  ASSERT_TRUE(eventually([&] { return has(on_b->list("Gedeeld/Sub"), "diep.txt") && has(on_b->list("Boom"), "hernoemd.txt"); }));
  EXPECT_FALSE(has(on_b->list("Boom"), "klein.txt"));
  EXPECT_FALSE(has(on_b->list("Boom"), "Sub"));

  // rm, then the restore action on the item in the trash.
  const auto removed_id = server.by_path("Boom/hernoemd.txt")->item.id;
  ASSERT_TRUE(on_a->remove("Boom/hernoemd.txt"));
  ASSERT_TRUE(eventually([&] { return !has(on_b->list("Boom"), "hernoemd.txt"); }));
  EXPECT_FALSE(server.hidden().contains(removed_id)) << "a removed file went past the trash";
  if (mounted) {
    ASSERT_TRUE(eventually([&] { return has(on_a->list(std::string(kTrashFolder)), "hernoemd.txt"); }, 10s));
    ASSERT_TRUE(on_a->action("terugzetten", std::string(kTrashFolder) + "/hernoemd.txt"));
  } else {
    ASSERT_TRUE(a.host().perform_action_ids(action_identifier("terugzetten"), {removed_id}));
  }
  ASSERT_TRUE(eventually([&] { return has(on_b->list("Boom"), "hernoemd.txt"); }));
  EXPECT_EQ(on_b->read("Boom/hernoemd.txt"), "klein");

  // An editor's save arrives as a content change of the same item; the temporary file does not stay.
  const auto saved_id = server.by_path("Gedeeld/Sub/diep.txt")->item.id;
  ASSERT_TRUE(on_a->save_like_an_editor("Gedeeld/Sub/diep.txt", "dieper"));
  ASSERT_TRUE(eventually([&] { return on_b->read("Gedeeld/Sub/diep.txt") == std::optional<std::string>("dieper"); }));
  ASSERT_TRUE(server.by_path("Gedeeld/Sub/diep.txt"));
  EXPECT_EQ(server.by_path("Gedeeld/Sub/diep.txt")->item.id, saved_id);
  EXPECT_TRUE(eventually([&] { return !server.by_path("Gedeeld/Sub/diep.txt.swp~"); }, 10s));
  EXPECT_TRUE(eventually([&] { return !has(on_b->list("Gedeeld/Sub"), "diep.txt.swp~"); }, 10s));

  // Online only: the content leaves this device, and the next read fetches it again.
  auto local = [&] {
    auto m = a.host().materialized();
    return m && std::find(m->begin(), m->end(), "Boom/groot.bin") != m->end();
  };
  ASSERT_TRUE(local());
  ASSERT_TRUE(on_a->action("online", "Boom/groot.bin"));
  ASSERT_TRUE(eventually([&] { return !local(); }, 10s));
  if (mounted) {
    char value[8] = {};
    const auto n = ::getxattr((a.root() / "Boom/groot.bin").c_str(), "user.kestrove.lokaal", value, sizeof value);
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "0");
  }
  const int fetched = a.extension().fetches;
  EXPECT_EQ(on_a->read("Boom/groot.bin"), big);
  EXPECT_GT(a.extension().fetches, fetched);
  EXPECT_TRUE(local());
}

INSTANTIATE_TEST_SUITE_P(MountOrHost, FolderScriptTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Mounted" : "ScriptedHost"; });

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mount_refused()) GTEST_SKIP() << "FUSE does not mount here: " << *mount_refused();
    server.set_page_size(500);
    a = std::make_unique<Device>(server, "a", true);
  }
  std::filesystem::path at(const std::string& rel) const { return a->root() / rel; }
  std::string server_id(const std::string& path) {
    std::optional<SharedServer::Stored> s;
    EXPECT_TRUE(eventually([&] { return (s = server.by_path(path)).has_value(); }, 10s)) << path;
    return s ? s->item.id : std::string();
  }

  // The names in a folder of the mount (`ls -A`, in its order), the trash folder's too.
  std::optional<std::vector<std::string>> list_names(const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    if (ec) return std::nullopt;
    std::ranges::sort(names);
    std::erase(names, std::string(kTrashFolder));
    return names;
  }

  SharedServer server;
  std::unique_ptr<Device> a;
};

TEST_F(MountTest, NamesThatAreNotUtf8AreRefusedBeforeTheHost) {
  const std::string bad = std::string("slecht-\xff\xfe");
  errno = 0;
  EXPECT_EQ(::open(at(bad).c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EILSEQ);
  errno = 0;
  EXPECT_EQ(::mkdir(at(bad).c_str(), 0755), -1);
  EXPECT_EQ(errno, EILSEQ);
  ASSERT_EQ(sh("echo x > " + quoted(at("goed.txt"))), 0);
  errno = 0;
  EXPECT_EQ(std::rename(at("goed.txt").c_str(), at(bad).c_str()), -1);
  EXPECT_EQ(errno, EILSEQ);
  auto names = a->host().list("");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"goed.txt"});
}

TEST_F(MountTest, CapabilitiesBecomeModesAndRefusals) {
  ASSERT_EQ(sh("mkdir " + quoted(at("Alleen")) + " && echo inhoud > " + quoted(at("Alleen/lezen.txt")) + " && mkdir " +
               quoted(at("Alleen/Vol")) + " && echo x > " + quoted(at("Alleen/Vol/x")) + " && echo geheim > " +
               quoted(at("Alleen/geheim.txt"))),
            0);
  const auto folder = server_id("Alleen");
  const auto file = server_id("Alleen/lezen.txt");
  server_id("Alleen/Vol/x");
  const auto hidden = server_id("Alleen/geheim.txt");
  server.set_capabilities(file, 1, {"nl.kestrove.alleenlezen"});  // reading only
  server.set_capabilities(hidden, 2);                             // writing only
  server.set_capabilities(folder, 1 | 4 | 8);                     // no new entries, no deleting
  ASSERT_TRUE(eventually([&] {
    struct stat st{};
    struct stat hidden_st{};
    return ::stat(at("Alleen/lezen.txt").c_str(), &st) == 0 && (st.st_mode & 0222) == 0 &&
           ::stat(at("Alleen/geheim.txt").c_str(), &hidden_st) == 0 && (hidden_st.st_mode & 0444) == 0;
  }, 10s));
  struct Case {
    const char* what;
    std::function<int()> act;
    int expected;
  };
  const Case cases[] = {
      {"write a read-only file", [&] { return ::open(at("Alleen/lezen.txt").c_str(), O_WRONLY); }, EACCES},
      {"read a file that may not be read", [&] { return ::open(at("Alleen/geheim.txt").c_str(), O_RDONLY); }, EACCES},
      {"truncate it", [&] { return ::truncate(at("Alleen/lezen.txt").c_str(), 0); }, EACCES},
      {"rename it", [&] { return std::rename(at("Alleen/lezen.txt").c_str(), at("Alleen/ander.txt").c_str()); }, EPERM},
      {"move it", [&] { return std::rename(at("Alleen/lezen.txt").c_str(), at("lezen.txt").c_str()); }, EPERM},
      {"delete it", [&] { return ::unlink(at("Alleen/lezen.txt").c_str()); }, EPERM},
      {"create in a read-only folder", [&] { return ::open(at("Alleen/nieuw").c_str(), O_CREAT | O_WRONLY, 0644); }, EACCES},
      {"mkdir in it", [&] { return ::mkdir(at("Alleen/Nieuw").c_str(), 0755); }, EACCES},
      {"remove a folder with content", [&] { return ::rmdir(at("Alleen/Vol").c_str()); }, ENOTEMPTY},
      {"set a read-only attribute", [&] { return ::setxattr(at("Alleen/lezen.txt").c_str(), "user.kestrove.id", "x", 1, 0); }, EPERM},
      {"an unknown action", [&] { return ::setxattr(at("Alleen/Vol/x").c_str(), "user.kestrove.actie", "dansen", 6, 0); }, ENOTSUP},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.act(), -1) << c.what;
    EXPECT_EQ(errno, c.expected) << c.what;
  }
  // The extension hears of the refused changes (so the app can say why), once for the folder, not per attempt.
  EXPECT_EQ(a->extension().refusals().size(), 1u);
  std::ifstream in(at("Alleen/lezen.txt"));
  std::string line;
  EXPECT_TRUE(std::getline(in, line) && line == "inhoud");
  char value[64] = {};
  const auto n = ::getxattr(at("Alleen/lezen.txt").c_str(), "user.kestrove.versieringen", value, sizeof value);
  EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "nl.kestrove.alleenlezen");
}

TEST_F(MountTest, ARemoteChangeIsNotHiddenByTheKernelsCache) {
  ASSERT_EQ(sh("printf aaaa > " + quoted(at("notitie.txt"))), 0);
  const auto id = server_id("notitie.txt");
  ASSERT_TRUE(eventually([&] { auto p = a->host().pending(); return p && p->empty(); }, 10s));
  ASSERT_EQ(read_all(at("notitie.txt")), "aaaa");
  // Another device changes it, keeping its size: only a dropped cache shows the new bytes.
  server.server_change(id, "bbbb");
  EXPECT_TRUE(eventually([&] { return read_all(at("notitie.txt")) == std::optional<std::string>("bbbb"); }, 10s));
  server.server_add(std::string(provider::kRootContainer), "van-elders.txt", ItemKind::File, "elders");
  EXPECT_TRUE(eventually([&] { return read_all(at("van-elders.txt")) == std::optional<std::string>("elders"); }, 10s));
}

// The front answers a look at a file it wrote itself (the kernel asks again after every close) without the
// host, and keeps that only until something changes the file: what a program sees through a file it holds
// open follows the rights taken away elsewhere, a file replaced here by a save shows the new content's size and
// time, one cut short and one given a time here show those, and a folder whose rights went takes no new files.
TEST_F(MountTest, WhatTheFrontKeepsOfAFileItWroteGoesWithEachLaterChange) {
  const auto size_of = [&](const std::string& name) -> std::optional<off_t> {
    struct stat st{};
    if (::stat(at(name).c_str(), &st) != 0) return std::nullopt;
    return st.st_size;
  };
  ASSERT_EQ(sh("mkdir " + quoted(at("Map"))), 0);
  write_file(at("Map/open.txt"), "tien bytes");
  write_file(at("Map/bewaard.txt"), "de oude inhoud");
  write_file(at("Map/kort.txt"), "nog niet kort");
  write_file(at("Map/tijd.txt"), "tijd");
  const auto folder = server_id("Map");
  const auto id = server_id("Map/open.txt");
  const int fd = ::open(at("Map/open.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_NE(st.st_mode & 0200, 0u);

  server.set_capabilities(id, 1);  // reading only
  EXPECT_TRUE(eventually([&] {
    struct stat now{};
    return ::fstat(fd, &now) == 0 && (now.st_mode & 0222) == 0 && now.st_size == 10;
  }, 10s));
  ::close(fd);

  ASSERT_TRUE(MountedFolder(a->root()).save_like_an_editor("Map/bewaard.txt", "nieuw"));
  EXPECT_EQ(size_of("Map/bewaard.txt"), std::optional<off_t>(5));
  ASSERT_EQ(::truncate(at("Map/kort.txt").c_str(), 3), 0);
  EXPECT_EQ(size_of("Map/kort.txt"), std::optional<off_t>(3));
  ASSERT_EQ(sh("touch -m -d @1300000000 " + quoted(at("Map/tijd.txt"))), 0);
  ASSERT_EQ(::stat(at("Map/tijd.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'300'000'000);
  EXPECT_EQ(read_all(at("Map/bewaard.txt")), "nieuw");
  EXPECT_EQ(read_all(at("Map/kort.txt")), "nog");

  server.set_capabilities(folder, 1 | 4 | 8);  // no new entries
  EXPECT_TRUE(eventually([&] {
    const int made = ::open(at("Map/nieuw.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (made >= 0) {
      ::close(made);
      (void)::unlink(at("Map/nieuw.txt").c_str());
      return false;
    }
    return errno == EACCES;
  }, 10s));
}

// The kernel keeps names and attributes for a long while (a minute), so `stat`, `find` and `git status` do not
// ask the host per entry. Whatever the host takes in from elsewhere drops what the kernel kept of that entry:
// `stat` shows it within a step or two, not when the kernel's time runs out.
TEST_F(MountTest, WhatStatShowsFollowsEachChangeFromElsewhereAtOnce) {
  const auto folder = server.server_add(std::string(provider::kRootContainer), "Elders", ItemKind::Folder);
  const auto grows = server.server_add(folder, "groeit.txt", ItemKind::File, "aaaa");
  const auto gone = server.server_add(folder, "weg.txt", ItemKind::File, "x");
  const auto moved = server.server_add(folder, "oud.txt", ItemKind::File, "y");
  const auto dated = server.server_add(folder, "datum.txt", ItemKind::File, "z");
  const auto kept = server.server_add(folder, "hier.txt", ItemKind::File, "hier");
  const auto stat_of = [&](const std::string& name) -> std::optional<struct stat> {
    struct stat st{};
    if (::stat(at("Elders/" + name).c_str(), &st) != 0) return std::nullopt;
    return st;
  };
  const auto mtime_ns = [&](const std::string& name) -> std::optional<std::int64_t> {
    auto st = stat_of(name);
    if (!st) return std::nullopt;
    return std::int64_t{st->st_mtim.tv_sec} * 1'000'000'000 + st->st_mtim.tv_nsec;
  };
  ASSERT_TRUE(eventually([&] { return stat_of("hier.txt").has_value(); }, 10s));
  // Each looked at first, so that the kernel holds its entry and attributes.
  for (const char* name : {"groeit.txt", "weg.txt", "oud.txt", "datum.txt", "hier.txt"}) ASSERT_TRUE(stat_of(name)) << name;
  ASSERT_EQ(read_all(at("Elders/hier.txt")), "hier");  // fetched: here with the content file's time
  std::optional<std::int64_t> fetched_time;
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'500'000'000));
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool()> shows;
  };
  const Case cases[] = {
      {"longer content there", [&] { server.server_change(grows, "aaaaaaaaaa"); },
       [&] { auto st = stat_of("groeit.txt"); return st && st->st_size == 10; }},
      {"removed there", [&] { server.server_delete(gone); }, [&] { return !stat_of("weg.txt"); }},
      {"renamed there", [&] { server.server_rename(moved, folder, "nieuw.txt"); },
       [&] { return !stat_of("oud.txt") && stat_of("nieuw.txt"); }},
      {"a date set there", [&] { server.server_date(dated, when); },
       [&] { return mtime_ns("datum.txt") == std::chrono::nanoseconds(when.time_since_epoch()).count(); }},
      {"writing taken away there", [&] { server.set_capabilities(dated, 1); },
       [&] { auto st = stat_of("datum.txt"); return st && (st->st_mode & 0222) == 0; }},
      {"evicted here", [&] {
         fetched_time = mtime_ns("hier.txt");
         ASSERT_FALSE(a->host().evict(kept).has_value());
       }, [&] { return mtime_ns("hier.txt") != fetched_time; }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(eventually(c.shows, 5s)) << c.what;
  }
  EXPECT_EQ(read_all(at("Elders/groeit.txt")), "aaaaaaaaaa");
}

// A listing hands the kernel every entry's attributes with it (readdirplus), and `ls -l` shows those without
// asking per name: each entry's own size, time and rights, as the item says them. An entry the kernel took from
// a listing is dropped like any other when the host takes in a change from elsewhere: `stat` shows it at once.
TEST_F(MountTest, AListingShowsEachEntrysOwnAttributesAndARemoteChangeAtOnce) {
  using Moment = std::chrono::system_clock::time_point;
  const auto root = std::string(provider::kRootContainer);
  const auto folder = server.server_add(root, "Lijst", ItemKind::Folder);
  const auto dated = server.server_add(folder, "a-datum.txt", ItemKind::File, "twaalf bytes");
  server.server_date(dated, Moment(1'500'000'000'250ms));
  const auto locked = server.server_add(folder, "b-lezen.txt", ItemKind::File, "vijf.");
  server.server_date(locked, Moment(1'450'000'000'000ms));
  server.set_capabilities(locked, 1);  // reading only
  const auto sub = server.server_add(folder, "c-map", ItemKind::Folder);
  server.server_date(sub, Moment(1'400'000'000'000ms));
  ASSERT_TRUE(eventually([&] {
    auto names = list_names(at("Lijst"));
    return names && names->size() == 3;
  }, 10s));
  ASSERT_EQ(sh("printf hier > " + quoted(at("Lijst/d-hier.txt")) + " && touch -m -d @1300000000 " +
               quoted(at("Lijst/d-hier.txt"))),
            0);
  struct Shown {
    mode_t mode;
    off_t size;
    std::int64_t mtime_ms;
  };
  const auto listed = [&] {
    std::map<std::string, Shown> out;
    DIR* d = ::opendir(at("Lijst").c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out[e->d_name] = {st.st_mode, st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000};
    }
    ::closedir(d);
    return out;
  };
  const auto shown = listed();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown.at("a-datum.txt").mode, S_IFREG | 0644);
  EXPECT_EQ(shown.at("a-datum.txt").size, 12);
  EXPECT_EQ(shown.at("a-datum.txt").mtime_ms, 1'500'000'000'250);
  EXPECT_EQ(shown.at("b-lezen.txt").mode, S_IFREG | 0444);
  EXPECT_EQ(shown.at("b-lezen.txt").size, 5);
  EXPECT_EQ(shown.at("b-lezen.txt").mtime_ms, 1'450'000'000'000);
  EXPECT_EQ(shown.at("c-map").mode, S_IFDIR | 0755);
  EXPECT_EQ(shown.at("c-map").mtime_ms, 1'400'000'000'000);
  EXPECT_EQ(shown.at("d-hier.txt").mode, S_IFREG | 0644);
  EXPECT_EQ(shown.at("d-hier.txt").size, 4);
  EXPECT_EQ(shown.at("d-hier.txt").mtime_ms, 1'300'000'000'000);

  // Changed on another device after the listing: the kernel's entry from the listing goes.
  server.server_change(dated, "nu een stuk langer");
  server.server_date(dated, Moment(1'600'000'000'000ms));
  EXPECT_TRUE(eventually([&] {
    struct stat st{};
    return ::stat(at("Lijst/a-datum.txt").c_str(), &st) == 0 && st.st_size == 18 &&
           st.st_mtim.tv_sec == 1'600'000'000;
  }, 5s));
}

// The front takes over clearing set-id bits and file capabilities on write from the kernel (so a write does
// not ask for them each time); that holds because no file here can carry either.
// What `stat` says of a file: the time its item says the content last changed, for what came from elsewhere
// and after it was fetched or changed there; a time set here (`touch -d`, `cp -p`) is kept and handed over.
TEST_F(MountTest, FilesShowTheirItemsTimesAndKeepTheTimesSetHere) {
  using Moment = std::chrono::system_clock::time_point;
  const auto moment = [](std::int64_t ms) { return Moment(std::chrono::milliseconds(ms)); };
  const auto mtime_ms = [&](const std::string& rel) -> std::optional<std::int64_t> {
    struct stat st{};
    if (::stat(at(rel).c_str(), &st) != 0) return std::nullopt;
    return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  };
  const auto root = std::string(provider::kRootContainer);
  const auto photo = server.server_add(root, "foto.jpg", ItemKind::File, "pixels");
  server.server_date(photo, moment(1'500'000'000'250));
  const auto trip = server.server_add(root, "Reis", ItemKind::Folder);
  server.server_date(trip, moment(1'400'000'000'000));
  EXPECT_TRUE(eventually([&] { return mtime_ms("foto.jpg") == 1'500'000'000'250; }, 10s)) << mtime_ms("foto.jpg").value_or(-1);
  EXPECT_EQ(mtime_ms("Reis"), 1'400'000'000'000);
  ASSERT_EQ(read_all(at("foto.jpg")), "pixels");  // fetched now
  EXPECT_EQ(mtime_ms("foto.jpg"), 1'500'000'000'250);
  struct stat st{};
  ASSERT_EQ(::stat(at("foto.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_ctim.tv_sec, st.st_mtim.tv_sec);

  // Changed on another device while the file is known here.
  server.server_change(photo, "andere pixels");
  server.server_date(photo, moment(1'600'000'000'500));
  EXPECT_TRUE(eventually([&] { return mtime_ms("foto.jpg") == 1'600'000'000'500; }, 10s)) << mtime_ms("foto.jpg").value_or(-1);
  EXPECT_EQ(read_all(at("foto.jpg")), "andere pixels");
  EXPECT_EQ(mtime_ms("foto.jpg"), 1'600'000'000'500);

  // Times set here.
  ASSERT_EQ(sh("touch -m -d @1300000000 " + quoted(at("foto.jpg"))), 0);
  EXPECT_EQ(mtime_ms("foto.jpg"), 1'300'000'000'000);
  EXPECT_TRUE(eventually([&] { return server.items().at(photo).item.content_modification_date == moment(1'300'000'000'000); }, 10s));
  const auto source = a->scratch() / "bron.txt";
  write_file(source, "gekopieerd met tijd");
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 1'200'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  ASSERT_EQ(sh("cp -p " + quoted(source) + " " + quoted(at("kopie.txt"))), 0);
  EXPECT_EQ(mtime_ms("kopie.txt"), 1'200'000'000'000);
  const auto copy = server_id("kopie.txt");
  EXPECT_TRUE(eventually([&] { return server.items().at(copy).item.content_modification_date == moment(1'200'000'000'000); }, 10s));
  EXPECT_TRUE(eventually([&] { auto p = a->host().pending(); return p && p->empty(); }, 10s));
  EXPECT_EQ(mtime_ms("kopie.txt"), 1'200'000'000'000);
  EXPECT_EQ(read_all(at("kopie.txt")), "gekopieerd met tijd");
}

// New files' empty content files are made ahead of time; a file created (and closed without a write) well
// after its content file was made still shows, and hands over, the time of its creation. The sizes of the
// written files stay their own, too.
TEST_F(MountTest, ANewFileShowsAndHandsOverTheTimeItWasMade) {
  const auto ms_of = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000; };
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  write_file(at("eerste.txt"), "de eerste");  // the first new file: from here on content files are made ahead
  std::this_thread::sleep_for(1500ms);
  const std::int64_t before = now_ms() - 100;  // the kernel's clock is coarse (a few ms)
  const int fd = ::open(at("leeg.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::close(fd), 0);
  write_file(at("tweede.txt"), "de tweede");
  for (const char* name : {"leeg.txt", "tweede.txt"}) {
    struct stat st{};
    ASSERT_EQ(::stat(at(name).c_str(), &st), 0);
    EXPECT_GE(ms_of(st.st_mtim), before) << name;
    const auto id = server_id(name);
    EXPECT_TRUE(eventually([&] {
      const auto date = server.items().at(id).item.content_modification_date;
      return date && std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count() >= before;
    }, 10s)) << name;
  }
  EXPECT_EQ(read_all(at("leeg.txt")), "");
  EXPECT_EQ(read_all(at("tweede.txt")), "de tweede");
}

// The kernel sends a file's time back by itself after a rename; that changes nothing, and a time a program sets
// on the renamed file afterwards (`touch -d`, `touch -m -d`) still reaches the server.
TEST_F(MountTest, ARenamedFileKeepsItsTimeAndTakesATimeSetAfterwards) {
  using Moment = std::chrono::system_clock::time_point;
  const auto moment = [](std::int64_t s) { return Moment(std::chrono::seconds(s)); };
  const auto idle = [&] { return eventually([&] { auto p = a->host().pending(); return p && p->empty(); }, 10s); };
  write_file(at("eerst.txt"), "geschreven");
  const auto id = server_id("eerst.txt");
  ASSERT_TRUE(idle());
  const auto written = server.items().at(id).item.content_modification_date;
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(sh("mv " + quoted(at("eerst.txt")) + " " + quoted(at("daarna.txt"))), 0);
  EXPECT_TRUE(eventually([&] { return server.items().at(id).item.name == "daarna.txt"; }, 10s));
  ASSERT_TRUE(idle());
  EXPECT_EQ(server.items().at(id).item.content_modification_date, written);

  ASSERT_EQ(sh("touch -d @1250000000 " + quoted(at("daarna.txt"))), 0);
  EXPECT_TRUE(eventually([&] { return server.items().at(id).item.content_modification_date == moment(1'250'000'000); }, 10s));
  ASSERT_EQ(sh("mv " + quoted(at("daarna.txt")) + " " + quoted(at("weer.txt"))), 0);
  ASSERT_EQ(sh("touch -m -d @1260000000 " + quoted(at("weer.txt"))), 0);
  EXPECT_TRUE(eventually([&] { return server.items().at(id).item.content_modification_date == moment(1'260'000'000); }, 10s));
  ASSERT_TRUE(idle());
  EXPECT_EQ(server.items().at(id).item.name, "weer.txt");
  struct stat st{};
  ASSERT_EQ(::stat(at("weer.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'260'000'000);
  EXPECT_EQ(read_all(at("weer.txt")), "geschreven");
}

TEST_F(MountTest, NoFileCarriesSetIdBitsOrFileCapabilities) {
  ASSERT_EQ(sh("echo x > " + quoted(at("prog")) + " && chmod 6755 " + quoted(at("prog"))), 0);
  struct stat st{};
  ASSERT_EQ(::stat(at("prog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0U);
  const char cap[20] = {1, 0, 0, 2};
  EXPECT_EQ(::setxattr(at("prog").c_str(), "security.capability", cap, sizeof cap, 0), -1);
  EXPECT_EQ(::getxattr(at("prog").c_str(), "security.capability", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);
  // Writing after all that keeps the content and still shows no such bit.
  ASSERT_EQ(sh("echo meer >> " + quoted(at("prog"))), 0);
  ASSERT_EQ(::stat(at("prog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0U);
  EXPECT_EQ(st.st_size, 7);
}

TEST_F(MountTest, ListingAFolderAsksTheExtensionToListItAtMostEveryTwoSeconds) {
  ASSERT_EQ(sh("mkdir " + quoted(at("Map"))), 0);
  const auto id = server_id("Map");
  ASSERT_TRUE(eventually([&] { auto n = a->host().lookup(provider::kRootNode, "Map"); return n && *n && (*n)->id; }, 10s));
  auto asked = [&] {
    auto all = a->extension().listed();
    return std::count(all.begin(), all.end(), id);
  };
  ASSERT_EQ(sh("ls " + quoted(at("Map")) + " > /dev/null"), 0);
  ASSERT_TRUE(eventually([&] { return asked() == 1; }, 5s));
  // More listings within two seconds ask nothing more.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(sh("ls " + quoted(at("Map")) + " > /dev/null"), 0);
  EXPECT_EQ(asked(), 1);
}

TEST_F(MountTest, AnOpenFileIsNotEvictedAndAnInterruptCancelsAFetch) {
  ASSERT_EQ(sh("printf open > " + quoted(at("open.txt"))), 0);
  const auto id = server_id("open.txt");
  ASSERT_TRUE(eventually([&] { auto p = a->host().pending(); return p && p->empty(); }, 10s));
  const int fd = ::open(at("open.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(a->host().evict(id).has_value());  // refused while open
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return !a->host().evict(id).has_value(); }, 5s));

  // Not here now: an open fetches; a killed reader cancels the fetch it waits for.
  a->extension().hold_fetch = true;
  const pid_t reader = ::fork();
  if (reader == 0) {
    const int f = ::open(at("open.txt").c_str(), O_RDONLY);
    ::_exit(f >= 0 ? 0 : 1);
  }
  ASSERT_TRUE(eventually([&] { return a->extension().fetches.load() > 0; }, 10s));
  ::kill(reader, SIGKILL);
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_TRUE(eventually([&] { return a->extension().fetch_cancelled.load(); }, 10s));
  a->extension().hold_fetch = false;
  EXPECT_EQ(read_all(at("open.txt")), "open");
}

TEST_F(MountTest, TheTrashFolderRestoresByMoveAndForgetsByRemove) {
  ASSERT_EQ(sh("mkdir " + quoted(at("Map")) + " && printf een > " + quoted(at("Map/een.txt")) + " && printf twee > " +
               quoted(at("twee.txt"))),
            0);
  server_id("Map/een.txt");
  const auto twee = server_id("twee.txt");
  // The content follows the creation as a change of its own; an item with a change still to send is
  // deleted rather than trashed.
  ASSERT_TRUE(eventually([&] { auto p = a->host().pending(); return p && p->empty(); }, 10s));
  ASSERT_EQ(sh("rm -r " + quoted(at("Map")) + " " + quoted(at("twee.txt"))), 0);
  const auto trash = at(std::string(kTrashFolder));
  ASSERT_TRUE(eventually([&] { return sh("test -f " + quoted(trash / "Map/een.txt") + " && test -f " + quoted(trash / "twee.txt")) == 0; }, 10s));
  // Moving out of the trash restores, into the folder and name given.
  ASSERT_EQ(sh("mv " + quoted(trash / "Map") + " " + quoted(at("Terug"))), 0);
  EXPECT_TRUE(eventually([&] { return read_all(at("Terug/een.txt")) == std::optional<std::string>("een"); }, 10s));
  // Removing from the trash leaves it on the server, hidden.
  ASSERT_EQ(sh("rm " + quoted(trash / "twee.txt")), 0);
  EXPECT_TRUE(server.hidden().contains(twee));
  EXPECT_NE(sh("test -e " + quoted(trash / "twee.txt")), 0);
}

// `rm -rf` removes a tree entry by entry, each folder after what was in it: the extension is asked once, to
// move the top folder into the trash, the first `rm` succeeds, the trash lists the folder alone, and moving it
// out brings every file back. 10,000 files in 100 folders, made on the server.
TEST_F(MountTest, RmOfATreeIsOneRemovalOfItsFolderAndComesBackWhole) {
  const std::string root(provider::kRootContainer);
  const auto tree = server.server_add(root, "Boom", ItemKind::Folder);
  for (int d = 0; d < 100; ++d) {
    const auto folder = server.server_add(tree, "map-" + std::to_string(d), ItemKind::Folder);
    for (int f = 0; f < 100; ++f) server.server_add(folder, "f" + std::to_string(f) + ".txt", ItemKind::File, "x");
  }
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  ASSERT_TRUE(eventually([&] { return sh("test -e " + quoted(at("Boom/map-99/f99.txt"))) == 0; }, 60s));
  const int moves = server.trash_moves();
  std::printf("listed after %.1f s\n", seconds());
  std::fflush(stdout);
  ASSERT_EQ(sh("rm -rf " + quoted(at("Boom"))), 0) << "the first rm -rf failed";
  std::printf("removed after %.1f s\n", seconds());
  std::fflush(stdout);
  EXPECT_NE(sh("test -e " + quoted(at("Boom"))), 0);
  const auto trash = at(std::string(kTrashFolder));
  ASSERT_TRUE(eventually([&] { return has(list_names(trash), "Boom"); }, 20s));
  EXPECT_EQ(list_names(trash), std::optional<std::vector<std::string>>(std::vector<std::string>{"Boom"}));
  EXPECT_EQ(server.trash_moves() - moves, 1) << "the tree went into the trash piece by piece";

  ASSERT_EQ(sh("mv " + quoted(trash / "Boom") + " " + quoted(at("Boom"))), 0);
  std::set<std::string> back{tree};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, stored] : server.items()) {
      if (back.contains(stored.item.parent) && back.insert(id).second) grew = true;
    }
  }
  EXPECT_EQ(back.size(), 10'101U) << "the folder came back without all it held";
  for (const std::string file : {"Boom/map-0/f0.txt", "Boom/map-57/f3.txt", "Boom/map-99/f99.txt"}) {
    EXPECT_TRUE(eventually([&] { return sh("test -e " + quoted(at(file))) == 0; }, 60s)) << file;
  }
}

// A program that removes a folder's entries and stops: they are gone for it at once, and each goes into the
// trash on its own after the hold, the folder staying. A new file under a removed name is a new file.
TEST_F(MountTest, RemovalsWithoutTheirFolderAreCarriedOutEachOnItsOwn) {
  ASSERT_EQ(sh("mkdir " + quoted(at("Map")) + " && printf een > " + quoted(at("Map/een.txt")) + " && printf twee > " +
               quoted(at("Map/twee.txt")) + " && printf drie > " + quoted(at("Map/drie.txt"))),
            0);
  const auto een = server_id("Map/een.txt");
  server_id("Map/twee.txt");
  server_id("Map/drie.txt");
  ASSERT_TRUE(eventually([&] { auto p = a->host().pending(); return p && p->empty(); }, 10s));
  const int moves = server.trash_moves();
  ASSERT_EQ(sh("rm " + quoted(at("Map/een.txt")) + " " + quoted(at("Map/twee.txt"))), 0);
  EXPECT_EQ(list_names(at("Map")), std::optional<std::vector<std::string>>(std::vector<std::string>{"drie.txt"}));
  EXPECT_NE(sh("test -e " + quoted(at("Map/een.txt"))), 0);
  EXPECT_EQ(sh("rm " + quoted(at("Map/een.txt")) + " 2>/dev/null"), 1) << "removed twice";
  const auto trash = at(std::string(kTrashFolder));
  ASSERT_TRUE(eventually([&] { return has(list_names(trash), "een.txt") && has(list_names(trash), "twee.txt"); }, 10s));
  EXPECT_EQ(server.trash_moves() - moves, 2);
  EXPECT_TRUE(server.by_path("Map/drie.txt").has_value());

  // Removed and written again at once: the old one is in the trash, the new one is a file of its own.
  ASSERT_EQ(sh("rm " + quoted(at("Map/drie.txt")) + " && printf nieuw > " + quoted(at("Map/drie.txt"))), 0);
  ASSERT_TRUE(eventually([&] {
    auto s = server.by_path("Map/drie.txt");
    return s && s->content == "nieuw" && has(list_names(trash), "drie.txt");
  }, 10s));
  EXPECT_FALSE(server.by_path("Map/een.txt").has_value());
  EXPECT_NE(een, server.by_path("Map/drie.txt")->item.id);
}

// A writer whose file is handed over while it is still open (each close of a duplicate descriptor flushes, as
// dd does when it moves its output to stdout) keeps writing: every write after a hand-over goes to a new copy,
// and the kernel sends the pieces of one large write on several threads at once. None may fail or be lost.
TEST_F(MountTest, WritesAfterAHandOverOfAnOpenFileAllArrive) {
  constexpr std::size_t kPiece = 4U << 20;
  constexpr int kRounds = 6;
  for (int file = 0; file < 4; ++file) {
    const auto name = "overgedragen-" + std::to_string(file) + ".bin";
    const std::string bytes = random_bytes(kPiece * kRounds, 50 + static_cast<std::uint32_t>(file));
    int fd = ::open(at(name).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << name;
    // Closed however the test ends: an open file keeps the mount from going at the end.
    struct Closer {
      int& fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    for (int round = 0; round < kRounds; ++round) {
      const int dup = ::dup(fd);
      ASSERT_GE(dup, 0);
      ASSERT_EQ(::close(dup), 0) << name << " round " << round;  // a flush: what is there so far is handed over
      const auto offset = static_cast<off_t>(kPiece) * round;
      errno = 0;
      ASSERT_EQ(::pwrite(fd, bytes.data() + offset, kPiece, offset), static_cast<ssize_t>(kPiece))
          << name << " round " << round << ": " << std::strerror(errno);
      ASSERT_EQ(::fdatasync(fd), 0) << name << " round " << round << ": " << std::strerror(errno);
    }
    ASSERT_EQ(::close(std::exchange(fd, -1)), 0) << name;
    EXPECT_EQ(read_all(at(name)), std::optional<std::string>(bytes)) << name;
    EXPECT_TRUE(eventually([&] {
      auto stored = server.by_path(name);
      return stored && stored->content == bytes;
    }, 30s)) << name;
  }
}

// A file made right after another went (replaced by an editor's save, removed, trashed elsewhere) while the
// kernel still holds the one that went (here: a program keeps it open) is a file of its own: its size and bytes
// are what was written to it, not the size of the one that went with zeros after the new bytes.
TEST_F(MountTest, AFileMadeAfterAnotherWentIsNotTakenForIt) {
  struct Case {
    const char* what;
    // Makes a file of 12 bytes, opens it for reading and makes it go; the open descriptor.
    std::function<int(const std::string& name)> goes;
  };
  const auto held = [&](const std::string& name) {
    write_file(at(name), "nieuwe brief");
    return ::open(at(name).c_str(), O_RDONLY);
  };
  // A case that could not make its file go closes the descriptor it holds: one left open on the mount would make
  // this process's exit wait on its own (stopped) host.
  const auto given_up = [](int fd) {
    ::close(fd);
    return -1;
  };
  const Case cases[] = {
      {"an editor's save over an older file",
       [&](const std::string& name) {
         write_file(at(name + ".oud"), "oud");
         const int fd = held(name);
         if (fd >= 0 && std::rename(at(name).c_str(), at(name + ".oud").c_str()) != 0) return given_up(fd);
         return fd;
       }},
      {"rm of an open file",
       [&](const std::string& name) {
         const int fd = held(name);
         if (fd >= 0 && ::unlink(at(name).c_str()) != 0) return given_up(fd);
         return fd;
       }},
      {"trashed on another device",
       [&](const std::string& name) {
         const int fd = held(name);
         const auto id = server_id(name);
         server.trash(id);
         if (!eventually([&] { 
           auto names = a->host().list("");
           return names && std::find(names->begin(), names->end(), name) == names->end();
         }, 10s)) return given_up(fd);
         return fd;
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    const auto name = "weg-" + std::to_string(round);
    const auto made = "rommel-" + std::to_string(round++);
    const int fd = c.goes(name);
    ASSERT_GE(fd, 0) << c.what;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    ASSERT_EQ(sh("printf rommel > " + quoted(at(made))), 0) << c.what;
    struct stat st{};
    ASSERT_EQ(::stat(at(made).c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_size, 6) << c.what;
    EXPECT_EQ(read_all(at(made)), std::optional<std::string>("rommel")) << c.what;
    // The one still open reads as it was.
    char bytes[32] = {};
    errno = 0;
    const ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(0, got))), "nieuwe brief")
        << c.what << ": " << std::strerror(errno);
  }
}

// A file whose content is replaced (on another device, longer or shorter; by an editor's save here) reads
// whole at once after the change for a new open, at its new size, while a program that kept it open reads the
// old content whole at the old size, as over a rename on a disk (the kernel keeps its own size of a file it
// holds: the same inode would read cut off or padded with zeros).
TEST_F(MountTest, AFileReplacedWhileOpenReadsWholeOnBothSides) {
  MountedFolder folder(a->root());
  struct Case {
    const char* what;
    std::string then;
    bool elsewhere;
  };
  const Case cases[] = {
      {"changed elsewhere, longer", "veel langer dan eerst", true},
      {"changed elsewhere, shorter", "ko", true},
      {"an editor's save here, longer", "een langere versie", false},
      {"an editor's save here, shorter", "k", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    const auto name = "open-" + std::to_string(round++) + ".txt";
    ASSERT_EQ(sh("printf kort > " + quoted(at(name))), 0) << c.what;
    if (c.elsewhere) {
      server_id(name);
      ASSERT_TRUE(eventually([&] { auto p = a->host().pending(); return p && p->empty(); }, 10s)) << c.what;
    }
    const int fd = ::open(at(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << c.what;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    char bytes[64] = {};
    ASSERT_EQ(::pread(fd, bytes, sizeof bytes, 0), 4) << c.what;
    if (c.elsewhere) {
      server.server_change(server_id(name), c.then);
      EXPECT_TRUE(eventually([&] { return read_all(at(name)) == std::optional<std::string>(c.then); }, 10s))
          << c.what << ": " << ::testing::PrintToString(read_all(at(name)));
    } else {
      ASSERT_TRUE(folder.save_like_an_editor(name, c.then)) << c.what;
      EXPECT_EQ(read_all(at(name)), std::optional<std::string>(c.then)) << c.what;  // right away
    }
    struct stat st{};
    ASSERT_EQ(::stat(at(name).c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.then.size())) << c.what;
    errno = 0;
    const ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(0, got))), "kort")
        << c.what << ": " << std::strerror(errno);
  }
}

// A new file renamed over another while the program still writes it (write, rename, write on, close): the file
// there takes what was written up to the rename, and the later writes never go into that content behind the
// host's back: what the host holds of the file is what reaches the server.
TEST_F(MountTest, ANewFileRenamedOverAnotherWhileOpenDoesNotChangeItsContentUnseen) {
  ASSERT_EQ(sh("printf oud > " + quoted(at("doel.txt"))), 0);
  server_id("doel.txt");
  const int fd = ::open(at("nieuw.tmp").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ASSERT_EQ(::pwrite(fd, "eerste", 6, 0), 6);
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::rename(at("nieuw.tmp").c_str(), at("doel.txt").c_str()), 0);
  ASSERT_TRUE(eventually([&] {
    auto stored = server.by_path("doel.txt");
    return stored && stored->content == "eerste";
  }, 10s));
  // Written on after the rename, and handed over by the kernel before the close.
  ASSERT_EQ(::pwrite(fd, "tweede", 6, 6), 6);
  (void)::fdatasync(fd);
  ASSERT_TRUE(eventually([&] { auto p = a->host().pending(); return p && p->empty(); }, 10s));
  const auto here = a->host().read_file("doel.txt");
  ASSERT_TRUE(here) << here.error().description;
  EXPECT_EQ(*here, server.by_path("doel.txt").value().content);
}

// Random short edits of a few files (some never synced) while the host syncs beside them and programs keep
// some of them open: after each, every file's size and bytes are what was written (KESTROVE_SEED=<n>
// replays a run).
TEST_F(MountTest, RandomShortEditsReadBackAsWritten) {
  const char* given = std::getenv("KESTROVE_SEED");
  const auto seed = given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  std::printf("seed %u (KESTROVE_SEED=%u replays it)\n", seed, seed);
  std::mt19937 rng(seed);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const auto some_bytes = [&] {
    std::string out(pick(40), '\0');
    for (auto& c : out) c = static_cast<char>('a' + pick(26));
    return out;
  };
  const std::vector<std::string> names = {".DS_Store", "brief.txt", "notitie.txt", "Thumbs.db"};
  std::map<std::string, std::string> expected;
  std::vector<int> held;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{held};
  const auto write_all = [](int fd, const std::string& bytes, off_t at) {
    return ::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
  };
  for (int step = 0; step < 150; ++step) {
    const auto& name = names[pick(names.size())];
    const auto path = at(name);
    const bool exists = expected.contains(name);
    std::string what;
    switch (pick(7)) {
      case 0: {  // `printf ... > name`
        what = "write";
        const auto bytes = some_bytes();
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << step;
        ASSERT_TRUE(write_all(fd, bytes, 0)) << step;
        ASSERT_EQ(::close(fd), 0) << step;
        expected[name] = bytes;
        break;
      }
      case 1: {  // `>>`
        what = "append";
        const auto bytes = some_bytes();
        const int fd = ::open(path.c_str(), O_CREAT | O_APPEND | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << step;
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << step;
        ASSERT_EQ(::close(fd), 0) << step;
        expected[name] += bytes;
        break;
      }
      case 2: {  // `truncate -s`, then a write past the end
        if (!exists) continue;
        what = "truncate and write past the end";
        const auto size = pick(30);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << step;
        expected[name].resize(size, '\0');
        const auto bytes = some_bytes();
        const auto offset = size + pick(8);
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << step;
        ASSERT_TRUE(write_all(fd, bytes, static_cast<off_t>(offset))) << step;
        ASSERT_EQ(::close(fd), 0) << step;
        if (!bytes.empty()) {
          auto& e = expected[name];
          if (e.size() < offset + bytes.size()) e.resize(offset + bytes.size(), '\0');
          e.replace(offset, bytes.size(), bytes);
        }
        break;
      }
      case 3: {  // an editor's save
        what = "editor's save";
        const auto bytes = some_bytes();
        write_file(at(name + ".swp~"), bytes);
        ASSERT_EQ(std::rename(at(name + ".swp~").c_str(), path.c_str()), 0) << step;
        expected[name] = bytes;
        break;
      }
      case 4: {
        if (!exists) continue;
        what = "rm";
        ASSERT_EQ(::unlink(path.c_str()), 0) << step;
        expected.erase(name);
        break;
      }
      default: {  // a program opens it and keeps it open a while
        if (!exists) continue;
        what = "held open";
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << step;
        held.push_back(fd);
        if (held.size() > 3) {
          ::close(held.front());
          held.erase(held.begin());
        }
        break;
      }
    }
    for (const auto& n : names) {
      struct stat st{};
      const bool there = ::stat(at(n).c_str(), &st) == 0;
      auto it = expected.find(n);
      ASSERT_EQ(there, it != expected.end()) << "step " << step << " (" << what << " of " << name << "): " << n;
      if (!there) continue;
      ASSERT_EQ(st.st_size, static_cast<off_t>(it->second.size()))
          << "step " << step << " (" << what << " of " << name << "): " << n;
      ASSERT_EQ(read_all(at(n)), std::optional<std::string>(it->second))
          << "step " << step << " (" << what << " of " << name << "): " << n;
    }
  }
}

// The host in a child process, its server a journal: the child is killed while `cp` writes into its mount.
[[noreturn]] void serve(const std::filesystem::path& dir, const std::filesystem::path& journal) {
  // Never outlives the test (its loop below does not end by itself; the test's output would stay open).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) ::_exit(5);
  auto x = std::make_shared<provider::testing::FakeExtension>(journal.string());
  x->set_page_size(500);
  auto host = provider::Host::open({.replica_dir = dir / "replica", .container = dir / "container",
                                    .visible_root = dir / "Kestrove"},
                                   x);
  if (!host) ::_exit(3);
  x->set_manager(host->get());
  auto front = Front::mount(**host, {.mountpoint = dir / "Kestrove"});
  if (!front) ::_exit(4);
  for (int n = 0;; ++n) {
    if (n % 10 == 0) (void)(*host)->signal_enumerator(provider::kWorkingSet);
    (*host)->step();
    ::usleep(20'000);
  }
}

TEST_F(MountTest, AKilledHostLeavesNoHalfFileAndTheCopyCompletesAfterwards) {
  a.reset();
  test::TempDir dir("fuse-kill");
  const auto journal = dir / "server.journal";
  const std::string big = random_bytes(48U << 20, 7);
  write_file(dir / "bron/groot.bin", big);
  const auto mount = dir / "Kestrove";
  auto start = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) serve(dir.path(), journal);
    EXPECT_TRUE(eventually([&] { return sh("mountpoint -q " + quoted(mount)) == 0; }, 10s));
    return pid;
  };
  auto on_server = [&] {
    provider::testing::FakeExtension replay(journal.string());
    for (const auto& [id, s] : replay.items()) {
      if (s.item.name == "groot.bin") return std::optional<std::string>(s.content);
    }
    return std::optional<std::string>();
  };
  pid_t host = start();
  pid_t writer = -1;
  // Whatever way the test ends, no host or writer outlives it and the mount goes.
  struct Reaper {
    pid_t& host;
    pid_t& writer;
    std::filesystem::path mount;
    ~Reaper() {
      for (pid_t* pid : {&host, &writer}) {
        if (*pid <= 0) continue;
        ::kill(*pid, SIGKILL);
        int ignored = 0;
        ::waitpid(*pid, &ignored, 0);
      }
      (void)sh("fusermount3 -u -z " + quoted(mount) + " 2>/dev/null");
    }
  } reaper{host, writer, mount};
  // A slow writer (1 MiB at a time), killed with its host half-way.
  writer = ::fork();
  if (writer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execlp("sh", "sh", "-c", ("dd if=" + quoted(dir / "bron/groot.bin") + " of=" + quoted(mount / "groot.bin") +
                                " bs=1M status=none iflag=fullblock oflag=sync").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] {
    auto tmp = dir / "replica/tmp";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp, ec)) {
      if (e.path().filename().string().starts_with("fuse-") && e.file_size(ec) > (4U << 20)) return true;
    }
    return false;
  }, 60s));
  ::kill(host, SIGKILL);
  int status = 0;
  ::waitpid(host, &status, 0);
  ::waitpid(writer, &status, 0);
  host = writer = -1;
  // dd opens its output twice and closes the first at once: that close hands the empty file over, which may
  // reach the server. Nothing of what was written after it may.
  const auto there = on_server();
  EXPECT_TRUE(!there || there->empty()) << "a half file reached the server (" << there->size() << " bytes)";

  host = start();
  ASSERT_EQ(sh("cp " + quoted(dir / "bron/groot.bin") + " " + quoted(mount / "groot.bin")), 0);
  EXPECT_TRUE(eventually([&] { return on_server() == std::optional<std::string>(big); }, 60s));
}

// Whatever a program does to the file later, a content file once handed over is never written again: what
// the extension (and, through its clone, the core's spool) was given stays the content that was closed. Each
// hand-over is kept under a second name of its own, as the clone and the spool keep it, and read again at the
// end.
TEST_F(MountTest, ContentHandedOverIsNeverWrittenAgainByLaterWritesThroughTheMount) {
  const auto keep = a->root().parent_path() / "gegeven";
  std::filesystem::create_directories(keep);
  std::mutex m;
  std::vector<std::pair<std::filesystem::path, std::string>> given;  // guarded by m
  a->extension().on_content([&](const std::filesystem::path& content) {
    std::scoped_lock l(m);
    const auto name = keep / std::to_string(given.size());
    ASSERT_EQ(::link(content.c_str(), name.c_str()), 0) << content;
    given.emplace_back(name, read_all(name).value_or("?"));
  });
  const auto handed = [&] {
    std::scoped_lock l(m);
    return given.size();
  };
  const auto path = at("blijft.txt");
  ASSERT_EQ(sh("printf eerste > " + quoted(path)), 0);  // a new file, written in place
  ASSERT_TRUE(eventually([&] { return handed() >= 1; }, 10s));
  // Held open across every later step, and written through at the end.
  const int held = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(held, 0);

  struct Step {
    const char* what;
    std::string command;
  };
  const Step steps[] = {
      {"written over in place", "printf XY | dd of=" + quoted(path) + " conv=notrunc status=none"},
      {"appended to", "printf '+meer' >> " + quoted(path)},
      {"truncated and written", "printf derde > " + quoted(path)},
      {"cut short", "truncate -s 2 " + quoted(path)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto before = handed();
    ASSERT_EQ(sh(step.command), 0);
    ASSERT_TRUE(eventually([&] { return handed() > before; }, 10s));
  }
  // Through the descriptor opened before all of them: a write, then a shared mapping, handed over at its close.
  const auto before = handed();
  ASSERT_EQ(::pwrite(held, "Q", 1, 0), 1);
  void* mapped = ::mmap(nullptr, 2, PROT_READ | PROT_WRITE, MAP_SHARED, held, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  static_cast<char*>(mapped)[1] = 'Z';
  ASSERT_EQ(::msync(mapped, 2, MS_SYNC), 0);
  ::munmap(mapped, 2);
  ASSERT_EQ(::close(held), 0);
  ASSERT_TRUE(eventually([&] { return handed() > before; }, 10s));

  a->extension().on_content(nullptr);
  std::scoped_lock l(m);
  for (const auto& [name, content] : given) EXPECT_EQ(read_all(name), std::optional<std::string>(content)) << name;
  EXPECT_EQ(given.front().second, "eerste");
}

}  // namespace
}  // namespace kestrove::platform::fuse::testing
