// Two devices of one account on the loopback server, end to end: device A enters local changes through the
// intake and pushes them; device B pulls and ends up with the same tree, byte for byte. Then concurrent edits of
// one file, renames that land over the other device's edits, creates cancelled while their push runs (or dies),
// and a push that meets several chain conflicts before its link lands.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove/client/api/blocks.h"
#include "kestrove/sync/cancel.h"
#include "kestrove/sync/items.h"

#include "engine/fetch/fetch.h"
#include "engine/harness.h"
#include "engine/intake/intake.h"
#include "engine/intake/intake_modify.h"
#include "engine/intake/intake_ops.h"
#include "engine/pull/pull.h"
#include "engine/push/push.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/two_devices.h"
#include "store/outbox/chunks.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using model::ItemId;
using model::OpResult;

// Where a node stands in a unit's tree: parent, name, kind.
using Place = std::tuple<std::optional<core::Id16>, std::string, std::uint8_t>;

std::size_t count_of(const EventLog& log, std::string_view message) {
  std::size_t count = 0;
  for (const auto& event : log.events()) count += event.message == message ? 1 : 0;
  return count;
}

// More files than two links hold: the first two links' worth of 100 bytes, the rest of 3,000, so that their
// blocks can be told apart on the wire by kOfferLargeBlock.
constexpr std::size_t kOfferLink = push::kMaxChangeEntries;
constexpr std::size_t kOfferFiles = 2 * kOfferLink + 50;
constexpr std::size_t kOfferLargeBlock = 2048;

class ConvergeTest : public ::testing::Test, protected TwoDevices {
 protected:
  ConvergeTest() : TwoDevices(31) {}

