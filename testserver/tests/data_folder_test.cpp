// The standalone server with a data folder: a folder it cannot use is refused at start with its path named; the
// admin routes flip the switches a person needs and refuse bad input clearly; a 1 GiB upload stays out of the
// server's memory.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/enroll.h"
#include "kestrove/client/api/folders.h"
#include "kestrove/client/api/links.h"
#include "kestrove/core/account.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/random.h"
#include "kestrove/core/share.h"
#include "kestrove/core/state.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/writer.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/testserver/behaving_server.h"
#include "kestrove/testserver/totp.h"

namespace kestrove::testserver {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The program, started with `args`; stopped (SIGTERM, then SIGKILL) when the test is done with it.
class Program {
 public:
  // Starts the program with its output and errors on two pipes. When a pipe or the start fails,
  // pid_ stays -1 or is set to it, port() returns 0, and the destructor has no process to stop.
  explicit Program(std::vector<std::string> args) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe ends themselves out of the program; the copies made by dup2
    // below do not carry the flag and stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Done before the pointers are collected, since inserting into the vector later could move the
    // strings they point at.
    args.insert(args.begin(), KESTROVE_TESTSERVER_PROGRAM);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // This process's write ends are closed by now, so a read reaches its end once the program
    // exits. If they were open, ended() would wait for ever.
    out_ = ::fdopen(out[0], "r");
    err_ = ::fdopen(err[0], "r");
  }
  ~Program() {
    // After ended() has collected the process its number may belong to another one, so no signal
    // is sent then.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      // waitpid returns 0 while the program still runs. A hundred rounds of 50 ms give it about
      // five seconds to stop by itself.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) std::fclose(out_);
    if (err_ != nullptr) std::fclose(err_);
  }
  // A copy would stop the same process and close the same streams a second time.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The port of its "adres: http://127.0.0.1:PORT" line (0 when it printed none), and the lines after it up
  // to the invitations.
  int port() {
    char line[512];
    // fgets blocks until a line arrives, so this call also waits for the program to come up. It
    // gives up when the output ends.
    while (out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr) {
      const std::string text(line);
      if (text.starts_with("adres: ")) return std::stoi(text.substr(text.rfind(':') + 1));
    }
    return 0;
  }
  // The exit status and everything it wrote to standard error, once it ended.
  std::pair<int, std::string> ended() {
    // Standard error is read to its end before the wait: a program blocked on a full pipe would
    // not exit, and both sides would hang.
    std::string text;
    char buffer[512];
    while (err_ != nullptr && std::fgets(buffer, sizeof buffer, err_) != nullptr) text += buffer;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    // A program ended by a signal has no exit status and gives -1, which a test cannot mistake for
    // a status of its own.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }
  // The most memory it held at any time, in bytes (its peak resident set).
  std::uint64_t peak_resident() const {
    // Linux drops these figures when the process ends, so ask while the program still runs. The
    // value is in kB: "VmHWM: 51200 kB" gives 52428800. Without such a line the result is 0.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

// An account signed up through the client's calls, its device's session, and a folder it made.
struct Signed {
  core::Id16 user;
  std::string access_token;
  core::Id16 folder;
};

// Walks through the whole sign-up in the order the data requires: the invitation gives the user
// id, accepting it gives the enrollment token, and finishing the second factor gives the session.
// The session then creates the folder with its first signed change.
Signed sign_up_with_folder(int port, const std::string& invitation) {
  auto& random = core::system_random();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto api = client::api::Api::create(base).value();
  Signed out;
  out.user = client::api::invitation_lookup(api, invitation).value().user_id;
  const auto account = core::AccountSecret::generate(random);
  const auto keys = account.public_keys(out.user);
  const Bytes public_keys = keys.encode();
  // Constant filler for the sealed and derived fields; the tests here do not open any of them.
  const Bytes wrapped(154, 0x5a);
  const Bytes kdf(59, 0x42);
  const Bytes auth(32, 0x24);
  const client::api::AcceptMaterial material{.kdf_params = kdf,
                                             .auth_key = auth,
                                             .account_public_keys = public_keys,
                                             .wrapped_account_secret = wrapped,
                                             .wrapped_recovery_secret = wrapped,
                                             .recovery_auth = auth};
  auto enrollment = client::api::invitation_accept(api, invitation, material).value();
  auto start = client::api::enroll_totp_start(api, enrollment.text()).value();
  // The test plays the authenticator app: it takes the secret out of the otpauth address and
  // computes the code itself further down.
  const auto secret = totp::secret_from_uri(start.otpauth_uri.text()).value();
  const auto writer = core::Id16::random(random);
  const auto writer_secret = core::WriterSecret::generate(random);
  // Ties the writer's public key to the account. The same certificate goes with the new device and
  // into the folder's first payload, and the same writer secret signs the change, so the three
  // must stay together.
  const auto cert = core::WriterCert::issue(account, out.user, writer, core::WriterKind::Device, core::WriterScope::Full,
                                            std::nullopt, writer_secret.public_key(), 1000)
                        .value();
  // The real clock, because the program works out the expected code from its own time. The
  // folder's times below are fixed numbers.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto session = client::api::enroll_finish(api, enrollment.text(), start.registration_token.text(),
                                            client::api::SecondFactorProof::Totp{totp::code_at(secret, now)},
                                            "telefoon", client::api::NewDevice{"laptop", cert.encode()})
                     .value();
  out.access_token = std::string(session.access_token.text());
  // Has to be set before create_folder, which runs under this session.
  api.set_access_token(out.access_token);

  out.folder = core::Id16::random(random);
  auto ring = core::FolderKeyRing::create(out.folder, random);
  // Sealed once and kept: the payload carries the hash of exactly these bytes, and the same bytes
  // are sent with the request. Sealing again with fresh randomness would not match that hash.
  const Bytes ring_blob = ring.seal_ring(random);
  core::GenesisPayload payload{keys, cert, core::SignedAppendPublicKey::sign(ring, out.folder, out.user, account).value(),
                               core::state::payload_hash(ring_blob)};
  const Bytes payload_bytes = payload.encode();
  const auto grant =
      core::share::grant_folder_key(account, out.user, keys, out.folder, ring.current(), core::ChainAnchor{}, 5000, random)
          .value();
  core::Change change;
  change.folder = out.folder;
  // The first link of the folder's chain, which is why the kind is genesis.
  change.seq = 1;
  change.user = out.user;
  change.writer = writer;
  change.kind = core::kChangeGenesis;
  change.generation = 1;
  change.time = 5000;
  // The change holds the payload's hash and the payload holds the ring's, so the one signature
  // below covers both.
  change.payload_hash = core::state::payload_hash(payload_bytes);
  // Signs the change as it stands, so every field must be set before this line.
  const auto signed_change = core::chain::sign_change(change, writer_secret);
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function that returns
  // Signed cannot do.
  EXPECT_TRUE(client::api::create_folder(api, client::api::NewFolder{signed_change.encode(), payload_bytes, ring_blob,
                                                                     grant.encode(), false})
                  .has_value());
  return out;
}

// The token of a new invitation for `email`, made through the admin route.
std::string admin_invitation(int port, const std::string& email) {
  httplib::Client admin("127.0.0.1", port);
  auto reply = admin.Post("/admin/invitation", json{{"email", email}}.dump(), "application/json");
  EXPECT_TRUE(reply && reply->status == 200);
  // A failed request gives an empty token after the check above has recorded the failure, so the
  // body of an error reply is not parsed.
  return reply && reply->status == 200 ? json::parse(reply->body)["token"].get<std::string>() : std::string();
}

std::string block_path(const Signed& who, const std::string& id) {
  return "/api/v1/folders/" + who.folder.to_uuid_text() + "/blocks/" + id;
}

// The id of a block is the BLAKE3 hash of its bytes in lower-case hex, so the same bytes have the
// same id everywhere.
std::string hex_id(std::string_view bytes) {
  const auto hash =
      core::crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::string out;
  // Two digits and the closing zero that snprintf writes; 0x0a becomes "0a".
  char digits[3];
  for (const auto byte : hash) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    out += digits;
  }
  return out;
}

// Each case damages a folder in its own way and must be refused with both the folder's path and a
// text that tells this damage from the others. The last part checks that the program itself passes
// the same refusal on.
TEST(DataFolder, AFolderThatCannotBeUsedIsRefusedAtStartNamingItsPath) {
  kestrove::test::TempDir root("data");
  const auto write = [](const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  };
  // Lets the server make a valid database and then swaps the rows, so the table is right and the
  // records alone cause the refusal. An ASSERT that fails in here leaves this lambda, not the
  // test.
  const auto with_records = [](const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& rows) {
    // A good folder first, then its records replaced through SQLite itself.
    {
      BehavingOptions options;
      options.data_dir = dir;
      // The opened server is a temporary that is gone after this statement, so it does not hold
      // the database while SQLite edits it below.
      ASSERT_TRUE(BehavingServer::open(core::system_random(), options).has_value());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "kestrove-testserver.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM records", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const auto& [key, value] : rows) {
      sqlite3_stmt* insert = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?1, ?2)", -1, &insert, nullptr), SQLITE_OK);
      // SQLITE_TRANSIENT makes SQLite take its own copy, and -1 reads up to the closing zero.
      sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_finalize(insert);
    }
    sqlite3_close(db);
  };
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // makes the damaged folder under the root; its path
    const char* says;
  };
  const std::string folder_id = "0b7c1a2e-5d4f-4e3a-9b1c-2d3e4f5a6b7c";
  const std::vector<Case> cases = {
      {"a file", [&](const fs::path& r) { write(r / "bestand", "x"); return r / "bestand"; }, "geen map"},
      {"a database that is not one",
       [&](const fs::path& r) { write(r / "kapot" / "kestrove-testserver.sqlite", std::string(4096, 'k')); return r / "kapot"; },
       "beschadigd"},
      {"a record that is not JSON",
       [&](const fs::path& r) { with_records(r / "json", {{"account/x", "{nee"}}); return r / "json"; }, "account/x"},
      {"an account without its keys",
       [&](const fs::path& r) { with_records(r / "sleutels", {{"account/y", "{}"}}); return r / "sleutels"; }, "account/y"},
      {"links without their folder",
       [&](const fs::path& r) {
         // There is no "folder/" row beside this link. The link number is padded to 20 digits,
         // enough for the largest 64-bit value, so that keys sorted as text are also in chain
         // order.
         with_records(r / "keten", {{"link/" + folder_id + "/00000000000000000001", "{}"}});
         return r / "keten";
       },
       "schakels zonder map"},
      {"a folder whose chain does not start",
       [&](const fs::path& r) {
         // The folder has its own record this time, so the refusal comes from its first link,
         // whose signed_change is not a signed change.
         with_records(r / "begin", {{"folder/" + folder_id,
                                     R"({"ring_blob":"","grants":{},"root":false,"heads":[],"links":{},"app_keys":{},)"
                                     R"("purged":[],"purging":[],"rotation_required":false})"},
                                    {"link/" + folder_id + "/00000000000000000001", R"({"signed_change":"AAAA"})"}});
         return r / "begin";
       },
       "folder/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = c.make(root.path());
    BehavingOptions options;
    options.data_dir = dir;
    const auto opened = BehavingServer::open(core::system_random(), options);
    ASSERT_FALSE(opened.has_value());
    // The whole path must appear, since that is what tells a person which folder to look at.
    EXPECT_NE(opened.error().find(dir.string()), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find(c.says), std::string::npos) << opened.error();
  }
  // The program says the same and stops with status 1, before it serves.
  Program program({"--data", (root.path() / "bestand").string()});
  const auto [status, text] = program.ended();
  EXPECT_EQ(status, 1);
  EXPECT_NE(text.find((root.path() / "bestand").string()), std::string::npos) << text;
}

