/*
 * Runs an HTTP or HTTPS server on the loopback address that records requests and answers them from
 * scripted replies first, then from routes, then with a 404. The library's handlers all lead to
 * serve, which builds a RecordedRequest, gets a Reply from dispatch and sends it, or breaks it off
 * in the way its fault asks. Routes, scripts, the record and the stop flag sit in State under one
 * mutex, because library threads read them while a test changes them. Starting returns once the
 * accept loop runs; the destructor wakes stalled replies before it joins the thread.
 */
#include "kestrove/testserver/test_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::testserver {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Splits at each slash and keeps empty pieces: "/a/b" gives "", "a", "b", and "/a/" gives "", "a",
// "", so a trailing slash makes a different path. The views point into `path`, which must outlive
// them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The port of a socket address, or -1 when it is neither IPv4 nor IPv6.
int port_of(const sockaddr_storage& address) {
  // Ports are stored in network byte order: 8080 is the bytes 0x1f 0x90, so it is converted before
  // it is compared.
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Closes the server's side of the connection between these ports without a reply. The HTTP library keeps
// its descriptor number, which now names /dev/null: its later writes fail (a socket call on a file), no
// signal is raised, and its own close releases the stand-in. The client sees the connection end unanswered.
void close_connection(int local_port, int remote_port) {
  // The descriptor is looked up by its two ports. Numbers that are not connected sockets fail one
  // of the calls and are skipped. A client in the same process has the two ports the other way
  // round, so its own socket does not match.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage mine{};
    sockaddr_storage peer{};
    socklen_t mine_size = sizeof mine;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_size) != 0 || port_of(mine) != local_port ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || port_of(peer) != remote_port) {
      continue;
    }
    // Opened before the swap, so dup2 replaces the socket in one step and the number is at no
    // moment free for another thread to receive.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::dup2(null, fd);
    ::close(null);
    return;
  }
}

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
};

// A reply for one use: dispatch takes it out of the queue when it matches.
struct Scripted {
  std::optional<std::pair<std::string, std::string>> target;  // method and path; none: any request
  Reply reply;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // serve stores header names in lower case, so a lookup works in whatever case the caller writes
  // the name.
  const auto found = headers.find(lower(name));
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

Reply Reply::json(int status, const nlohmann::json& body) { return Reply{.status = status, .body = body.dump()}; }

// `reason` and `head` are left out of the body when not given, instead of appearing as null.
Reply Reply::error(int status, std::string_view code, std::string_view message, std::optional<std::string_view> reason,
                   std::optional<nlohmann::json> head) {
  nlohmann::json body = {{"error", code}, {"message", message}};
  if (reason) body["reason"] = *reason;
  if (head) body["head"] = std::move(*head);
  return json(status, body);
}

// With the content type cleared and no body, serve sets no content, so no content type goes out
// either.
Reply Reply::empty(int status) { return Reply{.status = status, .content_type = {}}; }

Reply Reply::redirect(int status, std::string_view location) {
  Reply reply = empty(status);
  reply.headers.emplace_back("Location", std::string(location));
  return reply;
}

Reply Reply::with_fault(Fault fault, std::chrono::milliseconds stall) {
  // The padding gives the body a length worth cutting: it comes to 88 bytes, of which the faults
  // that break off halfway send 44.
  Reply reply = json(200, nlohmann::json{{"ok", true}, {"padding", std::string(64, 'x')}});
  reply.fault = fault;
  reply.stall = stall;
  return reply;
}

// Matches segment by segment: "/a/{id}" against "/a/7" gives id = 7, while "/a/7/b" has one
// segment too many. Literal segments compare exactly, case included.
std::optional<PathParams> match_path(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto got = segments(path);
  if (want.size() != got.size()) return std::nullopt;
  PathParams params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].size() >= 2 && want[i].front() == '{' && want[i].back() == '}') {
      // "/a/" has an empty last segment, which does not count as a value for "{id}".
      if (got[i].empty()) return std::nullopt;
      params.emplace(std::string(want[i].substr(1, want[i].size() - 2)), std::string(got[i]));
    } else if (want[i] != got[i]) {
      return std::nullopt;
    }
  }
  return params;
}

// Lives on the heap because the library's handlers and the listening thread keep a raw pointer to
// it; moving the unique_ptr into TestServer leaves that address as it is.
struct TestServer::State {
  // Filled in before the listening thread starts and left unchanged afterwards, so it can be read
  // without the mutex; the same holds for `port`.
  ServerOptions options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex.
  bool stopping = false;
  std::vector<Route> routes;
  std::deque<Scripted> scripts;
  std::vector<RecordedRequest> record;
  bool whole_bodies = false;

