// Randomized runs of two or three devices sharing one unit, or several when folders are shared and items move
// between units (model_driver.h says what each run checks): plain, with server faults, and with a device's program
// killed and restarted (after a time, at an engine phase, or at a named point). A fixed set of seeds runs in every
// test pass; ModelTest.Replay runs the seed in KESTROVE_MODEL_SEED, and scripts/soak runs random seeds through it
// for as long as it is given.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/model_driver.h"

namespace kestrove::sync::engine::test {
namespace {

// Phases: crash children killed at an engine phase (model_kills.h) rather than at a request or a time. Points:
// killed the k-th time they pass a named point (model_points.h), which a replay meets again.
enum class Mode { Plain, Faults, Crash, Phases, Points };

struct ModelCase {
  std::uint64_t seed;
  int devices;
  Mode mode;
  int steps = 40;
  bool units = false;  // shares and moves between units among the operations
  // A device (or each) also runs the extension's engine.
  bool extension = false;
};

const char* mode_text(Mode mode) {
  switch (mode) {
    case Mode::Faults:
      return "faults";
    case Mode::Crash:
      return "crash";
    case Mode::Phases:
      return "phases";
    case Mode::Points:
      return "points";
    case Mode::Plain:
      break;
  }
  return "plain";
}

std::string case_name(const ::testing::TestParamInfo<ModelCase>& info) {
  std::string mode = mode_text(info.param.mode);
  mode[0] = static_cast<char>(mode[0] - 'a' + 'A');
  return (info.param.extension ? "Extension" : "") + mode + (info.param.units ? "Units" : "") + "Seed" +
         std::to_string(info.param.seed) + "Devices" + std::to_string(info.param.devices);
}

ModelOptions options_for(int devices, int steps, Mode mode, bool units = false, bool extension = false) {
  ModelOptions options{.devices = devices, .steps = steps};
  options.units = units;
  if (mode == Mode::Faults) options.faults = model_faults();
  options.crashes = mode == Mode::Crash || mode == Mode::Phases || mode == Mode::Points;
  options.phase_kills = mode == Mode::Phases;
  options.point_kills = mode == Mode::Points;
  options.extension = extension;
  options.replay = std::string("KESTROVE_MODEL_MODE=") + mode_text(mode) +
                   " KESTROVE_MODEL_DEVICES=" + std::to_string(devices) +
                   " KESTROVE_MODEL_STEPS=" + std::to_string(steps) + (units ? " KESTROVE_MODEL_UNITS=1" : "") +
                   (extension ? " KESTROVE_MODEL_EXTENSION=1" : "");
  return options;
}

class ModelSeedTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelSeedTest, DevicesConvergeOnWhatTheModelExpects) {
  const auto& param = GetParam();
  ModelRun run(param.seed, options_for(param.devices, param.steps, param.mode, param.units, param.extension));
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
                      ModelCase{1093971407713625096ULL, 2, Mode::Crash, 40, true},  // a refused move, then a delete
                      // A file edited, taken along by a split and moved back out of the new unit.
                      ModelCase{1038867226991494883ULL, 2, Mode::Plain, 40, true},
                      // A move's round killed after it made the node's fetched version its spool copy.
                      ModelCase{709487952341265341ULL, 2, Mode::Phases, 40, true},
                      ModelCase{267792611558405122ULL, 2, Mode::Phases, 40, true},
                      // A file moved into a shared folder's unit and back by the other device before the first
                      // move's delete went out.
                      ModelCase{975563908000392486ULL, 2, Mode::Crash, 40, true},
                      // A folder moved into a shared folder's unit while the other device added a file to it.
                      ModelCase{460368505654262712ULL, 2, Mode::Crash, 40, true, true},
                      // A conflict copy moved into a shared folder's unit, then restored from the trash.
                      ModelCase{224249367842559779ULL, 2, Mode::Phases, 40, true},
                      // An edit recreated a file another device deleted; a later edit of the recreated file.
                      ModelCase{543901014542702508ULL, 2, Mode::Crash, 40, true},
                      // A split's move ended as a duplicate, the other device changed the copy, the split moved
                      // the file again onto that copy.
                      ModelCase{608938698254034897ULL, 2, Mode::Phases, 40, true},
                      // Two edits pushed as a conflict copy, the pull after it cut short at the copy's first
                      // version, then the same device deleted the copy it saw with its older edit.
                      ModelCase{96605868693479255ULL, 2, Mode::Phases, 40, true},
                      // A killed child's push made a conflict copy of its own edit; the other device's edit of
                      // that copy then became a second copy.
                      ModelCase{1140694369400208243ULL, 2, Mode::Crash, 40, true},
                      // Two edits pushed as a conflict copy, the pull after it cut short at the copy's first
                      // version, then the same device wrote on the copy it saw with its older edit.
                      ModelCase{574442192755118307ULL, 2, Mode::Phases, 40},
                      // An edit recreating a file another device deleted, killed after its key was made for the new
                      // id; the other device restored the original, so the edit went back to its own node.
                      ModelCase{1090938915056534639ULL, 2, Mode::Points, 40},
                      // Both devices moved one folder out of a shared folder's unit, each to another place.
                      ModelCase{376600260877188556ULL, 2, Mode::Phases, 40, true},
                      // An edit of a file the device's own split had moved recreated it; the split took it along.
                      ModelCase{584196369343520165ULL, 2, Mode::Phases, 40, true},
                      // A conflict copy both devices moved out of a shared folder's unit, one of them back into
                      // it: the copy lives on twice, as conflict copies of each other.
                      ModelCase{1139951802491902188ULL, 2, Mode::Phases, 40, true},
                      // A file the sharing device renamed at the source after its split planned the file's move:
                      // the move ends as a duplicate and the file stands in both units.
                      ModelCase{1134062291057148977ULL, 2, Mode::Plain, 40, true},
                      // Both devices shared one folder; one moved a subfolder out of the other's unit into its own,
                      // the id that subfolder had kept in the first split.
                      ModelCase{646090400917016552ULL, 2, Mode::Phases, 40, true},
                      // A split's move ended as a duplicate; the device edited the copy in the new unit, and the
                      // split's second move carried the source's older edit onto that copy.
                      ModelCase{683633220601494475ULL, 2, Mode::Faults, 40, true},
                      // An edit recreated a file another device deleted; the recreated file was moved into a
                      // shared folder's unit, and the original restored from the trash brought it back as well.
                      ModelCase{260911644739358353ULL, 2, Mode::Phases, 40, true},
                      // An edit recreated a file another device deleted, which then restored the original beside
                      // it; the first device's delete of the restored original went to the recreated file.
                      ModelCase{86128089447319037ULL, 2, Mode::Crash, 40, true},
                      // Edits on an old version became a conflict copy; the device's later edits, made on the
                      // version its pull showed, followed the copy and became copies of it.
                      ModelCase{487686692063731937ULL, 2, Mode::Phases, 40, true},
                      // A split took the node a device's edit had recreated a file as; the device restored that
                      // node from the trash the split left behind: held twice, nothing lost.
                      ModelCase{902853334000685047ULL, 2, Mode::Crash, 40, true},
                      // A file edited at the source of a split (the split's copy of it stands in the new unit
                      // under the same id), then the folder deleted with the edit: it goes to the trash.
                      ModelCase{468311615044313550ULL, 2, Mode::Phases, 40, true},
                      // A file moved into a shared folder's unit on its old version while the other device edited
                      // it: the copy landed, the delete at the source lost, and the first device then deleted the
                      // folder the edited file stayed in (it went to the trash with the edit).
                      ModelCase{989326257589050188ULL, 2, Mode::Phases, 40, true}),
    case_name);