  // The names in A's spool folder (none when it does not exist).
  std::vector<std::string> a_spool_copies() const {
    std::vector<std::string> copies;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(a_->spool_dir(), ignored)) {
      copies.push_back(entry.path().filename().string());
    }
    return copies;
  }
  // B pulls and holds every file A made, cut as A's links were: kOfferLink files to a link, in the order queued.
  void expect_cut_on_b(const std::map<std::string, std::string>& made, const std::vector<std::int64_t>& ops) {
    pull(*b_);
    EXPECT_EQ(files(*b_, b_device_), made);
    const auto at = version_of(*b_, node_of(*a_, ops.front()));
    for (std::size_t i = 0; i < kOfferFiles; ++i) {
      ASSERT_EQ(version_of(*b_, node_of(*a_, ops[i])), at + i / kOfferLink) << "file " << i;
    }
  }

  void SetUp() override {
    chain_.add_folder_node(chain_.owner_device(), root_, "gedeeld");
    harness_.serve(chain_);
    auto a = harness_.open(a_device_, {.events = a_log_.sink()});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    a_ = *a;
    auto b = harness_.open(b_device_, {.events = b_log_.sink()});
    ASSERT_TRUE(b.has_value()) << b.error().message();
    b_ = *b;
    for (Engine* engine : {a_.get(), b_.get()}) {
      for (const auto& pulled : pull_all(*engine)) ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    }
  }

  const core::Id16& unit() const { return chain_.folder(); }
  ItemId root() const { return ItemId{unit(), root_}; }

  std::filesystem::path source(const Device& device, const std::string& name, const std::string& bytes) {
    const auto dir = device.home->path() / "bron";
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  core::Id16 node_of(Engine& engine, std::int64_t op_id) {
    auto row = engine.with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? (*row)->node_id : core::Id16{};
  }
  // Queues the kOfferFiles new files in the root of device A: `made` gets each name and its bytes, `ops` the
  // operations in order.
  void queue_two_links_and_more(std::map<std::string, std::string>& made, std::vector<std::int64_t>& ops) {
    std::vector<NewFile> sources;
    for (std::size_t i = 0; i < kOfferFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f-%04zu.txt", i);
      made[name] = std::string(i < 2 * kOfferLink ? 100 : 3000, static_cast<char>('a' + i % 26));
      sources.push_back(NewFile{name, source(a_device_, name, made[name])});
    }
    auto queued = create_files(*a_, root(), sources);
    ASSERT_TRUE(queued.has_value()) << queued.error().message();
    for (const auto& one : *queued) {
      ASSERT_TRUE(one.has_value()) << one.error().message();
      ops.push_back(*one);
    }
  }

  std::uint64_t version_of(Engine& engine, const core::Id16& node) {
    auto row = engine.with_read([&](store::Connection& c) { return tables::get_node(c, unit(), node); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? (*row)->version : 0;
  }
  std::int64_t create(Engine& engine, const Device& device, const ItemId& parent, const std::string& name,
                      const std::string& bytes) {
    auto op = create_file(engine, parent, name, source(device, name, bytes));
    EXPECT_TRUE(op.has_value()) << op.error().message();
    return op.value_or(0);
  }
  PushReport push(Engine& engine) {
    auto report = push_with(engine, unit(), false);
    EXPECT_TRUE(report.has_value()) << report.error().message();
    return report ? *report : PushReport{};
  }
  void pull(Engine& engine) {
    auto pulled = pull_with(engine, unit(), PullOptions{.ignore_retry_wait = true});
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    EXPECT_EQ(pulled->status, model::FolderStatus::ok());
  }

  // The live tree as the engine's store holds it.
  std::map<core::Id16, Place> tree(Engine& engine) {
    auto rows = engine.with_read([&](store::Connection& c) { return tables::live_nodes_in_folder(c, unit()); });
    EXPECT_TRUE(rows.has_value());
    std::map<core::Id16, Place> out;
    for (const auto& row : rows.value_or(std::vector<tables::NodeRow>{})) {
      out.emplace(row.node_id, Place{row.parent_id, std::string(row.name.begin(), row.name.end()), row.kind});
    }
    return out;
  }
  // The file's current content, fetched from the server by `engine`.
  std::string content(Engine& engine, const Device& device, const core::Id16& node) {
    const auto dir = device.home->path() / "uit";
    std::filesystem::create_directories(dir);
    const auto path = dir / ("f-" + node.to_uuid_text());
    core::CancelFlag never;
    auto fetched = fetch_content_with(engine, unit(), node, std::nullopt, path, never);
    EXPECT_TRUE(fetched.has_value()) << fetched.error().message();
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Every file of the live tree by name, with its content as `engine` fetches it.
  std::map<std::string, std::string> files(Engine& engine, const Device& device) {
    std::map<std::string, std::string> out;
    for (const auto& [node, place] : tree(engine)) {
      if (std::get<2>(place) == 1) out[std::get<1>(place)] = content(engine, device, node);
    }
    return out;
  }

  static void expect_all_done(const PushReport& report, std::size_t count) {
    EXPECT_EQ(report.status, model::FolderStatus::ok());
    EXPECT_EQ(report.outcomes.size(), count);
    for (const auto& outcome : report.outcomes) {
      EXPECT_TRUE(std::holds_alternative<OpResult::Done>(outcome.result.value)) << "op " << outcome.op_id;
    }
  }

};

TEST_F(ConvergeTest, CreatesModifiesRenamesAndDeletesReachTheOtherDevice) {
  constexpr int kFiles = 100;
  auto folder_op = create_folder(*a_, root(), "map");
  ASSERT_TRUE(folder_op.has_value()) << folder_op.error().message();
  const core::Id16 folder = node_of(*a_, *folder_op);
  std::vector<core::Id16> nodes;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "bestand-" + std::to_string(i) + ".txt";
    const std::string bytes = "inhoud " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x');
    nodes.push_back(node_of(*a_, create(*a_, a_device_, root(), name, bytes)));
    expected[name] = bytes;
  }
  expect_all_done(push(*a_), kFiles + 1);

  // A second batch on top: every fifth file modified, renamed (into the folder), deleted.
  std::size_t ops = 0;
  for (int i = 0; i < kFiles; i += 5) {
    const std::string name = "bestand-" + std::to_string(i) + ".txt";
    const auto& node = nodes[static_cast<std::size_t>(i)];
    const std::string bytes = "nieuw " + std::to_string(i);
    auto modified = modify_file(*a_, ItemId{unit(), node}, version_of(*a_, node), source(a_device_, "m", bytes));
    ASSERT_TRUE(modified.has_value()) << modified.error().message();
    expected[name] = bytes;

    const auto& moved = nodes[static_cast<std::size_t>(i + 1)];
    const std::string old_name = "bestand-" + std::to_string(i + 1) + ".txt";
    const std::string new_name = "verplaatst-" + std::to_string(i + 1) + ".txt";
    auto renamed = rename(*a_, ItemId{unit(), moved}, version_of(*a_, moved), ItemId{unit(), folder}, new_name);
    ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
    expected[new_name] = expected[old_name];
    expected.erase(old_name);

    const auto& gone = nodes[static_cast<std::size_t>(i + 2)];
    auto deleted = delete_item(*a_, ItemId{unit(), gone}, version_of(*a_, gone));
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    expected.erase("bestand-" + std::to_string(i + 2) + ".txt");
    ops += 3;
  }
  expect_all_done(push(*a_), ops);

  pull(*b_);
  EXPECT_EQ(tree(*b_), tree(*a_));
  EXPECT_EQ(std::get<0>(tree(*b_).at(nodes[1])), folder);
  EXPECT_EQ(files(*b_, b_device_), expected);
}

// A folder moved out of another and that other thrown away before either change went out (`mv map/sub elders &&
// rm -r map`): the moved folder stays at its new place with its file on both devices, and only what was still
// in the thrown-away folder once the moves are applied, a file moved into it too, is in the trash.
TEST_F(ConvergeTest, AFolderMovedOutBeforeItsOldParentIsThrownAwayStaysWhereItWasMoved) {
  auto gone_op = create_folder(*a_, root(), "map");
  ASSERT_TRUE(gone_op.has_value()) << gone_op.error().message();
  const core::Id16 gone = node_of(*a_, *gone_op);
  auto sub_op = create_folder(*a_, ItemId{unit(), gone}, "sub");
  ASSERT_TRUE(sub_op.has_value()) << sub_op.error().message();
  const core::Id16 sub = node_of(*a_, *sub_op);
  const core::Id16 kept = node_of(*a_, create(*a_, a_device_, ItemId{unit(), sub}, "binnen.txt", "blijft"));
  const core::Id16 stays = node_of(*a_, create(*a_, a_device_, ItemId{unit(), gone}, "oud.txt", "weg"));
  const core::Id16 moved_in = node_of(*a_, create(*a_, a_device_, root(), "erin.txt", "ook weg"));
  expect_all_done(push(*a_), 5);
  pull(*b_);

  auto out = rename(*a_, ItemId{unit(), sub}, version_of(*a_, sub), root(), "elders");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto in = rename(*a_, ItemId{unit(), moved_in}, version_of(*a_, moved_in), ItemId{unit(), gone}, "erin.txt");
  ASSERT_TRUE(in.has_value()) << in.error().message();
  auto thrown = delete_tree(*a_, ItemId{unit(), gone}, version_of(*a_, gone));
  ASSERT_TRUE(thrown.has_value()) << thrown.error().message();
  const auto report = push(*a_);
  EXPECT_EQ(report.status, model::FolderStatus::ok());
  for (const auto& outcome : report.outcomes) {
    // The file's own delete overtakes its rename into the folder: it goes to the trash from where it was.
    if (outcome.op_id == *in) continue;
    EXPECT_TRUE(std::holds_alternative<OpResult::Done>(outcome.result.value)) << "op " << outcome.op_id;
  }
  pull(*a_);
  pull(*b_);

  const std::map<core::Id16, Place> live{{root_, Place{std::nullopt, "gedeeld", 2}},
                                         {sub, Place{root_, "elders", 2}},
                                         {kept, Place{sub, "binnen.txt", 1}}};
  for (auto [engine, device] : {std::tuple{a_.get(), &a_device_}, std::tuple{b_.get(), &b_device_}}) {
    SCOPED_TRACE(engine == a_.get() ? "the device that moved and deleted" : "the other device");
    EXPECT_EQ(tree(*engine), live);
    EXPECT_EQ(files(*engine, *device), (std::map<std::string, std::string>{{"binnen.txt", "blijft"}}));
    auto trashed = trash_all(*engine);
    ASSERT_TRUE(trashed.has_value()) << trashed.error().message();
    std::set<core::Id16> nodes;
    for (const auto& item : *trashed) nodes.insert(item.id.node_id);
    EXPECT_EQ(nodes, (std::set<core::Id16>{gone, stays, moved_in}));
  }
}

TEST_F(ConvergeTest, ConcurrentEditsOfOneFileLeaveOneConflictCopyOnBothDevices) {
  const core::Id16 node = node_of(*a_, create(*a_, a_device_, root(), "samen.txt", "begin"));
  expect_all_done(push(*a_), 1);
  pull(*b_);
  const auto base = version_of(*b_, node);
  ASSERT_EQ(base, version_of(*a_, node));

  auto on_a = modify_file(*a_, ItemId{unit(), node}, base, source(a_device_, "a", "van A"));
  ASSERT_TRUE(on_a.has_value()) << on_a.error().message();
  auto on_b = modify_file(*b_, ItemId{unit(), node}, base, source(b_device_, "b", "van B"));
  ASSERT_TRUE(on_b.has_value()) << on_b.error().message();

  expect_all_done(push(*a_), 1);
  // B pushes second (registering itself as a writer first): its edit lands as a conflict copy.
  const auto report = push(*b_);
  EXPECT_EQ(report.status, model::FolderStatus::ok());
  ASSERT_EQ(report.outcomes.size(), 1u);
  const auto* copy = std::get_if<OpResult::ConflictCopy>(&report.outcomes[0].result.value);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->original, (ItemId{unit(), node}));
  EXPECT_EQ(b_log_.field_of("push afgerond", "status"), "ok");
  EXPECT_EQ(count_of(b_log_, "dit apparaat is nu schrijver in de eenheid"), 1u);

  pull(*a_);
  EXPECT_EQ(tree(*a_), tree(*b_));
  const auto on_both = files(*a_, a_device_);
  EXPECT_EQ(on_both, files(*b_, b_device_));
  ASSERT_EQ(on_both.size(), 2u);
  EXPECT_EQ(on_both.at("samen.txt"), "van A");
  EXPECT_EQ(on_both.at(copy->copy_name), "van B");
}

// Two devices of one account carry the same name text: their conflict copies of one file on one day are told apart
// by the conflict name's counter, and no copy carries an id.
TEST_F(ConvergeTest, TheConflictCopiesOfTwoDevicesOfOneAccountAreToldApartByTheCounter) {
  const core::Id16 node = node_of(*a_, create(*a_, a_device_, root(), "samen.txt", "begin"));
  expect_all_done(push(*a_), 1);
  pull(*b_);
  ASSERT_EQ(harness_.identity_of(a_device_).name, harness_.identity_of(b_device_).name);

  // One round: both edit the same version, `first` pushes first, `second`'s edit lands as a conflict copy.
  int round = 0;
  const auto copy_made_by = [&](Engine& first, const Device& first_device, Engine& second,
                                const Device& second_device) -> std::string {
    pull(*a_);
    pull(*b_);
    const auto base = version_of(*a_, node);
    EXPECT_EQ(base, version_of(*b_, node));
    const auto n = std::to_string(++round);
    EXPECT_TRUE(modify_file(first, ItemId{unit(), node}, base, source(first_device, "x" + n, "eerst " + n)).has_value());
    EXPECT_TRUE(
        modify_file(second, ItemId{unit(), node}, base, source(second_device, "y" + n, "daarna " + n)).has_value());
    expect_all_done(push(first), 1);
    const auto report = push(second);
    if (report.outcomes.size() != 1) return {};
    const auto* copy = std::get_if<OpResult::ConflictCopy>(&report.outcomes[0].result.value);
    return copy != nullptr ? copy->copy_name : std::string();
  };
  const std::string by_b = copy_made_by(*a_, a_device_, *b_, b_device_);
  ASSERT_FALSE(by_b.empty());
  const std::string text = harness_.identity_of(b_device_).name;
  EXPECT_TRUE(by_b.starts_with("samen (conflict van " + text + ", ")) << by_b;
  EXPECT_TRUE(by_b.ends_with(").txt")) << by_b;
  for (const Device* device : {&a_device_, &b_device_}) {
    EXPECT_EQ(by_b.find(device->writer.to_uuid_text().substr(0, 8)), std::string::npos) << by_b;
  }
  // The other device's copy of the same file that day: the same text, the next counter.
  const std::string by_a = copy_made_by(*b_, b_device_, *a_, a_device_);
  EXPECT_EQ(by_a, by_b.substr(0, by_b.size() - std::string_view(").txt").size()) + ", 2).txt");
  pull(*a_);
  pull(*b_);
  EXPECT_EQ(tree(*a_), tree(*b_));
}

TEST_F(ConvergeTest, ALaterQueuedEditFollowsTheConflictCopyOfAnEarlierOne) {
  const core::Id16 node = node_of(*a_, create(*a_, a_device_, root(), "samen.txt", "begin"));
  expect_all_done(push(*a_), 1);
  pull(*b_);
  const auto base = version_of(*b_, node);
  auto on_b = modify_file(*b_, ItemId{unit(), node}, base, source(b_device_, "b", "van B"));
  ASSERT_TRUE(on_b.has_value()) << on_b.error().message();
  expect_all_done(push(*b_), 1);

  // A edits twice without having seen B's edit: the first becomes a conflict copy with a node of its own, and
  // the second, queued behind it, follows onto that node with its node key.
  auto first = modify_file(*a_, ItemId{unit(), node}, base, source(a_device_, "a1", "eerst van A"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = modify_file(*a_, ItemId{unit(), node}, base, source(a_device_, "a2", "daarna van A"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  const auto report = push(*a_);
  EXPECT_EQ(report.status, model::FolderStatus::ok());
  const OpResult::ConflictCopy* copy = nullptr;
  for (const auto& outcome : report.outcomes) {
    if (outcome.op_id == *first) {
      copy = std::get_if<OpResult::ConflictCopy>(&outcome.result.value);
    } else {
      EXPECT_TRUE(std::holds_alternative<OpResult::Done>(outcome.result.value))
          << "op " << outcome.op_id << ": " << model::encode_outcome_at(outcome.result, 0, 0);
    }
  }
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->copy.node_id, node);
  EXPECT_EQ(node_of(*a_, *second), copy->copy.node_id);

  pull(*a_);
  pull(*b_);
  EXPECT_EQ(tree(*a_), tree(*b_));
  const auto on_both = files(*a_, a_device_);
  EXPECT_EQ(on_both, files(*b_, b_device_));
  EXPECT_EQ(on_both, (std::map<std::string, std::string>{{"samen.txt", "van B"}, {copy->copy_name, "daarna van A"}}));
}

// B renames a file that A has since edited; the rename lands on top of A's content. An edit B queued on the old
// version while the rename was on its way must not be moved onto the version the rename made: it would then
// overwrite A's content as if it built on it. It lands as a conflict copy instead.
TEST_F(ConvergeTest, AnEditQueuedWhileARenameLandsOverAnotherEditBecomesAConflictCopy) {
  const core::Id16 node = node_of(*a_, create(*a_, a_device_, root(), "samen.txt", "begin"));
  expect_all_done(push(*a_), 1);
  pull(*b_);
  // B becomes a writer of the unit first, so that its next push offers one link: the rename's.
  auto folder = create_folder(*b_, root(), "van-b");
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  expect_all_done(push(*b_), 1);
  const auto base = version_of(*b_, node);
  auto renamed = rename(*b_, ItemId{unit(), node}, base, root(), "hernoemd.txt");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  auto on_a = modify_file(*a_, ItemId{unit(), node}, base, source(a_device_, "a", "van A"));
  ASSERT_TRUE(on_a.has_value()) << on_a.error().message();
  expect_all_done(push(*a_), 1);

  // B's edit is queued on the old version while B's rename is being offered.
  std::optional<Result<std::int64_t>> edit;
  const auto edited = source(b_device_, "b", "van B");
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (edit || request.method != "POST" || !request.path.ends_with("/changes")) return;
    edit = modify_file(*b_, ItemId{unit(), node}, base, edited);
  });
  auto outcomes = push(*b_).outcomes;
  harness_.server().on_request({});
  ASSERT_TRUE(edit.has_value());
  ASSERT_TRUE(edit->has_value()) << edit->error().message();
  for (auto& outcome : push(*b_).outcomes) outcomes.push_back(std::move(outcome));

  std::map<std::int64_t, OpResult> last;
  for (const auto& outcome : outcomes) last.insert_or_assign(outcome.op_id, outcome.result);
  ASSERT_TRUE(last.contains(**edit));
  const auto* copy = std::get_if<OpResult::ConflictCopy>(&last.at(**edit).value);
  ASSERT_NE(copy, nullptr) << model::encode_outcome_at(last.at(**edit), 0, 0);
  pull(*a_);
  pull(*b_);
  EXPECT_EQ(tree(*a_), tree(*b_));
  EXPECT_EQ(files(*b_, b_device_),
            (std::map<std::string, std::string>{{"hernoemd.txt", "van A"}, {copy->copy_name, "van B"}}));
}

// A queues two renames of one file (x → y → z), and a name swap through a temporary name (a → tmp, b → a,
// tmp → b), before one push; B changes the content of x and a and pushes first. A's first rename of each lands
// over B's content; the second must not be read as a rename made elsewhere: B changed only the content.
TEST_F(ConvergeTest, ASecondQueuedRenameLandsWhenAnotherDeviceChangedOnlyTheContent) {
  const core::Id16 x = node_of(*a_, create(*a_, a_device_, root(), "x.txt", "x begin"));
  const core::Id16 a = node_of(*a_, create(*a_, a_device_, root(), "a.txt", "a begin"));
  const core::Id16 b = node_of(*a_, create(*a_, a_device_, root(), "b.txt", "b begin"));
  expect_all_done(push(*a_), 3);
  pull(*b_);

  const auto renamed = [&](const core::Id16& node, const std::string& name) {
    auto op = rename(*a_, ItemId{unit(), node}, version_of(*a_, node), root(), name);
    EXPECT_TRUE(op.has_value()) << op.error().message();
  };
  renamed(x, "y.txt");
  renamed(x, "z.txt");
  renamed(a, "tmp.txt");
  renamed(b, "a.txt");
  renamed(a, "b.txt");
  for (const auto& node : {x, a}) {
    auto edit = modify_file(*b_, ItemId{unit(), node}, version_of(*b_, node), source(b_device_, "e", "van B"));
    ASSERT_TRUE(edit.has_value()) << edit.error().message();
  }
  const auto by_b = push(*b_);
  ASSERT_EQ(by_b.status, model::FolderStatus::ok());

  const auto report = push(*a_);
  EXPECT_EQ(report.status, model::FolderStatus::ok());
  EXPECT_EQ(report.outcomes.size(), 5u);
  for (const auto& outcome : report.outcomes) {
    EXPECT_TRUE(std::holds_alternative<OpResult::Done>(outcome.result.value))
        << "op " << outcome.op_id << ": " << model::encode_outcome_at(outcome.result, 0, 0);
  }
  pull(*a_);
  pull(*b_);
  EXPECT_EQ(tree(*a_), tree(*b_));
  EXPECT_EQ(std::get<1>(tree(*b_).at(x)), "z.txt");
  EXPECT_EQ(files(*b_, b_device_), (std::map<std::string, std::string>{
                                       {"z.txt", "van B"}, {"b.txt", "van B"}, {"a.txt", "b begin"}}));
}

// A creates folder F with a file and a subfolder in it and pushes; at the file's block upload F's create is
// cancelled. Nothing may land under F, which the server never gets: what was to go under it waits, on this push
// and the next, and both devices keep one tree without orphans.
TEST_F(ConvergeTest, NothingLandsUnderAFolderWhoseCreateWasCancelledInTheSamePush) {
  auto folder_op = create_folder(*a_, root(), "F");
  ASSERT_TRUE(folder_op.has_value()) << folder_op.error().message();
  const core::Id16 folder = node_of(*a_, *folder_op);
  const std::int64_t file_op = create(*a_, a_device_, ItemId{unit(), folder}, "x.txt", "onder F");
  auto inner_op = create_folder(*a_, ItemId{unit(), folder}, "G");
  ASSERT_TRUE(inner_op.has_value()) << inner_op.error().message();
  const std::int64_t deeper_op = create(*a_, a_device_, ItemId{unit(), node_of(*a_, *inner_op)}, "y.txt", "onder G");
  const std::int64_t beside_op = create(*a_, a_device_, root(), "naast.txt", "naast F");

  bool cancelled = false;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (cancelled || request.method != "PUT" || request.path.find("/blocks/") == std::string::npos) return;
    cancelled = true;
    EXPECT_TRUE(cancel(*a_, *folder_op).has_value());
  });
  const auto report = push(*a_);
  harness_.server().on_request({});
  ASSERT_TRUE(cancelled);
  std::map<std::int64_t, OpResult> results;
  for (const auto& outcome : report.outcomes) results.insert_or_assign(outcome.op_id, outcome.result);
  ASSERT_TRUE(results.contains(beside_op));
  EXPECT_TRUE(std::holds_alternative<OpResult::Done>(results.at(beside_op).value));
  for (const std::int64_t op : {file_op, *inner_op, deeper_op}) {
    if (results.contains(op)) {
      EXPECT_FALSE(std::holds_alternative<OpResult::Done>(results.at(op).value))
          << "op " << op << ": " << model::encode_outcome_at(results.at(op), 0, 0);
    }
  }
  expect_all_done(push(*a_), 0);

  pull(*a_);
  pull(*b_);
  EXPECT_EQ(tree(*a_), tree(*b_));
  for (const auto& [node, place] : tree(*b_)) {
    EXPECT_TRUE(!std::get<0>(place) || tree(*b_).contains(*std::get<0>(place))) << std::get<1>(place);
    EXPECT_NE(std::get<1>(place), "x.txt");
    EXPECT_NE(std::get<1>(place), "y.txt");
  }
  EXPECT_EQ(files(*b_, b_device_), (std::map<std::string, std::string>{{"naast.txt", "naast F"}}));
}