  // Waits `duration` or until the server stops. Returns false when it stops.
  bool stall(std::chrono::milliseconds duration) {
    // wait_for lets go of the mutex while it sleeps, so other requests go on. It returns the
    // predicate's value, so true means stopping, and the negation gives the caller "waited it
    // out".
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, duration, [this] { return stopping; });
  }

  // Records the request first, so scripted replies and 404s show up in the record too, then looks
  // for a script and after that for a route.
  Reply dispatch(const RecordedRequest& request) {
    std::unique_lock lock(mutex);
    if (!options.keep_record) {
      // Not recorded.
    } else if (whole_bodies || request.body.size() <= kRecordedBodyBytes) {
      record.push_back(request);
    } else {
      // Filled field by field so that the large body is not copied first and then cut. body_size
      // still gives the full length.
      RecordedRequest kept;
      kept.method = request.method;
      kept.path = request.path;
      kept.query = request.query;
      kept.headers = request.headers;
      kept.body = request.body.substr(0, kRecordedBodyBytes);
      kept.body_size = request.body_size;
      kept.remote_port = request.remote_port;
      record.push_back(std::move(kept));
    }
    // The oldest matching script wins, and ones that do not match stay queued. With a script for
    // POST /a ahead of one for any request, GET /b takes the second and the first keeps waiting.
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (!it->target || (it->target->first == request.method && it->target->second == request.path)) {
        Reply reply = std::move(it->reply);
        scripts.erase(it);
        return reply;
      }
    }
    for (const auto& route : routes) {
      if (route.method != request.method) continue;
      if (auto params = match_path(route.pattern, request.path)) {
        // Copied because route() may erase or move this entry as soon as the lock is released.
        Handler handler = route.handler;
        lock.unlock();  // a handler may take its time, or use the server's record
        return handler(request, *params);
      }
    }
    return Reply::error(404, "not_found", "Onbekend pad.");
  }

  void serve(const httplib::Request& in, httplib::Response& out) {
    RecordedRequest request;
    request.method = in.method;
    // The raw target is split here, so the path keeps its percent-encoding: "/a%20b?c=1" gives
    // path "/a%20b" and query "c=1". Without a question mark, substr up to npos takes the whole
    // target.
    const auto question = in.target.find('?');
    request.path = in.target.substr(0, question);
    if (question != std::string::npos) request.query = in.target.substr(question + 1);
    for (const auto& [name, value] : in.headers) request.headers.emplace(lower(name), value);
    // The handler is this request's last reader of the body (the server keeps no logger), so the body moves
    // instead of being copied: a block upload is megabytes.
    request.body = std::move(const_cast<httplib::Request&>(in).body);
    request.body_size = request.body.size();
    request.remote_port = in.remote_port;

    Reply reply = dispatch(request);
    if (reply.fault == Fault::CloseWithoutReply) {
      close_connection(in.local_port, in.remote_port);
      out.status = 500;  // never sent: the connection is gone
      return;
    }
    // A stall cut short by the server stopping becomes a dropped reply, so a reply with an
    // ordinary body is not sent as if the wait had run its course.
    if (reply.fault == Fault::StallBeforeHeaders && !stall(reply.stall)) {
      reply.fault = Fault::DropAfterHeaders;
    }
    out.status = reply.status;
    for (const auto& [name, value] : reply.headers) out.set_header(name, value);
    // Streams leave here, before the faults that break the body are looked at; those have no
    // effect on a streamed reply.
    if (reply.stream) {
      // The library calls this again for each chunk, and an empty optional from `next` ends the
      // stream. `next` is moved into the lambda because `reply` is gone by the time it runs.
      out.set_chunked_content_provider(reply.content_type,
                                       [next = std::move(reply.stream)](std::size_t, httplib::DataSink& sink) {
                                         auto piece = next();
                                         if (!piece) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write(piece->data(), piece->size());
                                       });
      return;
    }
    if (reply.fault == Fault::None || reply.fault == Fault::StallBeforeHeaders) {
      if (!reply.body.empty() || !reply.content_type.empty()) {
        // Sets the content type with an empty body. It has to come before the move, since it
        // overwrites out.body.
        out.set_content("", 0, reply.content_type);
        out.body = std::move(reply.body);  // a block download is megabytes: moved, not copied
      }
      return;
    }
    // The faults that break the body: announce the whole length, send less, and let the provider's false
    // make the server close the connection.
    const std::size_t length = std::max<std::size_t>(reply.body.size(), 2);
    const std::string body = reply.body.empty() ? std::string(length, ' ') : reply.body;
    const Fault fault = reply.fault;
    const auto stall_time = reply.stall;
    out.set_content_provider(length, reply.content_type.empty() ? "application/octet-stream" : reply.content_type,
                             [this, body, fault, stall_time](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Dropping right away leaves the client with headers and no body. A
                               // positive offset means the first half is already out.
                               if (fault == Fault::DropAfterHeaders || offset > 0) return false;
                               sink.write(body.data(), body.size() / 2);
                               // The result does not matter here: whether the time ran out or the
                               // server stops, the connection is closed next.
                               if (fault == Fault::StallInBody) stall(stall_time);
                               return false;
                             });
  }
};

