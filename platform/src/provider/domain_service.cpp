/*
 * Keeps a registry of domain records in a JSON file, and talks to a service over a Unix socket
 * with one JSON line each way per connection. The DomainClient methods for single requests build
 * their arguments, pass them through call(), and check the type of the members they need from the
 * answer. call() turns both transport failures and errors reported by the service into an Error.
 * ensure_running() joins the two halves of the work: it asks for the version, starts the program
 * with launch_detached() if no version comes back, and keeps asking.
 */
#include "kestrove/platform/provider/domain_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "kestrove/core/json.h"
#include "kestrove/core/unique_fd.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/provider/control_protocol.h"

namespace kestrove::platform::provider {
namespace {

namespace key = control::key;

constexpr char kRegistryDamaged[] = "register beschadigd";

// e must be a positive errno value; callers that hold a negated one flip the sign first.
Error posix_error(int e, std::string what) { return Error{std::string(kPosixDomain), e, std::move(what)}; }
Error bad_answer(std::string what) { return Error{std::string(kFileDomain), file_code::kFileCorrupt, std::move(what)}; }

// How long call() waits for an answer in ordinary requests; remove() and wait_for_stabilization()
// pass longer limits.
std::chrono::milliseconds kDefaultWait{10'000};

}  // namespace

// Bad or oversized text gives a discarded value instead of an error. is_object() is false for it,
// so a caller that tests the shape first needs no separate check.
nlohmann::json parse_bounded(std::string_view text) {
  auto document =
      core::parse_json(text, core::JsonReadOptions{.budget = core::JsonBudget{.max_values = kMaxControlValues}});
  if (!document) return nlohmann::json(nlohmann::json::value_t::discarded);
  return document->root();
}

std::expected<std::vector<DomainRecord>, Error> load_registry(const std::filesystem::path& container) {
  auto text = files::read_file(container / kRegistryFile, kMaxRegistryBytes);
  if (!text) {
    // No file yet means no domains. Other read failures are passed on, so that an unreadable
    // registry is not mistaken for an empty one.
    if (text.error().code == ENOENT) return std::vector<DomainRecord>{};
    return std::unexpected(posix_error(text.error().code, "register: " + text.error().describe()));
  }
  const auto doc = parse_bounded(*text);
  if (!doc.is_object() || !doc.contains("domeinen") || !doc["domeinen"].is_array()) {
    return std::unexpected(bad_answer(kRegistryDamaged));
  }
  std::vector<DomainRecord> out;
  for (const auto& d : doc["domeinen"]) {
    if (!d.is_object() || !d.contains("id") || !d["id"].is_string() || !d.contains("naam") ||
        !d["naam"].is_string() || !d.contains("aan") || !d["aan"].is_boolean()) {
      // One bad record rejects the whole registry; no partial list is returned.
      return std::unexpected(bad_answer(kRegistryDamaged));
    }
    out.push_back({d["id"].get<std::string>(), d["naam"].get<std::string>(), d["aan"].get<bool>()});
  }
  return out;
}

std::expected<void, Error> save_registry(const std::filesystem::path& container,
                                         const std::vector<DomainRecord>& domains) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : domains) list.push_back({{"id", d.id}, {"naam", d.display_name}, {"aan", d.enabled}});
  if (auto made = files::ensure_private_directory(container); !made) {
    return std::unexpected(posix_error(made.error().code, "container: " + made.error().describe()));
  }
  auto written = files::write_atomic(container / kRegistryFile, nlohmann::json{{"domeinen", list}}.dump());
  if (!written) return std::unexpected(posix_error(written.error().code, "register: " + written.error().describe()));
  return {};
}