// A 1 MiB create is cancelled at its first block upload, which the server refuses as the account is full. The
// push must call it cancelled, not deferred, and let go of its spool copy: nothing else ever will.
TEST_F(ConvergeTest, ACreateCancelledDuringAnUploadThatIsDeferredEndsCancelledWithoutItsCopy) {
  const std::int64_t op = create(*a_, a_device_, root(), "groot.bin", std::string(1024 * 1024, 'q'));
  harness_.server().set_quota(owner_.user, 64 * 1024);
  bool cancelled = false;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (cancelled || request.method != "PUT" || request.path.find("/blocks/") == std::string::npos) return;
    cancelled = true;
    EXPECT_TRUE(cancel(*a_, op).has_value());
  });
  const auto report = push(*a_);
  harness_.server().on_request({});
  ASSERT_TRUE(cancelled);
  ASSERT_EQ(report.outcomes.size(), 1u);
  EXPECT_EQ(report.outcomes[0].result, (OpResult{OpResult::Failed{SyncError::cancelled().message()}}));

  auto row = a_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->state, outbox::OpState::Cancelled);
  EXPECT_EQ((*row)->spool_name, std::nullopt);
  EXPECT_EQ(a_spool_copies(), std::vector<std::string>{});
}

// The same cancel, but the pushing program is killed (a real child process, SIGKILL) while its block upload is
// held. Nothing of that push will ever settle the row; the restart of the program takes over the killed run's
// lease and lets go of the cancelled row's copy in the same opening.
TEST_F(ConvergeTest, ACreateCancelledWhileItsPushIsKilledLosesItsCopyAtTheRestart) {
  const std::int64_t op = create(*a_, a_device_, root(), "groot.bin", std::string(1024 * 1024, 'k'));
  ASSERT_EQ(a_spool_copies().size(), 1u);

  std::atomic<bool> sprung{false};
  std::atomic<bool> released{false};
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (sprung || request.method != "PUT" || request.path.find("/blocks/") == std::string::npos) return;
    EXPECT_TRUE(cancel(*a_, op).has_value());  // the user cancels while the other run uploads
    sprung = true;
    for (int i = 0; i < 6000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = harness_.open(a_device_, {.holder = "app-" + std::to_string(::getpid())});
    if (!opened) ::_exit(2);
    (void)push_with(**opened, unit(), false);
    ::_exit(3);  // never reached the held upload
  }
  for (int i = 0; i < 60'000 && !sprung; ++i) {
    int early = 0;
    if (::waitpid(child, &early, WNOHANG) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool held = sprung;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  released = true;
  harness_.server().on_request({});
  ASSERT_TRUE(held) << "the child ended before its upload: " << status;

  // The leak as the killed run left it: the row is cancelled and still names its copy.
  auto row = a_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->state, outbox::OpState::Cancelled);
  EXPECT_TRUE((*row)->spool_name.has_value());
  EXPECT_EQ(a_spool_copies().size(), 1u);

  auto restarted = harness_.open(a_device_, {});
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  row = a_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->spool_name, std::nullopt);
  EXPECT_EQ(a_spool_copies(), std::vector<std::string>{});
}