// First sends bad input that must be refused with a message naming the culprit, then signs up a
// real account and watches each switch change how the program answers that account.
TEST(DataFolder, AdminRoutesFlipTheSwitchesAndRefuseBadInputByName) {
  kestrove::test::TempDir data("data");
  // Port 0 lets the system choose, so tests can run side by side; the chosen port is read from the
  // program's output.
  Program program({"--data", data.path().string(), "--port", "0"});
  const int port = program.port();
  ASSERT_GT(port, 0);
  httplib::Client admin("127.0.0.1", port);
  const auto post = [&](const std::string& path, const std::string& body) {
    auto reply = admin.Post("/admin/" + path, body, "application/json");
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // ending the test. Without a reply the status is 0.
    EXPECT_TRUE(reply);
    return reply ? std::pair{reply->status, json::parse(reply->body, nullptr, false)} : std::pair{0, json()};
  };
  struct Bad {
    const char* path;
    const char* body;
    int status;
    const char* names;
  };
  // Covers a missing field, a malformed address, a body that is not an object, an unknown account,
  // numbers out of range and values of the wrong type. `names` is the text the message must
  // contain: the field, the account or the expected format.
  for (const Bad& bad : std::vector<Bad>{{"invitation", "{}", 400, "email"},
                                         {"invitation", R"({"email":"geen-adres"})", 400, "email"},
                                         {"invitation", "[1]", 400, "JSON"},
                                         {"quota", R"({"email":"niemand@example.test","full":true})", 404, "niemand"},
                                         {"refuse-uploads", R"({"count":-1})", 400, "count"},
                                         {"step-up", R"({"required":"ja"})", 400, "required"},
                                         {"latency", R"({"ms":1e9})", 400, "ms"},
                                         {"freeze", R"({"seconds":"5"})", 400, "seconds"}}) {
    SCOPED_TRACE(std::string(bad.path) + " " + bad.body);
    const auto [status, body] = post(bad.path, bad.body);
    EXPECT_EQ(status, bad.status);
    // The default "" turns a reply without a message into a failed check that prints the body.
    EXPECT_NE(body.value("message", "").find(bad.names), std::string::npos) << body.dump();
  }

  const auto [made, invitation] = post("invitation", R"({"email":"derde@example.test"})");
  ASSERT_EQ(made, 200);
  auto mails = admin.Get("/admin/mails");
  ASSERT_TRUE(mails);
  // The invitation is also sent as mail, and the link in it must be the one the route returned.
  EXPECT_NE(mails->body.find(invitation["link"].get<std::string>()), std::string::npos);
  const Signed who = sign_up_with_folder(port, invitation["token"].get<std::string>());

  httplib::Client api("127.0.0.1", port);
  api.set_bearer_token_auth(who.access_token);
  const auto put = [&](const std::string& bytes) {
    // The path is made from the bytes themselves, so each upload carries the id that belongs to
    // its contents.
    auto reply = api.Put(block_path(who, hex_id(bytes)), bytes, "application/octet-stream");
    return reply ? reply->status : 0;
  };
  // A count of 1 refuses one upload: the first attempt gets 503, and the same block sent again is
  // accepted.
  EXPECT_EQ(post("refuse-uploads", R"({"count":1})").first, 200);
  EXPECT_EQ(put("eerste"), 503);
  EXPECT_EQ(put("eerste"), 200);
  // A full quota answers 413, and setting "bytes" to null lifts it, after which the same block is
  // accepted.
  EXPECT_EQ(post("quota", R"({"email":"derde@example.test","full":true})").first, 200);
  EXPECT_EQ(put("tweede"), 413);
  EXPECT_EQ(post("quota", R"({"email":"derde@example.test","bytes":null})").first, 200);
  EXPECT_EQ(put("tweede"), 200);

  // A freeze holds every reply until it is over; latency slows each one.
  EXPECT_EQ(post("freeze", R"({"seconds":1})").first, 200);
  // The clock starts after the reply to the freeze, when part of the second has already passed.
  // That is why the check below asks for 900 ms and not 1000.
  const auto frozen = std::chrono::steady_clock::now();
  EXPECT_EQ(put("derde"), 200);
  EXPECT_GE(std::chrono::steady_clock::now() - frozen, std::chrono::milliseconds(900));

  // A revocation asks for a fresh second factor while the switch is on.
  EXPECT_EQ(post("step-up", R"({"required":true})").first, 200);
  // The id is random and belongs to no device, so the 403 shows that the second factor is asked
  // for before the device is looked up.
  auto revoke = api.Delete("/api/v1/devices/" + core::Id16::random(core::system_random()).to_uuid_text());
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->status, 403);
  EXPECT_NE(revoke->body.find("step_up_required"), std::string::npos);
}

