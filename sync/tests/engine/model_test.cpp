// Randomized runs of two or three devices sharing one unit, or several when folders are shared and items move
// between units (model_driver.h says what each run checks): plain, with server faults, and with a device's program
// killed at random points and restarted. A fixed set of seeds runs in every test pass; ModelTest.Replay runs the seed
// in KESTROVE_MODEL_SEED, and scripts/soak runs random seeds through it for as long as it is given.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/model_driver.h"

namespace kestrove::sync::engine::test {
namespace {

enum class Mode { Plain, Faults, Crash };

struct ModelCase {
  std::uint64_t seed;
  int devices;
  Mode mode;
  int steps = 40;
  bool units = false;  // shares and moves between units among the operations
};

std::string case_name(const ::testing::TestParamInfo<ModelCase>& info) {
  const char* mode = info.param.mode == Mode::Faults ? "Faults" : info.param.mode == Mode::Crash ? "Crash" : "Plain";
  return std::string(mode) + (info.param.units ? "Units" : "") + "Seed" + std::to_string(info.param.seed) + "Devices" +
         std::to_string(info.param.devices);
}

ModelOptions options_for(int devices, int steps, Mode mode, bool units = false) {
  ModelOptions options{.devices = devices, .steps = steps};
  options.units = units;
  if (mode == Mode::Faults) options.faults = model_faults();
  options.crashes = mode == Mode::Crash;
  options.replay = std::string("KESTROVE_MODEL_MODE=") +
                   (mode == Mode::Faults  ? "faults"
                    : mode == Mode::Crash ? "crash"
                                          : "plain") +
                   " KESTROVE_MODEL_DEVICES=" + std::to_string(devices) +
                   " KESTROVE_MODEL_STEPS=" + std::to_string(steps) + (units ? " KESTROVE_MODEL_UNITS=1" : "");
  return options;
}

class ModelSeedTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelSeedTest, DevicesConvergeOnWhatTheModelExpects) {
  const auto& param = GetParam();
  ModelRun run(param.seed, options_for(param.devices, param.steps, param.mode, param.units));
  EXPECT_TRUE(run.run()) << run.report();
}

INSTANTIATE_TEST_SUITE_P(
    ModelTest, ModelSeedTest,
    ::testing::Values(ModelCase{1, 2, Mode::Plain}, ModelCase{2, 2, Mode::Plain}, ModelCase{3, 3, Mode::Plain},
                      ModelCase{100, 2, Mode::Plain, 60}, ModelCase{103, 3, Mode::Plain, 60},
                      ModelCase{4, 2, Mode::Faults}, ModelCase{5, 2, Mode::Faults}, ModelCase{6, 3, Mode::Faults},
                      ModelCase{101, 3, Mode::Faults, 60}, ModelCase{104, 2, Mode::Faults, 60},
                      ModelCase{107, 3, Mode::Faults, 60}, ModelCase{7, 2, Mode::Crash}, ModelCase{9, 2, Mode::Crash},
                      ModelCase{102, 2, Mode::Crash, 60}, ModelCase{105, 3, Mode::Crash, 60},
                      ModelCase{110, 2, Mode::Crash, 60},
                      // Several units: shares and moves between units among the operations.
                      ModelCase{51, 3, Mode::Plain, 60, true}, ModelCase{58, 3, Mode::Plain, 60, true},
                      ModelCase{60, 3, Mode::Faults, 60, true}, ModelCase{83, 3, Mode::Faults, 60, true},
                      ModelCase{55, 3, Mode::Crash, 60, true}, ModelCase{62, 3, Mode::Crash, 60, true},
                      // A folder shared, restored from the trash and shared again.
                      ModelCase{104, 3, Mode::Crash, 60, true},
                      // A file edited, taken along by a split and moved back out of the new unit.
                      ModelCase{1038867226991494883ULL, 2, Mode::Plain, 40, true}),
    case_name);

// The server's random switch set deals only the faults asked for, counts them, and stops when cleared.
TEST(ModelTest, TheServersRandomFaultsAreDealtCountedAndEnded) {
  Harness harness;
  kestrove::test::TestChain chain{7};
  chain.add_folder_node(chain.owner_device(), chain.new_node(), "gedeeld");
  harness.serve(chain);
  const Account& owner = harness.adopt(chain.owner());
  Device& device = harness.add_chain_device(owner, chain.owner_device());
  auto engine = harness.open(device);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();

  testserver::RandomFaults faults;
  faults.seed = 11;
  faults.server_error = 1.0;
  harness.server().set_random_faults(faults);
  for (const auto& pulled : pull_all(**engine))
    EXPECT_FALSE(pulled.has_value() && pulled->status == model::FolderStatus::ok());
  const auto counts = harness.server().random_fault_counts();
  EXPECT_GT(counts.requests, 0u);
  EXPECT_EQ(counts.server_error, counts.requests);
  EXPECT_EQ(counts.faults(), counts.server_error);

  harness.server().set_random_faults({});
  EXPECT_EQ(harness.server().random_fault_counts().requests, 0u);
  harness.clock()->advance(60LL * 60 * 1000);
  for (const auto& pulled : pull_all(**engine)) {
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    EXPECT_EQ(pulled->status, model::FolderStatus::ok());
  }
  EXPECT_EQ(harness.server().random_fault_counts().requests, 0u);
}

int number_from_env(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// One seed from the environment: KESTROVE_MODEL_SEED, with KESTROVE_MODEL_MODE ("plain" or "faults", the
// default, or "crash"), KESTROVE_MODEL_DEVICES (2), KESTROVE_MODEL_STEPS (40) and KESTROVE_MODEL_UNITS (1: shares
// and moves between units among the operations; 0, the default: one unit). KESTROVE_MODEL_VERBOSE prints
// the operations of a run that passed too.
TEST(ModelTest, Replay) {
  const auto seed = replay_seed();
  if (!seed) GTEST_SKIP() << "KESTROVE_MODEL_SEED is not set";
  const char* mode_text = std::getenv("KESTROVE_MODEL_MODE");
  const std::string_view mode = mode_text != nullptr ? mode_text : "faults";
  ModelRun run(*seed,
               options_for(number_from_env("KESTROVE_MODEL_DEVICES", 2), number_from_env("KESTROVE_MODEL_STEPS", 40),
                           mode == "plain"   ? Mode::Plain
                           : mode == "crash" ? Mode::Crash
                                             : Mode::Faults,
                           number_from_env("KESTROVE_MODEL_UNITS", 0) != 0));
  const bool ok = run.run();
  EXPECT_TRUE(ok) << run.report();
  if (ok && std::getenv("KESTROVE_MODEL_VERBOSE") != nullptr) std::cout << run.report();
  std::cout << "model run seed " << *seed << " (" << mode << "): " << run.operations()
            << " operations, faults dealt: " << run.fault_counts().faults() << ", crashes: " << run.crashes() << ", "
            << (ok ? "converged" : "FAILED") << "\n";
}

}  // namespace
}  // namespace kestrove::sync::engine::test