TEST_F(ConvergeTest, ChainConflictsAreResolvedAgainUntilTheLinkLands) {
  const core::Id16 node = node_of(*a_, create(*a_, a_device_, root(), "druk.txt", "eindelijk"));
  harness_.server().conflict_next_appends(unit(), 4);
  expect_all_done(push(*a_), 1);
  EXPECT_EQ(count_of(a_log_, "chain_conflict: herbaseren"), 4u);
  // Each conflict was a counted round; the fifth, the last the budget allows, landed.
  EXPECT_EQ(a_log_.field_of("push: nieuwe ronde", "attempt"), "4");

  pull(*b_);
  EXPECT_EQ(files(*b_, b_device_), (std::map<std::string, std::string>{{"druk.txt", "eindelijk"}}));
  EXPECT_TRUE(tree(*b_).contains(node));
}

TEST_F(ConvergeTest, ABudgetSpentOnConflictsDefersEverythingBusy) {
  create(*a_, a_device_, root(), "te-druk.txt", "later");
  harness_.server().conflict_next_appends(unit(), 5);
  const auto report = push(*a_);
  EXPECT_EQ(report.status, model::FolderStatus::paused(model::PauseReason::Busy));
  ASSERT_EQ(report.outcomes.size(), 1u);
  EXPECT_EQ(report.outcomes[0].result, (OpResult{OpResult::Deferred{model::PauseReason::Busy}}));
  EXPECT_EQ(count_of(a_log_, "push: te druk; alles blijft in de wachtrij"), 1u);

  // The next push takes it up again.
  expect_all_done(push(*a_), 1);
}