// With the extension's engine beside the application's, and with kills by phase.
INSTANTIATE_TEST_SUITE_P(ModelTestExtension, ModelSeedTest,
                         ::testing::Values(ModelCase{200, 2, Mode::Plain, 40, false, true},
                                           ModelCase{201, 3, Mode::Faults, 40, false, true},
                                           ModelCase{202, 2, Mode::Crash, 40, false, true},
                                           ModelCase{203, 2, Mode::Phases, 40, false, true},
                                           ModelCase{204, 3, Mode::Phases, 40},
                                           // A rename that landed over another device's edit, with an edit of
                                           // the same file queued behind it.
                                           ModelCase{414488496040165754ULL, 2, Mode::Crash, 40, true, true},
                                           // A split's child restored into the shared folder after its move.
                                           ModelCase{546416379989265880ULL, 2, Mode::Phases, 40, true, true},
                                           // Edits of a file another device deleted recreate it; the closing
                                           // pull fails, and the device deletes the file while it still shows
                                           // the content before its last edit.
                                           ModelCase{898036967435028835ULL, 2, Mode::Faults, 40, false, true},
                                           // A file renamed into a folder whose delete then lost (the folder
                                           // got the file); a later delete of a folder above it took it along.
                                           ModelCase{601613792312376483ULL, 2, Mode::Crash, 40, false, true},
                                           // A file deleted in a shared folder's new unit, restored from the
                                           // trash its move left at the source, and edited where it was deleted.
                                           ModelCase{632866802485138949ULL, 2, Mode::Plain, 40, true, true},
                                           // A folder moved out of a shared folder's unit and, by the other
                                           // device, straight back onto the source the first move still had
                                           // to delete.
                                           ModelCase{1096777940109680840ULL, 2, Mode::Phases, 40, true, true},
                                           // A split's move of a folder its device then renamed ended as a
                                           // duplicate, with a file the other device had put into the folder.
                                           ModelCase{17691713682973835ULL, 2, Mode::Phases, 40, true, true},
                                           // In a crash child: an edit of a file in a folder being shared, the
                                           // file's move into the new unit refused as busy, then a delete of
                                           // the folder, which takes the edited file along into the trash.
                                           ModelCase{595139373602404464ULL, 2, Mode::Points, 40, true, true},
                                           // Children killed at named points, with units and the extension's
                                           // engine: at blocks requests and replies, at a file removal and a reply.
                                           ModelCase{502, 2, Mode::Points, 40, true, true},
                                           ModelCase{503, 2, Mode::Points, 40, true, true}),
                         case_name);