// Compares numerically, part by part: "1.10" is newer than "1.9" because 10 > 9. A missing part
// counts as 0, so "1.2" equals "1.2.0", and so does a part holding anything but digits. Only the
// first 16 parts are looked at.
int compare_versions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) -> unsigned long long {
    const auto dot = s.find('.');
    const auto part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    unsigned long long v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return 0;
      // Stops reading digits before the multiplication could overflow 64 bits.
      if (v > 1'000'000'000ULL) return v;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
  };
  for (int i = 0; i < 16 && (!a.empty() || !b.empty()); ++i) {
    const auto x = next(a);
    const auto y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

nlohmann::json item_to_json(const Item& item) {
  return {{"id", item.id}, {"ouder", item.parent}, {"naam", item.name}, {"soort", static_cast<int>(item.kind)}};
}

std::optional<Item> item_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  for (const char* k : {"id", "ouder", "naam"}) {
    if (!v.contains(k) || !v[k].is_string()) return std::nullopt;
  }
  if (!v.contains("soort") || !v["soort"].is_number_integer()) return std::nullopt;
  // Read at its own width and range-checked before any narrowing: 4294967296 is no kind (as an int it was 0).
  const auto& soort = v["soort"];
  // Stays -1, and is refused below, when an unsigned value is above 2. Both branches are needed:
  // the parser stores 2 as unsigned and -1 as signed, while item_to_json() builds a signed number.
  std::int64_t kind = -1;
  if (!soort.is_number_unsigned()) {
    kind = soort.get<std::int64_t>();
  } else if (soort.get<std::uint64_t>() <= 2) {
    kind = static_cast<std::int64_t>(soort.get<std::uint64_t>());
  }
  if (kind < 0 || kind > 2) return std::nullopt;
  Item item;
  item.id = v["id"].get<std::string>();
  item.parent = v["ouder"].get<std::string>();
  item.name = v["naam"].get<std::string>();
  item.kind = static_cast<ItemKind>(kind);
  return item;
}

std::expected<nlohmann::json, Error> DomainClient::call(std::string_view op, nlohmann::json args,
                                                        std::chrono::milliseconds limit) const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket_.string();
  // The terminating zero must fit as well, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(posix_error(ENAMETOOLONG, "socket"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  core::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::unexpected(posix_error(errno, "socket"));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected(posix_error(errno, "verbinden"));
  }
  // Calls without arguments pass {}, which is a JSON null; it becomes an object here so that the
  // operation and version can be added.
  if (!args.is_object()) args = nlohmann::json::object();
  args[control::kOp] = op;
  args[control::kVersion] = version_;
  const std::string line = args.dump() + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    // send() may take only part of the line, hence the loop. MSG_NOSIGNAL makes a closed peer show
    // up as EPIPE rather than as a SIGPIPE, which by default ends the process.
    const auto n = ::send(s.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix_error(errno, "versturen"));
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(s.get(), SHUT_WR);
  std::string answer;
  // limit is counted from here, after the request has been sent, and covers the whole answer
  // rather than each read.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(posix_error(ETIMEDOUT, "geen antwoord"));
    pollfd p{s.get(), POLLIN, 0};
    // The cap keeps the value within an int. A limit above 1'000'000 ms just takes more rounds,
    // and a poll that runs out returns to the deadline test above.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const auto n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix_error(errno, "ontvangen"));
    }
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.size() > kMaxControlLine) return std::unexpected(bad_answer("antwoord te groot"));
    if (answer.find('\n') != std::string::npos) break;
  }
  const auto end = answer.find('\n');
  // The newline is what marks an answer as complete: a peer that closes after half a line ends up
  // here.
  if (end == std::string::npos) return std::unexpected(bad_answer("onvolledig antwoord"));
  // Parses without exceptions; a failure gives a discarded value, which the is_object() test
  // refuses.
  auto doc = nlohmann::json::parse(answer.substr(0, end), nullptr, false);
  if (!doc.is_object() || !doc.contains(control::kOk) || !doc[control::kOk].is_boolean()) return std::unexpected(bad_answer("antwoord"));
  if (!doc[control::kOk].get<bool>()) {
    // The conditional yields a temporary copy whose life f extends. A missing error member becomes
    // null and is refused by the next test.
    const auto& f = doc.contains(control::kError) ? doc[control::kError] : nlohmann::json();
    if (!f.is_object() || !f.contains(control::kErrorDomain) || !f[control::kErrorDomain].is_string() ||
        !f.contains(control::kErrorCode) || !f[control::kErrorCode].is_number_integer()) {
      return std::unexpected(bad_answer("fout zonder domein"));
    }
    Error e{f[control::kErrorDomain].get<std::string>(), f[control::kErrorCode].get<std::int64_t>(), {}};
    if (f.contains(control::kErrorText) && f[control::kErrorText].is_string()) {
      e.description = f[control::kErrorText].get<std::string>();
    }
    return std::unexpected(std::move(e));
  }
  // Callers get only the members that belong to their own request.
  doc.erase(control::kOk);
  return doc;
}