TEST_F(ConvergeTest, AFailedFinalPullKeepsTheOutcomesAndBecomesTheStatus) {
  create(*a_, a_device_, root(), "laatste.txt", "er staat iets");
  // Once the link is offered, the session lapses: the pull after the rounds cannot load.
  bool offered = false;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (request.method == "POST" && request.path.ends_with("/changes")) offered = true;
    if (offered && request.method == "GET") harness_.server().expire_access_tokens();
  });
  auto report = push_with(*a_, unit(), false);
  harness_.server().on_request({});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(report->outcomes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<OpResult::Done>(report->outcomes[0].result.value));
  EXPECT_NE(report->status, model::FolderStatus::ok());
  EXPECT_EQ(count_of(a_log_, "push: laatste pull mislukt"), 1u);
}

TEST_F(ConvergeTest, ALostAnswerSettlesOnTheNextPushWithoutASecondLink) {
  create(*a_, a_device_, root(), "kwijt.txt", "toch aangekomen");
  auto folder_op = create_folder(*a_, root(), "ook");
  ASSERT_TRUE(folder_op.has_value()) << folder_op.error().message();
  std::size_t offers = 0;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (request.method == "POST" && request.path.ends_with("/changes")) ++offers;
  });
  harness_.server().drop_reply_after_next_append(unit());
  const auto lost = push(*a_);
  EXPECT_NE(lost.status, model::FolderStatus::ok());
  ASSERT_EQ(lost.outcomes.size(), 2u);
  for (const auto& outcome : lost.outcomes) {
    EXPECT_TRUE(std::holds_alternative<OpResult::Deferred>(outcome.result.value)) << "op " << outcome.op_id;
  }

  // The user pushes again at once (the pull after a lost answer waits otherwise): the view decides.
  auto settled = push_with(*a_, unit(), true);
  ASSERT_TRUE(settled.has_value()) << settled.error().message();
  expect_all_done(*settled, 2);
  harness_.server().on_request({});
  EXPECT_EQ(count_of(a_log_, "al vastgelegd; geen nieuwe schakel"), 2u);
  EXPECT_EQ(offers, 1u);  // the link that landed, never offered again

  pull(*b_);
  EXPECT_EQ(tree(*b_), tree(*a_));
  EXPECT_EQ(files(*b_, b_device_), (std::map<std::string, std::string>{{"kwijt.txt", "toch aangekomen"}}));
}

TEST_F(ConvergeTest, AFullAccountLetsDeletionsThroughAndKeepsNewContentQueued) {
  const core::Id16 gone = node_of(*a_, create(*a_, a_device_, root(), "weg.txt", "mag weg"));
  expect_all_done(push(*a_), 1);
  // Nearly full: room for a small link, not for the new file's block.
  harness_.server().set_quota(owner_.user, 64 * 1024);
  const std::string big(256 * 1024, 'g');
  const std::int64_t added = create(*a_, a_device_, root(), "erbij.txt", big);
  auto deleted = delete_item(*a_, ItemId{unit(), gone}, version_of(*a_, gone));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();

  const auto full = push(*a_);
  EXPECT_EQ(full.status, model::FolderStatus::paused(model::PauseReason::QuotaFull));
  ASSERT_EQ(full.outcomes.size(), 2u);
  for (const auto& outcome : full.outcomes) {
    if (outcome.op_id == added) {
      EXPECT_EQ(outcome.result, (OpResult{OpResult::Deferred{model::PauseReason::QuotaFull}}));
    } else {
      EXPECT_TRUE(std::holds_alternative<OpResult::Done>(outcome.result.value)) << "the deletion";
    }
  }
  pull(*b_);
  EXPECT_FALSE(tree(*b_).contains(gone));
  EXPECT_TRUE(files(*b_, b_device_).empty());

  // Room again: the new file follows.
  harness_.server().set_quota(owner_.user, std::nullopt);
  expect_all_done(push(*a_), 1);
  pull(*b_);
  EXPECT_EQ(files(*b_, b_device_), (std::map<std::string, std::string>{{"erbij.txt", big}}));
}