// One kill phase at a time: every crash child is killed at that phase, and the run shows that the phase was met
// (a child was killed there) and that the devices still converge.
struct PhaseCase {
  KillPhase phase;
  std::uint64_t seed;
  bool extension = false;
};

class ModelPhaseTest : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(ModelPhaseTest, AKillAtThePhaseLeavesNothingLostOrLeftOver) {
  const auto& param = GetParam();
  auto options = options_for(2, 40, Mode::Phases, false, param.extension);
  options.kill_phase = param.phase;
  options.replay += " KESTROVE_MODEL_PHASE=" + std::string(phase_name(param.phase));
  ModelRun run(param.seed, options);
  EXPECT_TRUE(run.run()) << run.report();
  const auto killed = run.kills_by_phase().find(param.phase);
  EXPECT_TRUE(killed != run.kills_by_phase().end() && killed->second > 0)
      << "no child was killed at " << phase_name(param.phase) << "\n"
      << run.report();
}

std::string phase_case_name(const ::testing::TestParamInfo<PhaseCase>& info) {
  std::string name;
  bool upper = true;
  for (const char c : phase_name(info.param.phase)) {
    if (c == '-') {
      upper = true;
      continue;
    }
    name.push_back(upper ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return name + "Seed" + std::to_string(info.param.seed) + (info.param.extension ? "Extension" : "");
}

INSTANTIATE_TEST_SUITE_P(ModelTestPhase, ModelPhaseTest,
                         ::testing::Values(PhaseCase{KillPhase::Intake, 301}, PhaseCase{KillPhase::IntakeCommit, 302},
                                           PhaseCase{KillPhase::Upload, 303}, PhaseCase{KillPhase::Offer, 304},
                                           PhaseCase{KillPhase::Settle, 305, true}, PhaseCase{KillPhase::PullLoad, 306},
                                           PhaseCase{KillPhase::PullWrite, 307, true}),
                         phase_case_name);

// One named point at a time: every crash child is killed the k-th time it passes that point (the seed picks k),
// and the run shows that the point was met (a child was killed there) and that the devices still converge.
struct PointCase {
  std::string_view point;
  std::uint64_t seed;
  bool extension = false;
};

class ModelPointTest : public ::testing::TestWithParam<PointCase> {};

TEST_P(ModelPointTest, AKillAtThePointLeavesNothingLostOrLeftOver) {
  const auto& param = GetParam();
  auto options = options_for(2, 40, Mode::Points, false, param.extension);
  options.kill_point = named_point_index(param.point);
  ASSERT_TRUE(options.kill_point.has_value()) << param.point;
  options.replay += " KESTROVE_MODEL_POINT=" + std::string(param.point);
  ModelRun run(param.seed, options);
  EXPECT_TRUE(run.run()) << run.report();
  const auto killed = run.kills_by_point().find(std::string(param.point));
  EXPECT_TRUE(killed != run.kills_by_point().end() && killed->second > 0)
      << "no child was killed at " << param.point << "\n"
      << run.report();
}

std::string point_case_name(const ::testing::TestParamInfo<PointCase>& info) {
  std::string name;
  bool upper = true;
  for (const char c : info.param.point) {
    if (c == '-') {
      upper = true;
      continue;
    }
    name.push_back(upper ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return name + "Seed" + std::to_string(info.param.seed) + (info.param.extension ? "Extension" : "");
}

INSTANTIATE_TEST_SUITE_P(ModelTestPoint, ModelPointTest,
                         ::testing::Values(PointCase{"fs-copy-deferred-before", 311},
                                           PointCase{"fs-rename-sync-file-and-dir-after", 312},
                                           PointCase{"fs-remove-file-after", 318},
                                           PointCase{"store-commit-before", 313},
                                           PointCase{"store-commit-after", 314, true},
                                           PointCase{"server-blocks-request", 315},
                                           PointCase{"server-changes-reply", 316, true},
                                           PointCase{"server-others-reply", 317}),
                         point_case_name);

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
// default, "crash", "phases" or "points"), KESTROVE_MODEL_DEVICES (2), KESTROVE_MODEL_STEPS (40),
// KESTROVE_MODEL_EXTENSION (1: the seed gives devices the extension's engine too), KESTROVE_MODEL_PHASE (with
// "phases": kill only at this phase), KESTROVE_MODEL_POINT (with "points": kill only at this named point; the seed
// still picks k) and KESTROVE_MODEL_UNITS (1: shares and moves between units among the operations; 0, the default:
// one unit). KESTROVE_MODEL_VERBOSE prints the operations of a run that passed too.
TEST(ModelTest, Replay) {
  const auto seed = replay_seed();
  if (!seed) GTEST_SKIP() << "KESTROVE_MODEL_SEED is not set";
  const char* mode_env = std::getenv("KESTROVE_MODEL_MODE");
  const std::string_view mode = mode_env != nullptr ? mode_env : "faults";
  auto options = options_for(number_from_env("KESTROVE_MODEL_DEVICES", 2), number_from_env("KESTROVE_MODEL_STEPS", 40),
                             mode == "plain"    ? Mode::Plain
                             : mode == "crash"  ? Mode::Crash
                             : mode == "phases" ? Mode::Phases
                             : mode == "points" ? Mode::Points
                                                : Mode::Faults,
                             number_from_env("KESTROVE_MODEL_UNITS", 0) != 0,
                             number_from_env("KESTROVE_MODEL_EXTENSION", 0) != 0);
  if (const char* phase = std::getenv("KESTROVE_MODEL_PHASE"); phase != nullptr && *phase != '\0') {
    for (const auto candidate : kKillPhases) {
      if (phase_name(candidate) == phase) options.kill_phase = candidate;
    }
    ASSERT_TRUE(options.kill_phase.has_value()) << "unknown KESTROVE_MODEL_PHASE " << phase;
    options.replay += " KESTROVE_MODEL_PHASE=" + std::string(phase);
  }
  if (const char* point = std::getenv("KESTROVE_MODEL_POINT"); point != nullptr && *point != '\0') {
    options.kill_point = named_point_index(point);
    ASSERT_TRUE(options.kill_point.has_value()) << "unknown KESTROVE_MODEL_POINT " << point;
    options.replay += " KESTROVE_MODEL_POINT=" + std::string(point);
  }
  ModelRun run(*seed, options);
  const bool ok = run.run();
  EXPECT_TRUE(ok) << run.report();
  if (ok && std::getenv("KESTROVE_MODEL_VERBOSE") != nullptr) std::cout << run.report();
  std::cout << "model run seed " << *seed << " (" << mode << (options.extension ? ", extension" : "")
            << "): " << run.operations() << " operations, faults dealt: " << run.fault_counts().faults()
            << ", crashes: " << run.crashes() << ", kills by phase: " << describe_kills(run.kills_by_phase())
            << ", kills by point: " << describe_point_kills(run.kills_by_point())
            << ", contents checked: " << run.oracle_verdict().checked << ", "
            << (ok ? "converged" : "FAILED") << "\n";
}

}  // namespace
}  // namespace kestrove::sync::engine::test