std::expected<std::vector<DomainRecord>, Error> DomainClient::list() const {
  auto a = call(control::verb::kList, {}, kDefaultWait);
  if (!a) return std::unexpected(a.error());
  if (!a->contains(key::kDomains) || !(*a)[key::kDomains].is_array()) return std::unexpected(bad_answer("lijst"));
  std::vector<DomainRecord> out;
  for (const auto& d : (*a)[key::kDomains]) {
    if (!d.is_object() || !d.contains(key::kId) || !d[key::kId].is_string() || !d.contains(key::kName) ||
        !d[key::kName].is_string() || !d.contains(key::kEnabled) || !d[key::kEnabled].is_boolean()) {
      return std::unexpected(bad_answer("lijst"));
    }
    out.push_back({d[key::kId].get<std::string>(), d[key::kName].get<std::string>(), d[key::kEnabled].get<bool>()});
  }
  return out;
}

std::expected<void, Error> DomainClient::add(const DomainRecord& domain) const {
  auto a = call(control::verb::kAdd,
                {{key::kId, domain.id}, {key::kName, domain.display_name}, {key::kEnabled, domain.enabled}}, kDefaultWait);
  if (!a) return std::unexpected(a.error());
  return {};
}

// The mode travels as its integer value. The path is filled only if the answer holds a string
// under kKept; without one the removal still counts as successful.
std::expected<std::optional<std::filesystem::path>, Error> DomainClient::remove(RemoveMode mode) const {
  auto a = call(control::verb::kRemove, {{key::kMode, static_cast<int>(mode)}}, std::chrono::minutes(10));
  if (!a) return std::unexpected(a.error());
  if (a->contains(key::kKept) && (*a)[key::kKept].is_string()) {
    return std::optional<std::filesystem::path>((*a)[key::kKept].get<std::string>());
  }
  return std::optional<std::filesystem::path>();
}

std::expected<void, Error> DomainClient::set_enabled(bool enabled) const {
  auto a = call(control::verb::kSetEnabled, {{key::kEnabled, enabled}}, kDefaultWait);
  if (!a) return std::unexpected(a.error());
  return {};
}

std::expected<std::string, Error> DomainClient::running_version() const {
  auto a = call(control::verb::kVersion, {}, kDefaultWait);
  if (!a) return std::unexpected(a.error());
  if (!a->contains(key::kRunning) || !(*a)[key::kRunning].is_string()) return std::unexpected(bad_answer("versie"));
  return (*a)[key::kRunning].get<std::string>();
}

std::expected<void, Error> DomainClient::signal_working_set() const {
  auto a = call(control::verb::kWorkingSet, {}, kDefaultWait);
  if (!a) return std::unexpected(a.error());
  return {};
}

std::expected<PendingPage, Error> DomainClient::pending(std::string page) const {
  auto a = call(control::verb::kPending, {{key::kPage, page}}, kDefaultWait);
  if (!a) return std::unexpected(a.error());
  if (!a->contains(key::kItems) || !(*a)[key::kItems].is_array()) return std::unexpected(bad_answer("wachtend"));
  PendingPage out;
  for (const auto& v : (*a)[key::kItems]) {
    auto item = item_from_json(v);
    // A single malformed item fails the whole page, so that no item is dropped silently.
    if (!item) return std::unexpected(bad_answer("wachtend"));
    out.items.push_back(std::move(*item));
  }
  if (a->contains(key::kNext) && (*a)[key::kNext].is_string()) out.next_page = (*a)[key::kNext].get<std::string>();
  return out;
}

std::expected<bool, Error> DomainClient::wait_for_stabilization(std::chrono::milliseconds limit) const {
  // The service is told limit, and the client waits 10 s longer, so that a "not yet" sent at the
  // limit can still arrive: with 30 s the client gives up after 40 s.
  auto a = call(control::verb::kStable, {{key::kWaitMs, limit.count()}}, limit + kDefaultWait);
  if (!a) return std::unexpected(a.error());
  if (!a->contains(key::kStable) || !(*a)[key::kStable].is_boolean()) return std::unexpected(bad_answer("stabiel"));
  return (*a)[key::kStable].get<bool>();
}