// Follows one link through its life: made under a session, read by a client without one, read
// again after a restart on the same data, and gone once its owner revokes it.
TEST(DataFolder, AShareLinksRecordIsReadWithoutASessionUntilItIsRevokedAndOutlivesARestart) {
  kestrove::test::TempDir data("data");
  // Held by pointer so that the test can stop the program halfway and start another on the same
  // data.
  auto program = std::make_unique<Program>(std::vector<std::string>{"--data", data.path().string(), "--port", "0"});
  const int port = program->port();
  ASSERT_GT(port, 0);
  // Gets no access token, so whatever it can read is open to anyone who has the link's id.
  httplib::Client opener("127.0.0.1", port);
  const Signed who = sign_up_with_folder(port, admin_invitation(port, "deler@example.test"));
  // Each Api holds its connection open; a server that stops waits for idle connections to time out.
  const auto connect = [&] {
    auto api = client::api::Api::create("http://127.0.0.1:" + std::to_string(port)).value();
    api.set_access_token(who.access_token);
    return api;
  };
  const core::Id16 link = core::Id16::random(core::system_random());
  const core::Id16 node = core::Id16::random(core::system_random());
  auto before = connect();
  // The sealed fields are filler, with a different byte value in each. The record is later
  // expected to name the node, the folder and the owner's address, and to report a password.
  ASSERT_TRUE(client::api::create_link(before, who.folder,
                                       client::api::NewLink{.link_id = link,
                                                            .kind = "file",
                                                            .owner_copy = Bytes(114, 7),
                                                            .node_id = node,
                                                            .link_blob = Bytes(75, 8),
                                                            .key_generation = 1,
                                                            .kdf_params = Bytes(59, 9)}));
  // Stopped and started again on its data and port: the link is still there.
  before = connect();  // the connection above closes
  // Stops the old program before the new one is started. Assigning straight away would start the
  // second while the first still held the port and the data folder.
  program.reset();
  // The same port is asked for by number, so the addresses used by `opener` and `connect` remain
  // right.
  program = std::make_unique<Program>(
      std::vector<std::string>{"--data", data.path().string(), "--port", std::to_string(port)});
  ASSERT_EQ(program->port(), port);

  const auto record = [&](const core::Id16& id) { return opener.Get("/api/v1/links/" + id.to_uuid_text()); };
  const auto found = record(link);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->status, 200) << found->body;
  const auto body = json::parse(found->body);
  EXPECT_EQ(body["kind"], "file");
  EXPECT_EQ(body["folder_id"], who.folder.to_uuid_text());
  EXPECT_EQ(body["node_id"], node.to_uuid_text());
  EXPECT_EQ(body["password"], true);
  EXPECT_EQ(body["owner_email"], "deler@example.test");
  EXPECT_FALSE(body.contains("owner_copy")) << "the owner's sealed copy is the owner's alone";
  // The link's address serves the page that reads the record.
  const auto page = opener.Get("/l/" + link.to_uuid_text());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/api/v1/links/"), std::string::npos);

  // An id that was never made gives 404, while the revoked link below gives 410: the server
  // remembers that it once existed.
  const auto unknown = record(core::Id16::random(core::system_random()));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // The session from before the restart still holds: its owner revokes the link, and it is gone.
  auto api = connect();
  ASSERT_TRUE(client::api::revoke_link(api, who.folder, link));
  const auto revoked = record(link);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 410);
}

