#include "engine/splits_share_fixture.h"

namespace kestrove::sync::engine::test {

void ShareFolderTest::SetUp() {
  chain_.add_folder_node(chain_.owner_device(), root_, "thuis");
  harness_.serve(chain_);
  open_a();
  auto b = harness_.open(b_device_, {.events = b_log_.sink()});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  b_ = *b;
  pull_everything(*a_);
  pull_everything(*b_);
}

void ShareFolderTest::open_a() {
  auto a = harness_.open(a_device_, {.events = a_log_.sink()});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  a_ = *a;
}

core::Id16 ShareFolderTest::node_of(Engine& engine, std::int64_t op_id) {
  auto row = engine.with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
  EXPECT_TRUE(row.has_value() && row->has_value());
  return row && *row ? (*row)->node_id : core::Id16{};
}

core::Id16 ShareFolderTest::make_source() {
  auto folder_op = create_folder(*a_, root(), "bron");
  EXPECT_TRUE(folder_op.has_value()) << folder_op.error().message();
  const core::Id16 folder = node_of(*a_, folder_op.value_or(0));
  auto sub_op = create_folder(*a_, {unit(), folder}, "sub");
  EXPECT_TRUE(sub_op.has_value()) << sub_op.error().message();
  const core::Id16 sub = node_of(*a_, sub_op.value_or(0));
  add_file({unit(), folder}, "een.txt", "de eerste inhoud");
  add_file({unit(), folder}, "twee.txt", std::string(70'000, 'b'));
  add_file({unit(), sub}, "drie.txt", "diep in de map");
  auto pushed = push_with(*a_, unit(), false);
  EXPECT_TRUE(pushed.has_value()) << pushed.error().message();
  EXPECT_EQ(pushed.value_or(PushReport{}).status, model::FolderStatus::ok());
  pull_everything(*b_);
  return folder;
}

void ShareFolderTest::add_file(const model::ItemId& parent, const std::string& name, const std::string& bytes) {
  const auto dir = a_device_.home->path() / "bron-bestanden";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  auto op = create_file(*a_, parent, name, path);
  EXPECT_TRUE(op.has_value()) << op.error().message();
  contents_[name] = bytes;
}

void ShareFolderTest::pull_everything(Engine& engine) {
  for (const auto& pulled : pull_all(engine)) ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
}

std::vector<core::Id16> ShareFolderTest::local_units(Engine& engine) {
  auto rows = engine.with_read([](store::Connection& c) { return store::tables::list_folders(c); });
  EXPECT_TRUE(rows.has_value());
  std::vector<core::Id16> out;
  for (const auto& row : rows.value_or(std::vector<store::tables::FolderRow>{})) out.push_back(row.folder_id);
  return out;
}

std::size_t ShareFolderTest::open_ops(Engine& engine) {
  std::size_t count = 0;
  for (const auto& each : local_units(engine)) {
    auto rows = engine.with_read([&](store::Connection& c) { return outbox::open_outbox(c, each); });
    EXPECT_TRUE(rows.has_value());
    count += rows ? rows->size() : 0;
  }
  return count;
}

std::int64_t ShareFolderTest::split_id_of(Engine& engine, const core::Id16& new_unit) {
  auto row = engine.with_read([&](store::Connection& c) { return store::tables::get_split_by_unit(c, new_unit); });
  EXPECT_TRUE(row.has_value() && row->has_value());
  return row && *row ? (*row)->id : 0;
}

SplitState ShareFolderTest::drive(Engine& engine, std::int64_t split_id, int rounds) {
  auto steps = engine_split_steps(engine);
  const core::CancelFlag never;
  SplitState state;
  for (int i = 0; i < rounds; ++i) {
    auto advanced = advance_by_id(engine, steps, split_id, never, true);
    EXPECT_TRUE(advanced.has_value()) << advanced.error().message();
    if (!advanced) return state;
    state = advanced->state;
    if (std::holds_alternative<SplitState::Done>(state.value) ||
        std::holds_alternative<SplitState::Failed>(state.value))
      return state;
    push_and_pull(engine);
  }
  return state;
}

int ShareFolderTest::drive_passes(Engine& engine, int passes) {
  auto steps = engine_split_steps(engine);
  const core::CancelFlag never;
  for (int i = 0; i < passes; ++i) {
    auto pass = advance_splits_inner(engine, steps, never);
    EXPECT_TRUE(pass.has_value()) << pass.error().message();
    if (!pass) return i;
    for (const auto& failure : pass->failures) ADD_FAILURE() << failure.message();
    if (!pass->failures.empty() || !pass->changed) return i;
    push_and_pull(engine);
  }
  return passes;
}

void ShareFolderTest::push_and_pull(Engine& engine) {
  auto units = local_units(engine);
  std::erase(units, unit());
  units.push_back(unit());
  for (const auto& each : units) {
    auto pushed = push_with(engine, each, false);
    EXPECT_TRUE(pushed.has_value()) << pushed.error().message();
  }
  pull_everything(engine);
}

ShareFolderTest::Tree ShareFolderTest::tree(Engine& engine, const core::Id16& of) {
  auto rows = engine.with_read([&](store::Connection& c) { return store::tables::live_nodes_in_folder(c, of); });
  EXPECT_TRUE(rows.has_value());
  std::map<core::Id16, const store::tables::NodeRow*> by_id;
  const auto all = rows.value_or(std::vector<store::tables::NodeRow>{});
  for (const auto& row : all) by_id.emplace(row.node_id, &row);
  Tree out;
  for (const auto& row : all) {
    std::string path;
    const store::tables::NodeRow* at = &row;
    while (at->parent_id) {
      path = "/" + std::string(at->name.begin(), at->name.end()) + path;
      const auto up = by_id.find(*at->parent_id);
      if (up == by_id.end()) {
        path = "?" + path;
        break;
      }
      at = up->second;
    }
    out.emplace(path, Entry{row.kind, row.mount});
  }
  return out;
}

std::optional<store::tables::NodeRow> ShareFolderTest::root_row(Engine& engine, const core::Id16& of) {
  auto rows = engine.with_read([&](store::Connection& c) { return store::tables::live_nodes_in_folder(c, of); });
  for (const auto& row : rows.value_or(std::vector<store::tables::NodeRow>{})) {
    if (!row.parent_id) return row;
  }
  return std::nullopt;
}

std::map<std::string, std::string> ShareFolderTest::files(Engine& engine, const Device& device, const core::Id16& of) {
  auto rows = engine.with_read([&](store::Connection& c) { return store::tables::live_nodes_in_folder(c, of); });
  std::map<std::string, std::string> out;
  const auto dir = device.home->path() / "uit";
  std::filesystem::create_directories(dir);
  for (const auto& row : rows.value_or(std::vector<store::tables::NodeRow>{})) {
    if (row.kind != 1) continue;
    const auto path = dir / ("f-" + row.node_id.to_uuid_text());
    const core::CancelFlag never;
    auto fetched = fetch_content_with(engine, of, row.node_id, std::nullopt, path, never);
    EXPECT_TRUE(fetched.has_value()) << fetched.error().message();
    std::ifstream in(path, std::ios::binary);
    out[std::string(row.name.begin(), row.name.end())] = {std::istreambuf_iterator<char>(in),
                                                          std::istreambuf_iterator<char>()};
  }
  return out;
}

bool ShareFolderTest::listed_on_server(Engine& engine, const core::Id16& of) {
  auto listed = engine.api().list_folders();
  EXPECT_TRUE(listed.has_value());
  for (const auto& folder : listed.value_or(std::vector<client::api::FolderSummary>{})) {
    if (folder.folder_id == of) return true;
  }
  return false;
}

void ShareFolderTest::expect_shared(Engine& engine, const Device& device, const core::Id16& new_unit) {
  const Tree home = tree(engine, unit());
  EXPECT_EQ(home, (Tree{{"", Entry{2, std::nullopt}}, {"/bron", Entry{2, new_unit}}}));
  auto new_root = root_row(engine, new_unit);
  ASSERT_TRUE(new_root.has_value());
  EXPECT_EQ(std::string(new_root->name.begin(), new_root->name.end()), "bron");
  EXPECT_EQ(tree(engine, new_unit), (Tree{{"", Entry{2, std::nullopt}},
                                          {"/een.txt", Entry{1, std::nullopt}},
                                          {"/twee.txt", Entry{1, std::nullopt}},
                                          {"/sub", Entry{2, std::nullopt}},
                                          {"/sub/drie.txt", Entry{1, std::nullopt}}}));
  EXPECT_EQ(files(engine, device, new_unit), contents_);
}

}  // namespace kestrove::sync::engine::test
