/*
 * Tests the control channel between an app and its extension process, from the socket up to the
 * real program. A ControlServer passes JSON requests from a Unix socket to a handler, here a small
 * lambda or a DomainService; DomainClient is the asking side, and raw sockets play peers that
 * break the rules. The ExtensionProcessTest cases start the program itself with its folders set
 * through the environment, then look in /proc and on disk for what remains after a removal, a
 * SIGKILL or a SIGTERM. Waiting changes are prepared by a Host inside the test, closed before the
 * program starts.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kestrove/fileprovider/control/control_server.h"
#include "kestrove/fileprovider/control/domain_service.h"
#include "kestrove/fileprovider/control/registry.h"
#include "fakes/lifted_guard.h"
#include "kestrove/fileprovider/control/process.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::fileprovider::control {
namespace {

namespace provider = platform::provider;
using namespace std::chrono_literals;

TEST(ControlServerTest, APeerOfAnotherUidIsRefusedUnanswered) {
  test::TempDir dir;
  const auto socket = dir.path() / "run" / "s.sock";
  int handled = 0;
  for (const bool own : {false, true}) {
    // Shifting the allowed uid makes the test's own process the stranger, without a second user
    // account.
    const uid_t allowed = own ? ::geteuid() : ::geteuid() + 1;
    auto server = ControlServer::start(socket, [&](const nlohmann::json&) {
      ++handled;
      return Reply{{{"ok", true}, {"draait", "9"}}, {}};
    }, allowed);
    ASSERT_TRUE(server) << server.error().description;
    provider::DomainClient client(socket, "1.0.0");
    auto answer = client.running_version();
    EXPECT_EQ(answer.has_value(), own);
    // Each round has a new server, so refused counts from zero; handled runs on across both and
    // becomes 1 in the second.
    EXPECT_EQ((*server)->refused(), own ? 0U : 1U);
    EXPECT_EQ(handled, own ? 1 : 0);
  }
  EXPECT_FALSE(platform::files::exists(socket));  // removed at stop
}

TEST(ControlServerTest, ASecondServerOnALiveSocketFailsAndAStaleOneIsReplaced) {
  test::TempDir dir;
  const auto socket = dir.path() / "s.sock";
  auto handler = [](const nlohmann::json&) { return Reply{{{"ok", true}, {"draait", "1"}}, {}}; };
  auto first = ControlServer::start(socket, handler, ::geteuid());
  ASSERT_TRUE(first);
  auto second = ControlServer::start(socket, handler, ::geteuid());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EADDRINUSE);
  // Destroys the server inside the expected, which takes its socket file away; the next line puts
  // a plain file in that place.
  first->reset();
  { std::ofstream(socket.string()) << ""; }  // a stale file left by a killed process
  EXPECT_TRUE(ControlServer::start(socket, handler, ::geteuid()));
}

TEST(ControlServerTest, HostileRequestsGetAClearErrorOrNothing) {
  test::TempDir dir;
  const auto socket = dir.path() / "s.sock";
  DomainService service({.container = dir.path() / "c", .version = "1.0.0"});
  auto server = ControlServer::start(socket, [&](const nlohmann::json& r) { return service.handle(r); }, ::geteuid());
  ASSERT_TRUE(server);
  provider::DomainClient client(socket, "1.0.0");
  struct Case { const char* op; nlohmann::json args; };
  // An operation that does not exist, a number where the id should be text, and text where a
  // switch should be true or false.
  for (const auto& c : {Case{"bestaat-niet", {}}, Case{"toevoegen", {{"id", 5}}}, Case{"aanuit", {{"aan", "ja"}}}}) {
    auto a = client.call(c.op, c.args, 2s);
    ASSERT_FALSE(a) << c.op;
    EXPECT_EQ(a.error().domain, provider::kFileDomain) << c.op;
  }
  // No domain in this service: the host's calls answer that there is none.
  EXPECT_EQ(client.signal_working_set().error().code, provider::code::kNoSuchItem);
}

// Raw bytes to the socket; what came back before the server closed.
std::optional<std::string> raw_exchange(const std::filesystem::path& socket, const std::string& bytes, bool close_write) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and one byte is left out of the copy, so the path stays terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // No connection gives nullopt; an empty string means that the server closed without an answer.
  // The callers rely on that difference.
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return std::nullopt;
  for (std::size_t sent = 0; sent < bytes.size();) {
    // The server may close while bytes are still going out. MSG_NOSIGNAL turns that into an error
    // return instead of a SIGPIPE that would end the test program, and the loop covers partial
    // sends.
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Closing only the write side tells the server that the request is complete while its answer can
  // still come in.
  if (close_write) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  // Reads until the server closes (0) or the connection breaks (-1); what came in before is kept.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST(ControlServerTest, MalformedHugeAndSilentPeersAreBounded) {
  test::TempDir dir;
  const auto socket = dir.path() / "s.sock";
  int handled = 0;
  auto server = ControlServer::start(socket, [&](const nlohmann::json&) {
    ++handled;
    return Reply{{{"ok", true}}, {}};
  }, ::geteuid());
  ASSERT_TRUE(server);
  // Not JSON: a clear error, the handler never sees it.
  auto answer = raw_exchange(socket, "\xff\xfe niet json\n", true);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"ok\":false"), std::string::npos) << *answer;
  // Longer than a request may be: closed unanswered.
  EXPECT_EQ(raw_exchange(socket, std::string(provider::kMaxControlLine + 10, 'a'), false).value_or("x"), "");
  // A peer that says nothing is dropped after the read limit (5 s), not kept forever.
  const auto start = std::chrono::steady_clock::now();
  // A failed connection would show as "x" and not pass for an empty answer.
  EXPECT_EQ(raw_exchange(socket, "", false).value_or("x"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // None of the three peers got as far as the handler, and the server still serves the next
  // request.
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(provider::DomainClient(socket, "1").call("x", {}, 2s));
  EXPECT_EQ(handled, 1);
}

// Another process of the user holds 33 silent connections (more than all the slots): the app's next request is
// still answered, since one peer holds at most a few of them.
TEST(ControlServerTest, SilentConnectionsOfOnePeerLeaveTheSlotsToOthers) {
  test::TempDir dir;
  const auto socket = dir.path() / "s.sock";
  auto server = ControlServer::start(socket, [](const nlohmann::json&) { return Reply{{{"ok", true}}, {}}; }, ::geteuid());
  ASSERT_TRUE(server);
  // The child writes to ready when its connections stand; the parent keeps hold open for as long
  // as the child must keep them.
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  // The connections must come from another process, because the server limits slots per peer and
  // the request below comes from this one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: this process is a fork of a threaded one.
    ::close(ready[0]);
    ::close(hold[1]);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    for (int i = 0; i < 33; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    }
    (void)!::write(ready[1], "r", 1);
    // The parent never writes: read returns 0 once it closes its end. The child closed its own
    // copy of hold[1] above, since that copy would keep the pipe open.
    char byte = 0;
    (void)!::read(hold[0], &byte, 1);  // until the parent lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  // Waits for the child's byte. If the child died first, read gives 0, because the parent's own
  // write end is closed already.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  std::this_thread::sleep_for(100ms);  // the acceptor has taken what it takes of them
  EXPECT_TRUE(provider::DomainClient(socket, "1").call("x", {}, 2s));
  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

// The item kind an answer names is read at its full width: a number past an int's range is no kind, never
// narrowed into one (4294967296 was read as 0, a file).
// A request and the registry are parsed under a budget of values: a valid record padded with thousands of values
// is refused before anything reads it (the handler never sees the request; the registry reads as damaged).
TEST(ControlServerTest, RequestsAndTheRegistryAreParsedUnderABudget) {
  test::TempDir dir;
  const auto socket = dir.path() / "s.sock";
  int handled = 0;
  auto server = ControlServer::start(socket, [&](const nlohmann::json&) {
    ++handled;
    return Reply{{{"ok", true}}, {}};
  }, ::geteuid());
  ASSERT_TRUE(server);
  // The array gets one element more than kMaxControlValues: the first 0 and then that many ",0".
  std::string pad = "[0";
  for (std::size_t i = 0; i < provider::kMaxControlValues; ++i) pad += ",0";
  pad += "]";
  const auto answer = raw_exchange(socket, R"({"op":"x","pad":)" + pad + "}\n", true);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"ok\":false"), std::string::npos) << *answer;
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(raw_exchange(socket, R"({"op":"x","pad":[0,0]})" "\n", true));
  EXPECT_EQ(handled, 1);

  const auto container = dir.path() / "c";
  std::filesystem::create_directories(container);
  ASSERT_TRUE(platform::files::write_atomic(container / provider::kRegistryFile, R"({"domeinen":[],"pad":)" + pad + "}"));
  EXPECT_FALSE(provider::load_registry(container).has_value());
  ASSERT_TRUE(platform::files::write_atomic(container / provider::kRegistryFile, std::string_view(R"({"domeinen":[]})")));
  EXPECT_TRUE(provider::load_registry(container).has_value());
}

TEST(DomainServiceTest, AnItemKindIsReadWithItsRange) {
  // The kind goes in as raw JSON text, so the parser meets numbers that no int could carry.
  const auto item = [](const std::string& kind) {
    return provider::item_from_json(nlohmann::json::parse(R"({"id":"i","ouder":"o","naam":"n","soort":)" + kind + "}"));
  };
  ASSERT_TRUE(item("0"));
  EXPECT_EQ(item("2")->kind, static_cast<provider::ItemKind>(2));
  // The valid kinds are 0 to 2. 4294967296 is 2^32 and 4294967298 is 2^32 + 2, whose low 32 bits
  // are 0 and 2; narrowing before the range check would let both through. 1.0 is refused because
  // it is a floating-point number, whatever its value.
  for (const char* bad : {"3", "-1", "4294967296", "4294967298", "18446744073709551615", "-9223372036854775808", "1.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(item(bad));
  }
  EXPECT_TRUE(provider::item_from_json(provider::item_to_json(*item("1"))));
}

TEST(DomainServiceTest, RegistryAndVersions) {
  test::TempDir dir;
  const auto container = dir.path() / "c";
  const auto socket = dir.path() / "s.sock";
  DomainService service({.container = container, .version = "1.4.10"});
  auto server = ControlServer::start(socket, [&](const nlohmann::json& r) { return service.handle(r); }, ::geteuid());
  ASSERT_TRUE(server);
  // 9 is less than 10, so this app is older than the extension and is served. Compared as text,
  // "1.4.9" would come after "1.4.10" and be refused.
  provider::DomainClient app(socket, "1.4.9");
  EXPECT_TRUE(app.list().value().empty());
  ASSERT_TRUE(app.add({std::string(provider::kDomainId), std::string(provider::kDomainDisplayName), true}));
  // The second add succeeds but changes nothing: the record compared below still has the first
  // name.
  ASSERT_TRUE(app.add({std::string(provider::kDomainId), "tweede keer", true}));  // added once
  ASSERT_TRUE(app.set_enabled(false));
  const std::vector<provider::DomainRecord> want{{"kestrove", "Kestrove", false}};
  EXPECT_EQ(app.list().value(), want);
  EXPECT_EQ(provider::load_registry(container).value(), want);
  // A newer app hears that an older extension runs; the version question itself is answered.
  provider::DomainClient newer(socket, "1.5.0");
  auto refused = newer.list();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().domain, provider::kProviderDomain);
  EXPECT_EQ(refused.error().code, provider::code::kOlderExtensionRunning);
  EXPECT_EQ(newer.running_version().value(), "1.4.10");
  // A damaged registry is set aside and rebuilt from what the device has (here: no profile, no replica).
  ASSERT_TRUE(platform::files::write_atomic(container / provider::kRegistryFile, std::string_view("{\"domeinen\": 3}")));
  // The text is valid JSON, but a number stands where the array of domains belongs. That counts as
  // damage, and the list comes back empty.
  EXPECT_EQ(app.list().value(), std::vector<provider::DomainRecord>{});
  EXPECT_TRUE(app.set_enabled(true));
  const auto aside = container / (std::string(provider::kRegistryFile) + std::string(kDamagedRegistrySuffix));
  EXPECT_EQ(platform::files::read_file(aside, 100).value(), "{\"domeinen\": 3}");
  EXPECT_EQ(provider::load_registry(container).value(), std::vector<provider::DomainRecord>{});
}

// A manager that only evicts: an item with local changes is refused, as the host refuses it.
class EvictingManager final : public provider::Manager {
 public:
  std::vector<std::string> evicted;
  std::expected<std::filesystem::path, provider::Error> temporary_directory() override { return "/tmp"; }
  std::optional<provider::Error> signal_enumerator(std::string_view) override { return std::nullopt; }
  std::optional<provider::Error> signal_error_resolved(const provider::Error&) override { return std::nullopt; }
  std::unique_ptr<provider::Enumerator> materialized_items() override { return nullptr; }
  std::unique_ptr<provider::Enumerator> pending_items() override { return nullptr; }
  std::optional<provider::Error> download(std::string_view) override { return std::nullopt; }
  std::optional<provider::Error> evict(std::string_view id) override {
    // A refused id returns before it is recorded, so evicted holds only what was let go.
    if (id == "u/gewijzigd") return provider::Error::provider(provider::code::kNoSuchItem, "lokale wijzigingen");
    evicted.emplace_back(id);
    return std::nullopt;
  }
  bool wait_for_stabilization(std::chrono::milliseconds) override { return true; }
  std::expected<std::filesystem::path, provider::Error> visible_path(std::string_view) override { return "/tmp"; }
  std::expected<std::optional<std::filesystem::path>, provider::Error> remove_domain(provider::RemoveMode) override {
    return std::nullopt;
  }
};

TEST(DomainServiceTest, TheAppEvictsThroughTheSocketAndHearsARefusal) {
  test::TempDir dir;
  const auto socket = dir.path() / "s.sock";
  EvictingManager manager;
  DomainService service({.container = dir.path() / "c", .version = "1.0", .manager = &manager});
  auto server = ControlServer::start(socket, [&](const nlohmann::json& r) { return service.handle(r); }, ::geteuid());
  ASSERT_TRUE(server);
  provider::DomainClient app(socket, "1.0");
  EXPECT_TRUE(app.evict("u/los.txt"));
  const auto refused = app.evict("u/gewijzigd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, provider::code::kNoSuchItem);
  EXPECT_EQ(manager.evicted, std::vector<std::string>{"u/los.txt"});
  EXPECT_FALSE(app.call("ontruimen", nlohmann::json::object(), 5s)) << "no id";
}

TEST(VersionTest, ComparesNumerically) {
  struct Case { const char* a; const char* b; int want; };
  // Parts are compared as numbers, so 10 is above 9. A missing part counts as 0, as does a part
  // that is not a number: "2.x" equals "2.0", and an empty version is below "0.0.1".
  for (const auto& c : {Case{"1.4.10", "1.4.9", 1}, Case{"1.4", "1.4.0", 0}, Case{"0.9", "1.0", -1},
                        Case{"2.x", "2.0", 0}, Case{"", "0.0.1", -1}}) {
    EXPECT_EQ(provider::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// An extension that takes creations and then refuses everything: the replica keeps a changed file pending.
class AcceptOnce final : public provider::RetryLaterExtension {
 public:
  // Switched off by a test between two steps, so that what was created before has an id and what
  // follows keeps waiting.
  bool accept = true;
  int created = 0;
  provider::ProgressPtr create_item(provider::Item tmpl, provider::Fields, std::optional<std::filesystem::path>,
                                    std::uint32_t, provider::ChangeDone done) override {
    if (!accept) {
      // Retry later leaves the change in the replica's waiting list; a later host finds it there.
      done(std::unexpected(provider::Error::retry_later()));
      return nullptr;
    }
    tmpl.id = "s" + std::to_string(++created);
    tmpl.version = {"c1", "m1"};
    done(provider::ChangeAnswer{tmpl, 0, false});
    return nullptr;
  }
  void perform_action(std::string, std::vector<std::string>, provider::ErrorDone done) override { done(std::nullopt); }
};

// Each entry in the fd folder of /proc is a link to an open file. A descriptor may close between
// listing and reading, so a failed read is skipped. When the folder cannot be opened the answer is
// false too, so a caller has to see true first before false means closed.
bool open_file_ends_with(int pid, std::string_view suffix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code read_ec;
    const auto target = std::filesystem::read_symlink(e.path(), read_ec).string();
    if (!read_ec && target.ends_with(suffix)) return true;
  }
  return false;
}

// A process that ended but was not reaped still has its stat file, so the state letter decides: Z
// (zombie) and X (dead) count as ended.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  if (!(stat >> pid_text >> name >> state)) return false;
  return state != "Z" && state != "X";
}

// The running extension program whose environment holds `entry` ("NAME=value").
std::optional<int> program_with(const std::string& entry) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || !running(pid)) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string argv0;
    // cmdline separates its arguments with NUL bytes, so reading up to the first one gives the
    // program path.
    std::getline(cmd, argv0, '\0');
    if (argv0 != KESTROVE_FILEPROVIDER_PROGRAM) continue;
    std::ifstream env_file(e.path() / "environ");
    const std::string env((std::istreambuf_iterator<char>(env_file)), std::istreambuf_iterator<char>());
    // environ is one block of NUL-separated entries, searched as a whole; the temporary folder in
    // the value makes the match specific to one test.
    if (env.find(entry) != std::string::npos) return pid;
  }
  return std::nullopt;
}

// Points this process (and every program it starts) at one device's container, runtime folder and home.
void use_device(const std::filesystem::path& home, const std::filesystem::path& container,
                const std::filesystem::path& runtime) {
  ::setenv("KESTROVE_ROOT", container.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
}

// Waits until the process has ended, `tries` looks `step` apart at most; whether it has.
bool ended(int pid, int tries, std::chrono::milliseconds step) {
  // The look comes before the sleep, so a process that is gone already costs no time; 100 tries of
  // 50 ms allow 5 s.
  for (int i = 0; i < tries && running(pid); ++i) std::this_thread::sleep_for(step);
  return !running(pid);
}

TEST(ExtensionProcessTest, RemovingTheDomainKeepsAChangedFileAndClosesTheDatabaseBeforeItAnswers) {
  test::TempDir dir;
  const auto container = dir.path() / "container";
  const auto runtime = dir.path() / "run";
  use_device(dir.path(), container, runtime);
  const fileprovider::testing::LiftedGuard lifted{dir.path() / "Kestrove"};
  {
    // Prepares the replica in this process: a.txt is created and taken over, then changed while
    // the extension refuses. The block closes the host before the program opens the same folder.
    auto ext = std::make_shared<AcceptOnce>();
    auto host = provider::Host::open({.replica_dir = container / kReplicaFolder, .container = container,
                                      .visible_root = dir.path() / "Kestrove"}, ext);
    ASSERT_TRUE(host);
    ASSERT_TRUE((*host)->create_file("a.txt", "een"));
    (*host)->run_until_idle();
    ext->accept = false;
    ASSERT_TRUE((*host)->write_file("a.txt", "veranderd, niet verstuurd"));
  }
  ASSERT_TRUE(provider::save_registry(container, {{"kestrove", "Kestrove", true}}));

  auto pid = provider::launch_detached(KESTROVE_FILEPROVIDER_PROGRAM, {"--versie", "2.0.0"});
  ASSERT_TRUE(pid) << pid.error().description;
  // A failed ASSERT returns early; this destructor then still ends the program.
  struct Killer {
    int pid;
    ~Killer() { if (running(pid)) ::kill(pid, SIGKILL); }
  } killer{*pid};
  provider::DomainClient app(runtime / "kestrove" / provider::kControlSocket, "2.0.0");
  for (int i = 0; i < 200 && !app.running_version(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(app.running_version().value(), "2.0.0");
  // Already running: nothing more is started (a second one would be 0.1.0 and could not bind anyway).
  EXPECT_EQ(app.ensure_running(KESTROVE_FILEPROVIDER_PROGRAM, 5s).value(), "2.0.0");

  EXPECT_EQ(app.list().value(), (std::vector<provider::DomainRecord>{{"kestrove", "Kestrove", true}}));
  auto page = app.pending("");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1U);
  EXPECT_EQ(page->items[0].name, "a.txt");
  // The folder is visible where it could be mounted; elsewhere the process says it is not.
  if (std::system(("mountpoint -q '" + (dir.path() / "Kestrove").string() + "'").c_str()) == 0) {
    EXPECT_EQ(app.visible_path("s1").value(), dir.path() / "Kestrove" / "a.txt");
  } else {
    EXPECT_FALSE(app.visible_path("s1"));
  }
  // The call itself succeeds and its value is false: the refused change is still waiting, so
  // nothing settles within 50 ms.
  EXPECT_FALSE(app.wait_for_stabilization(50ms).value());
  // Shows that the check can see the open database, which gives the false after the removal its
  // meaning.
  EXPECT_TRUE(open_file_ends_with(*pid, "replica.sqlite"));

  auto kept = app.remove(provider::RemoveMode::PreserveDirty);
  ASSERT_TRUE(kept) << kept.error().description;
  // The answer came after the database was closed.
  EXPECT_FALSE(open_file_ends_with(*pid, "replica.sqlite"));
  // The outer value says that the removal worked, the inner one holds the folder with the kept
  // files, hence **kept below.
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->parent_path(), container / "Bewaard");
  EXPECT_EQ(platform::files::read_file(**kept / "a.txt", 100).value_or(""), "veranderd, niet verstuurd");
  EXPECT_FALSE(platform::files::exists(container / kReplicaFolder));
  EXPECT_TRUE(provider::load_registry(container).value().empty());
  EXPECT_TRUE(ended(*pid, 100, 50ms));
}

}  // namespace
}  // namespace kestrove::fileprovider::control

namespace kestrove::fileprovider::control {
namespace {

TEST(ExtensionProcessTest, KilledWhileChangesWaitEveryChangeStillWaitsAfterARestart) {
  test::TempDir dir;
  const auto container = dir.path() / "container";
  const auto runtime = dir.path() / "run";
  use_device(dir.path(), container, runtime);
  const fileprovider::testing::LiftedGuard lifted{dir.path() / "Kestrove"};
  const provider::HostOptions options{.replica_dir = container / kReplicaFolder, .container = container,
                                      .visible_root = dir.path() / "Kestrove"};
  // Opens the replica, copies path and kind of what waits, and closes it again on return. It is
  // called only while the program is not running. A failed open gives an empty list, which the
  // size check below catches.
  auto kinds = [&] {
    auto host = provider::Host::open(options, std::make_shared<AcceptOnce>());
    std::vector<std::pair<std::string, int>> out;
    if (!host) return out;
    const auto waiting = (*host)->pending().value();
    for (const auto& p : waiting) out.emplace_back(p.path, static_cast<int>(p.kind));
    return out;
  };
  {
    auto ext = std::make_shared<AcceptOnce>();
    auto host = provider::Host::open(options, ext);
    ASSERT_TRUE(host);
    ASSERT_TRUE((*host)->create_file("gewijzigd.txt", "1"));
    ASSERT_TRUE((*host)->create_file("weg.txt", "1"));
    (*host)->run_until_idle();
    ext->accept = false;
    // Three kinds of change are left waiting: a new content, a removal and a creation.
    ASSERT_TRUE((*host)->write_file("gewijzigd.txt", "2"));
    ASSERT_TRUE((*host)->remove("weg.txt"));
    ASSERT_TRUE((*host)->create_file("nieuw.txt", "3"));
  }
  const auto before = kinds();
  ASSERT_EQ(before.size(), 3U);
  ASSERT_TRUE(provider::save_registry(container, {{"kestrove", "Kestrove", true}}));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    provider::DomainClient app(runtime / "kestrove" / provider::kControlSocket, "0.1.0");
    // The app starts the process when nobody answers (the socket file of the killed one is stale).
    ASSERT_EQ(app.ensure_running(KESTROVE_FILEPROVIDER_PROGRAM, 10s).value_or(""), "0.1.0");
    // ensure_running gives a version, not a pid, so the process is found by its environment.
    const auto pid = program_with("KESTROVE_ROOT=" + container.string());
    ASSERT_TRUE(pid);
    // The process has handed the changes over (and heard "later") at least once.
    ASSERT_EQ(app.pending("").value().items.size(), 2U);  // the creation has no id yet
    // 0, 20 and 40 ms, so that the kill lands at a different moment in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    ::kill(*pid, SIGKILL);
    // kinds() opens the replica itself, so the killed process has to be gone first.
    ASSERT_TRUE(ended(*pid, 100, 20ms));
    EXPECT_EQ(kinds(), before);
  }
}

}  // namespace
}  // namespace kestrove::fileprovider::control

namespace kestrove::fileprovider::control {
namespace {

TEST(ExtensionProcessTest, SigtermStopsItCleanly) {
  test::TempDir dir;
  const auto runtime = dir.path() / "run";
  use_device(dir.path(), dir.path() / "container", runtime);
  const fileprovider::testing::LiftedGuard lifted{dir.path() / "Kestrove"};
  const auto socket = runtime / "kestrove" / provider::kControlSocket;
  provider::DomainClient app(socket, "0.1.0");
  ASSERT_TRUE(app.ensure_running(KESTROVE_FILEPROVIDER_PROGRAM, 10s));
  const auto pid = program_with("XDG_RUNTIME_DIR=" + runtime.string());
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGTERM);
  EXPECT_TRUE(ended(*pid, 200, 20ms));
  // An orderly stop takes the socket file away, which a SIGKILL does not.
  EXPECT_FALSE(platform::files::exists(socket));
  // Stopping is not removing: the replica stays.
  EXPECT_TRUE(platform::files::exists(dir.path() / "container" / kReplicaFolder / "replica.sqlite"));
}

}  // namespace
}  // namespace kestrove::fileprovider::control
