// The start-up check against a scripted core: what it asks, in which order, and what it registers.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "call/call.h"
#include "call/core_buffer.h"
#include "call/startup.h"
#include "core/stub_core.h"

namespace kestrove::kern {
namespace {

using call::StartupOutcome;

// Builds the log entries a complete pass should leave, in probe order. The names come from the
// bindings' own probe list, so a new probe extends the expectation without an edit here.
std::vector<std::string> all_checksums() {
  std::vector<std::string> names;
  for (const auto& probe : call::checksum_probes()) names.push_back("checksum:" + std::string(probe.name));
  return names;
}

class Startup : public ::testing::Test {
 protected:
  // The scripted replies and the log outlive a test, so without this a version of 29 set by one
  // test would fail the next.
  void SetUp() override { stub::reset(); }
};

TEST_F(Startup, PassesThenRegistersBothTablesAfterEveryCheck) {
  EXPECT_EQ(call::check_core(), StartupOutcome::Passed);
  std::vector<std::string> expected = {"version"};
  for (const auto& name : all_checksums()) expected.push_back(name);
  expected.push_back("register:changelistener");
  expected.push_back("register:fetchprogress");
  EXPECT_EQ(stub::startup_log(), expected);
  // Compares addresses, not contents: the core must have been given the very tables the bindings
  // expose.
  EXPECT_EQ(stub::change_listener_table(), &call::change_listener_vtable());
  EXPECT_EQ(stub::fetch_progress_table(), &call::fetch_progress_vtable());
}

TEST_F(Startup, AnotherContractVersionAsksNothingFurther) {
  stub::set_contract_version(29);
  EXPECT_EQ(call::check_core(), StartupOutcome::VersionMismatch);
  EXPECT_EQ(stub::startup_log(), std::vector<std::string>{"version"});
}

// Whichever checksum differs, the check stops there: nothing after it is asked and nothing is registered.
TEST_F(Startup, TheFirstDifferingChecksumEndsTheCheck) {
  const auto probes = call::checksum_probes();
  // Resets on each pass so that just one checksum is wrong and the log starts empty.
  for (std::size_t wrong = 0; wrong < probes.size(); ++wrong) {
    stub::reset();
    // The sum is computed as int and cast back, so an expected 65535 becomes 0 and still differs.
    stub::set_checksum(probes[wrong].name, static_cast<std::uint16_t>(probes[wrong].expected + 1));
    EXPECT_EQ(call::check_core(), StartupOutcome::ChecksumMismatch) << probes[wrong].name;
    std::vector<std::string> expected = {"version"};
    // The bound is inclusive because the differing checksum is itself asked: with wrong = 2 the
    // log holds the version and three checksums.
    for (std::size_t i = 0; i <= wrong; ++i) expected.push_back("checksum:" + std::string(probes[i].name));
    EXPECT_EQ(stub::startup_log(), expected) << probes[wrong].name;
  }
}

// The bindings check every checksum the C header declares, no more and no fewer.
TEST_F(Startup, EveryChecksumOfTheHeaderIsChecked) {
  std::ifstream in(KESTROVE_FFI_HEADER);
  std::stringstream header;
  header << in.rdbuf();
  const std::string text = header.str();
  const std::regex declaration(R"(uint16_t kestrove_ffi_checksum_(\w+)\(void\))");
  std::set<std::string> declared;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration); it != std::sregex_iterator(); ++it) {
    declared.insert((*it)[1]);
  }
  std::set<std::string> checked;
  for (const auto& probe : call::checksum_probes()) checked.insert(std::string(probe.name));
  // An unreadable header gives empty text and no matches; this stops two empty sets from passing
  // as equal.
  EXPECT_FALSE(declared.empty());
  EXPECT_EQ(checked, declared);
  // The set drops repeated names, so a probe listed twice shows up only as a smaller size than the
  // list's.
  EXPECT_EQ(checked.size(), call::checksum_probes().size()) << "a checksum is asked twice";
}

// These run in a fresh process each, where no call has been made yet.
TEST(StartupDeathTest, AMismatchStopsTheFirstCall) {
  // This style runs the test binary again for each death statement, so the child doesn't inherit a
  // start-up check already done in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        stub::reset();
        stub::set_contract_version(29);
        call::free_buffer(CoreBuffer{0, 0, nullptr});
      },
      "binding contract version does not match");
  // Needs a first probe whose expected checksum isn't 1, or nothing would mismatch.
  EXPECT_DEATH(
      {
        stub::reset();
        stub::set_checksum(call::checksum_probes()[0].name, 1);
        static_cast<void>(call::lower_text("x"));
      },
      "interface checksum of the core does not match");
}

TEST(StartupDeathTest, TwoFirstCallsAtOnceRunTheCheckOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code. Both threads are joined before the log is read; a
  // check run twice would give two version asks and four registrations, hence exit code 1.
  EXPECT_EXIT(
      {
        stub::reset();
        std::thread a([] { call::free_buffer(call::lower_text("a")); });
        std::thread b([] { call::free_buffer(call::lower_text("b")); });
        a.join();
        b.join();
        int registrations = 0;
        for (const auto& event : stub::startup_log()) registrations += event.starts_with("register:") ? 1 : 0;
        std::exit(stub::version_asks() == 1 && registrations == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrove::kern