// Many new files go out several at once (at most the transfer bound at a time): a full account holds what does not
// fit, each file lands once or waits whole, and once there is room again the rest follows.
TEST_F(ConvergeTest, ManyNewFilesGoOutSeveralAtOnceAndAFullAccountHoldsTheRest) {
  // Room for some of the first eight files, not for all.
  harness_.server().set_quota(owner_.user, 64 * 1024);
  std::map<std::string, std::string> made;
  const auto make = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string name = "klein-" + std::to_string(i) + ".bin";
      made[name] = std::string(16 * 1024, static_cast<char>('a' + i));
      create(*a_, a_device_, root(), name, made[name]);
    }
  };
  make(0, 8);
  const auto full = push(*a_);
  EXPECT_EQ(full.status, model::FolderStatus::paused(model::PauseReason::QuotaFull));
  ASSERT_EQ(full.outcomes.size(), 8u);
  std::size_t waiting = 0;
  for (const auto& outcome : full.outcomes) {
    if (outcome.result == OpResult{OpResult::Deferred{model::PauseReason::QuotaFull}}) {
      ++waiting;
    } else {
      EXPECT_TRUE(std::holds_alternative<OpResult::Done>(outcome.result.value)) << "op " << outcome.op_id;
    }
  }
  EXPECT_GT(waiting, 0u);
  pull(*b_);
  const auto landed = files(*b_, b_device_);
  EXPECT_EQ(landed.size(), 8 - waiting);
  for (const auto& [name, bytes] : landed) EXPECT_EQ(bytes, made.at(name)) << name;

  // Room again, and more files: the first block uploads each wait (a while at most) for a second one, until two
  // were seen at once; one file after the other would never show two.
  harness_.server().set_quota(owner_.user, std::nullopt);
  make(8, 14);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t in_flight = 0;
  std::size_t most = 0;
  std::size_t puts = 0;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (request.method != "PUT" || request.path.find("/blocks/") == std::string::npos) return;
    std::unique_lock lock(mutex);
    ++puts;
    most = std::max(most, ++in_flight);
    changed.notify_all();
    if (puts <= kDefaultTransfers) changed.wait_for(lock, std::chrono::seconds(2), [&] { return most >= 2; });
    --in_flight;
  });
  expect_all_done(push(*a_), waiting + 6);
  harness_.server().on_request({});
  EXPECT_GE(most, 2u);
  EXPECT_LE(most, kDefaultTransfers);
  pull(*b_);
  EXPECT_EQ(files(*b_, b_device_), made);
}