std::expected<std::filesystem::path, Error> DomainClient::visible_path(std::string_view id) const {
  auto a = call(control::verb::kPath, {{key::kId, id}}, kDefaultWait);
  if (!a) return std::unexpected(a.error());
  if (!a->contains(key::kPath) || !(*a)[key::kPath].is_string()) return std::unexpected(bad_answer("pad"));
  return std::filesystem::path((*a)[key::kPath].get<std::string>());
}

std::expected<void, Error> DomainClient::evict(std::string_view id) const {
  auto a = call(control::verb::kEvict, {{key::kId, id}}, kDefaultWait);
  if (!a) return std::unexpected(a.error());
  return {};
}

// Returns the version of whatever instance answers, already running or just started. The limit is
// tested after a failed try, so at least one try follows the launch, and the wait within the last
// one can run past the limit. On giving up, the error of that last try is returned.
std::expected<std::string, Error> DomainClient::ensure_running(const std::filesystem::path& program,
                                                              std::chrono::milliseconds limit) const {
  if (auto v = running_version(); v) return v;
  auto started = launch_detached(program, {});
  if (!started) return std::unexpected(started.error());
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto v = running_version();
    if (v || std::chrono::steady_clock::now() >= give_up) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Starts program as a grandchild and returns its pid. The path is used as given, without a PATH
// search. An entry in environment replaces the inherited variable of the same name; the others are
// passed on. The call blocks until the exec has succeeded or failed.
std::expected<int, Error> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          const std::vector<std::string>& environment) {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  // argv points into the strings of owned, so owned must not change from here on; envp depends on
  // variables in the same way.
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // The name keeps its "=", so that HOME= is not taken as replaced by HOMEPAGE=x.
    const auto name = v.substr(0, v.find('=') + 1);
    const bool replaced = std::any_of(environment.begin(), environment.end(),
                                      [&](const std::string& x) { return x.starts_with(name); });
    if (!replaced) variables.emplace_back(v);
  }
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  int pipe_fds[2];
  // O_CLOEXEC closes the write end on a successful exec, and that end of file is how the parent
  // learns of it.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(posix_error(errno, "pipe"));
  const pid_t first = ::fork();
  if (first < 0) {
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(posix_error(e, "fork"));
  }
  if (first == 0) {
    ::close(pipe_fds[0]);
    ::setsid();
    // The second fork leaves a process that is not the session leader and so cannot acquire a
    // controlling terminal. Its parent exits at once, so it is reparented and the caller never has
    // to reap it.
    const pid_t second = ::fork();
    if (second != 0) {
      // One int carries either outcome: the positive pid, or errno negated.
      int result = second > 0 ? second : -errno;
      (void)!::write(pipe_fds[1], &result, sizeof result);
      ::_exit(0);
    }
    const int null = ::open("/dev/null", O_RDWR);
    // Detaches the program from the caller's terminal or pipes. If /dev/null cannot be opened, the
    // inherited descriptors stay in use.
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execve(owned[0].c_str(), argv.data(), envp.data());
    int failed = -errno;
    (void)!::write(pipe_fds[1], &failed, sizeof failed);  // after the pid: the reader sees the failure second
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent's own write end has to be closed by now, or the reads below would never see end of
  // file.
  int pid = 0;
  const auto n = ::read(pipe_fds[0], &pid, sizeof pid);
  int exec_error = 0;
  const auto m = ::read(pipe_fds[0], &exec_error, sizeof exec_error);  // EOF when exec succeeded (CLOEXEC)
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(first, &status, 0);
  // A negative number is an errno with its sign flipped: -11 is reported as error 11. If nothing
  // arrived, pid is still 0 and ECHILD is reported.
  if (n != sizeof pid || pid <= 0) return std::unexpected(posix_error(pid < 0 ? -pid : ECHILD, "fork"));
  if (m == sizeof exec_error && exec_error < 0) return std::unexpected(posix_error(-exec_error, "starten"));
  return pid;
}

}  // namespace kestrove::platform::provider