TestServer::TestServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Returns null when the certificate or key cannot be used or the port cannot be bound. Binding is
// done before the thread starts, so such a failure is known here and the port is already final.
std::unique_ptr<TestServer> TestServer::start(ServerOptions options) {
  auto state = std::make_unique<State>();
  const bool tls = !options.certificate_pem.empty() && !options.private_key_pem.empty();
  if (tls) {
    BIO* cert_bio = BIO_new_mem_buf(options.certificate_pem.data(), static_cast<int>(options.certificate_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(options.private_key_pem.data(), static_cast<int>(options.private_key_pem.size()));
    X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (cert != nullptr && key != nullptr) state->server = std::make_unique<httplib::SSLServer>(cert, key);
    // OpenSSL's context holds its own references to the certificate and key, so these are released
    // whether or not a server was made.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!state->server || !state->server->is_valid()) return nullptr;
  } else {
    state->server = std::make_unique<httplib::Server>();
  }
  state->options = std::move(options);
  auto& server = *state->server;
  // One connection may carry every request of a test run: connection reuse is what some tests measure.
  server.set_keep_alive_max_count(1'000'000);
  server.set_keep_alive_timeout(5);
  // Headers and body go out in separate writes; without this each reply waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  // Taken before `state` is moved into the TestServer at the end; the lambdas need a pointer that
  // stays good after that.
  State* raw = state.get();
  const auto handler = [raw](const httplib::Request& in, httplib::Response& out) { raw->serve(in, out); };
  // One catch-all per method leaves the matching to dispatch, so routes and scripts can be added
  // while the server runs.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);

  const char* host = state->options.ipv6 ? "::1" : "127.0.0.1";
  // Port 0 lets the system pick a free port, which port() and base_url() then report.
  if (state->options.port == 0) {
    state->port = server.bind_to_any_port(host);
  } else {
    state->port = server.bind_to_port(host, state->options.port) ? state->options.port : -1;
  }
  if (state->port <= 0) return nullptr;
  state->thread = std::thread([raw] { raw->server->listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so the destructor must not come first.
  while (!server.is_running()) std::this_thread::yield();
  return std::unique_ptr<TestServer>(new TestServer(std::move(state)));
}

// The order matters: set the flag, wake the stalls, stop accepting, then join. If the stalls were
// not woken, the join could wait for their whole duration. State is destroyed after the join, when
// the listening thread no longer uses it.
TestServer::~TestServer() {
  {
    std::scoped_lock lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int TestServer::port() const { return state_->port; }

std::string TestServer::base_url() const {
  const bool tls = !state_->options.certificate_pem.empty();
  // An IPv6 address needs brackets in a URL to keep its colons apart from the port's.
  const std::string host = state_->options.ipv6 ? "[::1]" : "127.0.0.1";
  return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(state_->port);
}

// A route with the same method and pattern is replaced and goes to the end of the list. Where
// patterns overlap the earlier one answers, so registering again can change which one that is.
void TestServer::route(std::string method, std::string pattern, Handler handler) {
  std::scoped_lock lock(state_->mutex);
  auto& routes = state_->routes;
  std::erase_if(routes, [&](const Route& r) { return r.method == method && r.pattern == pattern; });
  routes.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

void TestServer::script_next(Reply reply) {
  std::scoped_lock lock(state_->mutex);
  state_->scripts.push_back(Scripted{std::nullopt, std::move(reply)});
}

// `path` is compared with the request's path without its query, and exactly: "{id}" has no special
// meaning here.
void TestServer::script(std::string method, std::string path, Reply reply) {
  std::scoped_lock lock(state_->mutex);
  state_->scripts.push_back(Scripted{std::pair{std::move(method), std::move(path)}, std::move(reply)});
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::scoped_lock lock(state_->mutex);
  return state_->record;
}

// Counts the distinct client ports in the record: requests from ports 50001, 50001 and 50002 make
// 2. Connections without a recorded request, or from before clear_requests, are not counted.
std::size_t TestServer::connection_count() const {
  std::scoped_lock lock(state_->mutex);
  std::set<int> ports;
  for (const auto& request : state_->record) ports.insert(request.remote_port);
  return ports.size();
}

// Applies to requests from now on; bodies already cut stay cut.
void TestServer::record_whole_bodies(bool whole) {
  std::scoped_lock lock(state_->mutex);
  state_->whole_bodies = whole;
}

void TestServer::clear_requests() {
  std::scoped_lock lock(state_->mutex);
  state_->record.clear();
}

}  // namespace kestrove::testserver