// B deletes a file while A has edits of it queued; A's push brings the file back under a new id, and B restores
// the original from its trash beside it ("(hersteld)"). Both are edited on B. When A then deletes the restored
// original, its delete lands on that item and not on the one A's edit brought back: B's edit of that one stays.
TEST_F(ConvergeTest, ADeleteOfARestoredOriginalDoesNotFollowTheRecreationOfIt) {
  const core::Id16 node = node_of(*a_, create(*a_, a_device_, root(), "f.txt", "begin"));
  expect_all_done(push(*a_), 1);
  pull(*b_);
  const auto base = version_of(*b_, node);

  auto first = modify_file(*a_, ItemId{unit(), node}, base, source(a_device_, "a1", "eerst van A"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = modify_file(*a_, ItemId{unit(), node}, base, source(a_device_, "a2", "daarna van A"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_TRUE(delete_item(*b_, ItemId{unit(), node}, base).has_value());
  expect_all_done(push(*b_), 1);
  push(*a_);
  pull(*a_);
  pull(*b_);
  core::Id16 back{};
  for (const auto& [id, place] : tree(*b_)) {
    if (std::get<1>(place) == "f.txt") back = id;
  }
  ASSERT_NE(back, core::Id16{}) << "A's edit brought the file back";
  ASSERT_NE(back, node);

  auto restored = restore(*b_, ItemId{unit(), node});
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  push(*b_);
  pull(*b_);
  ASSERT_TRUE(modify_file(*b_, ItemId{unit(), back}, version_of(*b_, back), source(b_device_, "b1", "van B op f"))
                  .has_value());
  ASSERT_TRUE(modify_file(*b_, ItemId{unit(), node}, version_of(*b_, node), source(b_device_, "b2", "van B op hersteld"))
                  .has_value());
  push(*b_);
  pull(*a_);
  const auto on_a = tree(*a_);
  ASSERT_TRUE(on_a.contains(node)) << "A sees the restored original";
  ASSERT_TRUE(delete_item(*a_, ItemId{unit(), node}, version_of(*a_, node)).has_value());
  push(*a_);
  pull(*a_);
  pull(*b_);
  EXPECT_EQ(tree(*a_), tree(*b_));
  const auto on_both = files(*a_, a_device_);
  EXPECT_EQ(on_both, files(*b_, b_device_));
  EXPECT_EQ(on_both, (std::map<std::string, std::string>{{"f.txt", "van B op f"}}));
}

// A's edit of a file B changed meanwhile lands as a conflict copy. A edits its copy, and the answer to that link is
// lost; A edits the copy again on the version it knows. Only A wrote the copy since: the next push settles the
// first edit from the view and lands the second on the copy, with no copy of the copy.
TEST_F(ConvergeTest, AnEditOfAnOwnCopyAfterALostAnswerIsNoConflictAgain) {
  const core::Id16 node = node_of(*a_, create(*a_, a_device_, root(), "f.txt", "begin"));
  expect_all_done(push(*a_), 1);
  pull(*b_);
  const auto base = version_of(*b_, node);
  ASSERT_TRUE(modify_file(*b_, ItemId{unit(), node}, base, source(b_device_, "b1", "van B")).has_value());
  expect_all_done(push(*b_), 1);
  ASSERT_TRUE(modify_file(*a_, ItemId{unit(), node}, base, source(a_device_, "a1", "eerst van A")).has_value());
  push(*a_);
  pull(*a_);
  core::Id16 copy{};
  for (const auto& [id, place] : tree(*a_)) {
    if (std::get<2>(place) == 1 && id != node) copy = id;
  }
  ASSERT_NE(copy, core::Id16{}) << "A's edit stands beside B's";

  const auto known = version_of(*a_, copy);
  ASSERT_TRUE(modify_file(*a_, ItemId{unit(), copy}, known, source(a_device_, "a2", "tweede van A")).has_value());
  harness_.server().drop_reply_after_next_append(unit());
  push(*a_);
  ASSERT_TRUE(modify_file(*a_, ItemId{unit(), copy}, version_of(*a_, copy), source(a_device_, "a3", "derde van A"))
                  .has_value());
  // The user pushes again at once (the pull after a lost answer waits otherwise): the view decides.
  auto settled = push_with(*a_, unit(), true);
  ASSERT_TRUE(settled.has_value()) << settled.error().message();
  for (const auto& outcome : settled->outcomes) {
    EXPECT_TRUE(std::holds_alternative<OpResult::Done>(outcome.result.value)) << "op " << outcome.op_id;
  }
  push(*a_);
  pull(*a_);
  pull(*b_);
  EXPECT_EQ(files(*a_, a_device_).size(), 2u) << "no copy of the copy";
  EXPECT_EQ(content(*a_, a_device_, copy), "derde van A");
  EXPECT_EQ(tree(*a_), tree(*b_));
}

// A edits a file twice while B changes it, then pulls B's version before pushing and edits that too. The two
// edits on the old version become one conflict copy (the second lands on the copy); the edit made on B's version
// lands on the file itself, on top of B's: it is no copy of the copy, nor a copy of its own. Also where the answer
// to the link that made the copy is lost, and the next push settles it from the view.
TEST_F(ConvergeTest, AnEditMadeOnThePulledVersionStaysOnTheFileWhenEarlierEditsBecomeACopy) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the copy's answer lost" : "every answer heard");
    const std::string name = lost ? "g" : "f";
    const core::Id16 node = node_of(*a_, create(*a_, a_device_, root(), name + ".txt", "begin"));
    expect_all_done(push(*a_), 1);
    pull(*b_);
    const auto base = version_of(*b_, node);
    ASSERT_TRUE(modify_file(*b_, ItemId{unit(), node}, base, source(b_device_, "b1", "van B" + name)).has_value());
    expect_all_done(push(*b_), 1);
    const auto before = files(*a_, a_device_).size();

    ASSERT_TRUE(modify_file(*a_, ItemId{unit(), node}, base, source(a_device_, "a1", "eerst van A" + name)).has_value());
    ASSERT_TRUE(modify_file(*a_, ItemId{unit(), node}, base, source(a_device_, "a2", "daarna van A" + name)).has_value());
    pull(*a_);
    const auto seen = version_of(*a_, node);
    ASSERT_GT(seen, base) << "A sees B's version";
    ASSERT_TRUE(modify_file(*a_, ItemId{unit(), node}, seen, source(a_device_, "a3", "van A op B" + name)).has_value());
    if (lost) {
      harness_.server().drop_reply_after_next_append(unit());
      push(*a_);
      ASSERT_TRUE(push_with(*a_, unit(), true).has_value());
    }
    push(*a_);
    push(*a_);
    pull(*a_);
    pull(*b_);
    EXPECT_EQ(content(*a_, a_device_, node), "van A op B" + name);
    const auto on_a = files(*a_, a_device_);
    std::map<std::string, std::size_t> held;
    for (const auto& [file, bytes] : on_a) ++held[bytes];
    EXPECT_EQ(held["van A op B" + name], 1u) << "the edit on B's version is in no copy";
    EXPECT_EQ(held["daarna van A" + name], 1u) << "a copy holds A's last edit on the old version";
    EXPECT_EQ(held["eerst van A" + name], 0u) << "the first edit on the old version is no copy of its own";
    EXPECT_EQ(on_a.size(), before + 1) << "one copy, the second edit on it";
    EXPECT_EQ(on_a, files(*b_, b_device_));
    EXPECT_EQ(tree(*a_), tree(*b_));
  }
}

// Small new files go out in groups that share their plan, gate and confirmation transactions (with one file per
// group as the table's other case). The account fills up in the middle of the groups: a block counts as confirmed
// only when the server holds it, what did not land waits whole with its plan, and once there is room the next
// push finishes every file and sends no confirmed block a second time.
class ConvergeGroupTest : public ConvergeTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ConvergeGroupTest, SmallNewFilesConfirmOnlyTheBlocksTheServerHolds) {
  {
    a_.reset();
    auto reopened = harness_.open(a_device_, {.events = a_log_.sink(), .push_group = GetParam()});
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    a_ = *reopened;
    std::mutex mutex;
    std::vector<std::string> puts;  // the block paths PUT, in order
    harness_.server().on_request([&](const testserver::RecordedRequest& request) {
      if (request.method != "PUT" || request.path.find("/blocks/") == std::string::npos) return;
      std::scoped_lock lock(mutex);
      puts.push_back(request.path);
    });
    std::map<std::string, std::string> made;
    for (int i = 0; i < 12; ++i) {
      const std::string name = "klein-" + std::to_string(i) + ".bin";
      made[name] = std::string(16 * 1024, static_cast<char>('A' + i));
      create(*a_, a_device_, root(), name, made[name]);
    }
    // Room for some of the blocks (and their link), not for all twelve.
    harness_.server().set_quota(owner_.user, 80 * 1024);
    const auto full = push(*a_);
    EXPECT_EQ(full.status, model::FolderStatus::paused(model::PauseReason::QuotaFull));
    // No link named a block the server does not hold (it would refuse it, and the push make new blocks).
    EXPECT_EQ(count_of(a_log_, "chain_rejected (unknown-block): opnieuw versleutelen uit de spool"), 0u);

    // Every confirmed block of a file that waits is on the server.
    auto open = a_->with_read([&](store::Connection& conn) { return outbox::open_outbox(conn, unit()); });
    ASSERT_TRUE(open.has_value());
    ASSERT_FALSE(open->empty());
    std::set<std::string> confirmed;
    for (const auto& row : *open) {
      auto plan = a_->with_read([&](store::Connection& conn) { return outbox::upload_chunks(conn, row.op_id); });
      ASSERT_TRUE(plan.has_value());
      for (const auto& chunk : *plan) {
        if (!chunk.confirmed) continue;
        auto held = a_->api().has_block(unit(), chunk.chunk_id);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(*held) << "op " << row.op_id << " block " << chunk.idx << " confirmed, not on the server";
        confirmed.insert(client::api::block_path(unit(), chunk.chunk_id));
      }
    }
    pull(*b_);
    for (const auto& [name, bytes] : files(*b_, b_device_)) EXPECT_EQ(bytes, made.at(name)) << name;

    harness_.server().set_quota(owner_.user, std::nullopt);
    {
      std::scoped_lock lock(mutex);
      // Every confirmed block was sent by the first push, under the path the second one is checked against.
      for (const auto& path : confirmed) {
        EXPECT_NE(std::find(puts.begin(), puts.end(), path), puts.end()) << "confirmed block " << path << " never sent";
      }
      puts.clear();
    }
    const auto rest = push(*a_);
    EXPECT_EQ(rest.status, model::FolderStatus::ok());
    harness_.server().on_request({});
    for (const auto& path : puts) EXPECT_FALSE(confirmed.contains(path)) << "confirmed block " << path << " sent again";
    pull(*b_);
    EXPECT_EQ(files(*b_, b_device_), made);
  }
}

// 0: the engine's default group; 1: every file alone.
INSTANTIATE_TEST_SUITE_P(Groups, ConvergeGroupTest, ::testing::Values(std::size_t{0}, std::size_t{1}));

// A group's small copies send the block sealed when their plan was cut, its larger ones (above what a group keeps
// in memory) read and seal theirs again: either way each block goes once, under the id its plan names, and the
// other device gets every file whole, the empty one too.
TEST_F(ConvergeTest, AGroupsSmallAndLargerFilesEachSendTheBlockTheirPlanNames) {
  std::mutex mutex;
  std::map<std::string, std::size_t> puts;  // block path → times PUT
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    if (request.method != "PUT" || request.path.find("/blocks/") == std::string::npos) return;
    std::scoped_lock lock(mutex);
    ++puts[request.path];
  });
  std::map<std::string, std::string> made;
  const std::size_t sizes[] = {0, 5 * 1024, 200 * 1024, 64 * 1024, 64 * 1024 + 1, 3, 300 * 1024, 4096};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string name = "gemengd-" + std::to_string(i) + ".bin";
    std::string bytes(sizes[i], '\0');
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + i * 7) & 0xFF);
    made[name] = bytes;
    create(*a_, a_device_, root(), name, bytes);
  }
  const auto report = push(*a_);
  harness_.server().on_request({});
  EXPECT_EQ(report.status, model::FolderStatus::ok());
  {
    std::scoped_lock lock(mutex);
    EXPECT_EQ(puts.size(), std::size(sizes));
    for (const auto& [path, times] : puts) EXPECT_EQ(times, 1u) << path;
  }
  pull(*b_);
  EXPECT_EQ(files(*b_, b_device_), made);
}