// Uploads far more than the allowed memory, so a program that kept the blocks it stored would fail
// the limit, and then checks that they really are on disk.
TEST(DataFolder, AGibibyteUploadKeepsTheServerUnder200MB) {
  kestrove::test::TempDir data("data");
  Program program({"--data", data.path().string(), "--port", "0"});
  const int port = program.port();
  ASSERT_GT(port, 0);
  const Signed who = sign_up_with_folder(port, admin_invitation(port, "groot@example.test"));

  // 256 blocks of 4 MiB, each its own bytes, over one connection as a client uploads them.
  constexpr std::size_t kBlock = 4 << 20;
  // 256 blocks of 4 MiB make 1 GiB, or 1073741824 bytes.
  constexpr std::size_t kBlocks = 256;
  httplib::Client api("127.0.0.1", port);
  api.set_bearer_token_auth(who.access_token);
  api.set_keep_alive(true);
  std::string bytes(kBlock, '\0');
  std::string first_id;
  std::string first;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
      // The multiplication varies the bytes within a block, and the block number in bits 40 to 47
      // sets the blocks apart: at offset 0 the word is just i << 40. Equal blocks would share an
      // id and a file, and the total at the end would come out too low.
      const std::uint64_t word = (at * 0x9e3779b97f4a7c15ULL) ^ (i << 40);
      std::memcpy(bytes.data() + at, &word, 8);
    }
    const std::string id = hex_id(bytes);
    // Just the first block is kept for reading back, so the test does not hold the whole upload
    // itself.
    if (i == 0) {
      first_id = id;
      first = bytes;
    }
    auto reply = api.Put(block_path(who, id), bytes, "application/octet-stream");
    ASSERT_TRUE(reply) << "block " << i;
    ASSERT_EQ(reply->status, 200) << "block " << i;
  }
  // Read while the program is still running. It is a high-water mark, so a peak during an earlier
  // upload counts too.
  const std::uint64_t peak = program.peak_resident();
  // Zero means that the figure could not be read; without this check the limit below would then
  // pass without measuring anything.
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 200u << 20) << "peak resident " << (peak >> 20) << " MiB";
  // The blocks are on disk, whole.
  auto back = api.Get(block_path(who, first_id));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, first);
  std::uintmax_t stored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data.path() / "blocks")) {
    if (entry.is_regular_file()) stored += entry.file_size();
  }
  // Adds up every file under "blocks", so a lost or short block, or a temporary file with bytes in
  // it left behind, would change the total.
  EXPECT_EQ(stored, kBlock * kBlocks);
}

}  // namespace
}  // namespace kestrove::testserver