// More files than one link holds: a round offers each link as soon as its files are up while the later files still
// upload, or (the engine told to) only after all are up. Either way the links are the same, in the same order —
// the first thousand files, the next thousand, the rest — and the other device gets every file; when the first
// link's answer is lost on the way, the push stops with nothing half done, and the next push settles that link
// from the view and offers only the rest.
struct OfferCase {
  const char* name;
  bool after_uploads;
  bool lose_first_answer;
};

class ConvergeOfferTest : public ConvergeTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(ConvergeOfferTest, LinksGoOutInTheOrderAndCutOfAllFilesTogether) {
  const OfferCase& c = GetParam();
  a_.reset();
  auto reopened = harness_.open(a_device_, {.events = a_log_.sink(), .offer_after_uploads = c.after_uploads});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  a_ = *reopened;

  std::map<std::string, std::string> made;
  std::vector<std::int64_t> ops;
  ASSERT_NO_FATAL_FAILURE(queue_two_links_and_more(made, ops));

  // While links go out during the uploads, the blocks of the last files wait until the first link has arrived:
  // it must, as the round offers it once the file after its thousand is up. The record: 'P' a block of the first
  // files, 'L' a link, 'B' a block of the last files once it went on.
  std::mutex mutex;
  std::condition_variable linked_cv;
  bool linked = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string order;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    const bool block = request.method == "PUT" && request.path.find("/blocks/") != std::string::npos;
    const bool link = request.method == "POST" && request.path.ends_with("/changes");
    if (!block && !link) return;
    std::unique_lock lock(mutex);
    if (link) {
      linked = true;
      order += 'L';
      linked_cv.notify_all();
      return;
    }
    if (request.body_size < kOfferLargeBlock) {
      order += 'P';
      return;
    }
    if (!c.after_uploads) {
      if (!deadline) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      linked_cv.wait_until(lock, *deadline, [&] { return linked; });
    }
    order += 'B';
  });
  if (c.lose_first_answer) harness_.server().drop_reply_after_next_append(unit());
  const auto first = push(*a_);
  PushReport second;
  if (c.lose_first_answer) {
    EXPECT_EQ(first.status, model::FolderStatus::paused(model::PauseReason::Offline));
    for (const auto& outcome : first.outcomes) {
      EXPECT_TRUE(std::holds_alternative<OpResult::Deferred>(outcome.result.value)) << "op " << outcome.op_id;
    }
    auto again = push_with(*a_, unit(), true);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    second = *again;
  }
  harness_.server().on_request({});
  {
    std::scoped_lock lock(mutex);
    const auto first_link = order.find('L');
    ASSERT_NE(first_link, std::string::npos);
    if (c.after_uploads) {
      EXPECT_LT(order.find_last_of("PB"), first_link) << "a link went out before every block was up";
    } else {
      EXPECT_LT(first_link, order.rfind('B')) << "no link went out while blocks were still on their way";
    }
    // Each link offered once: the lost one is settled from the view, not offered again.
    EXPECT_EQ(std::count(order.begin(), order.end(), 'L'), 3);
  }
  if (c.lose_first_answer) {
    expect_all_done(second, kOfferFiles);
    EXPECT_EQ(count_of(a_log_, "al vastgelegd; geen nieuwe schakel"), kOfferLink);
  } else {
    expect_all_done(first, kOfferFiles);
  }
  // The settled copies go while the push goes on (its later links, its last pull); none is left once it returns.
  EXPECT_EQ(a_spool_copies(), std::vector<std::string>{});

  // The cut: the first thousand files in one link, the next thousand in the next, the rest in the last.
  expect_cut_on_b(made, ops);
}

// The pushing program is killed (a real child process, SIGKILL) the moment the server has applied its first link
// and before the answer reaches it, while the blocks of its last files are still on their way. The restart settles
// that link from the view, offers only the rest, and the other device gets every file in the same cut; nothing is
// left in the spool.
TEST_F(ConvergeTest, APushKilledAfterItsFirstLinkWhileLaterFilesUploadLosesNothing) {
  std::map<std::string, std::string> made;
  std::vector<std::int64_t> ops;
  ASSERT_NO_FATAL_FAILURE(queue_two_links_and_more(made, ops));

  std::mutex mutex;
  std::condition_variable linked_cv;
  std::size_t links = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::atomic<pid_t> child{0};
  std::atomic<bool> killed{false};
  bool held_too_long = false;
  harness_.server().on_request([&](const testserver::RecordedRequest& request) {
    const bool link = request.method == "POST" && request.path.ends_with("/changes");
    const bool large = request.method == "PUT" && request.path.find("/blocks/") != std::string::npos &&
                       request.body_size >= kOfferLargeBlock;
    std::unique_lock lock(mutex);
    if (link) {
      ++links;
      linked_cv.notify_all();
    } else if (large && !killed) {
      // Held until the kill: the first link has to go out while these are still on their way.
      if (!deadline) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      if (!linked_cv.wait_until(lock, *deadline, [&] { return killed.load(); })) held_too_long = true;
    }
  });
  harness_.server().on_reply([&](const testserver::RecordedRequest& request, int status) {
    if (killed || status != 200 || request.method != "POST" || !request.path.ends_with("/changes")) return;
    std::scoped_lock lock(mutex);
    ::kill(child.load(), SIGKILL);
    killed = true;
    linked_cv.notify_all();
  });
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto opened = harness_.open(a_device_, {.holder = "app-" + std::to_string(::getpid())});
    if (!opened) ::_exit(2);
    (void)push_with(**opened, unit(), false);
    ::_exit(3);  // the push ended before its first link was applied
  }
  child = pid;
  int status = 0;
  for (int i = 0; i < 120'000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (i + 1 == 120'000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  ASSERT_TRUE(killed) << "the child ended before its first link: " << status;
  ASSERT_TRUE(WIFSIGNALED(status));
  {
    std::scoped_lock lock(mutex);
    EXPECT_FALSE(held_too_long) << "the first link waited for the blocks of the last files";
  }

  a_.reset();
  auto restarted = harness_.open(a_device_, {.events = a_log_.sink()});
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  a_ = *restarted;
  auto report = push_with(*a_, unit(), true);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  harness_.server().on_request({});
  harness_.server().on_reply({});
  expect_all_done(*report, kOfferFiles);
  EXPECT_EQ(count_of(a_log_, "al vastgelegd; geen nieuwe schakel"), kOfferLink);
  {
    std::scoped_lock lock(mutex);
    EXPECT_EQ(links, 3u);  // the killed run's first link was never offered again
  }
  EXPECT_EQ(a_spool_copies(), std::vector<std::string>{});

  expect_cut_on_b(made, ops);
}

INSTANTIATE_TEST_SUITE_P(Offers, ConvergeOfferTest,
                         ::testing::Values(OfferCase{"WhileUploading", false, false},
                                           OfferCase{"AfterUploads", true, false},
                                           OfferCase{"WhileUploadingFirstAnswerLost", false, true},
                                           OfferCase{"AfterUploadsFirstAnswerLost", true, true}),
                         [](const auto& offer_case) { return std::string(offer_case.param.name); });

}  // namespace
}  // namespace kestrove::sync::engine::test
