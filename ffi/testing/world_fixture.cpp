// A unit of Ana's on the loopback server with a pushed file, made through her devices' engines (the engine tests'
// harness) outside a running test and handed to C.
#include "kestrove_ffi_world_fixture.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/random.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/items.h"
#include "kestrove/sync/keys.h"
#include "kestrove/sync/sync.h"

#include "engine/harness.h"

namespace {

namespace fs = std::filesystem;
namespace engine = kestrove::sync::engine;
using engine::test::Account;
using engine::test::Device;

// 9 MiB is 9,437,184 bytes, so source() writes groot.bin in 144 full blocks of 64 KiB. C callers
// get the same constant from kestrove_test_world_file_size.
constexpr std::uint64_t kFileSize = 9 * 1024 * 1024;

// The id an item has on the C surface: the unit's UUID text, a slash, then the node's, 36 + 1 + 36
// = 73 characters.
std::string item_text(const kestrove::core::Id16& unit, const kestrove::core::Id16& node) {
  return unit.to_uuid_text() + "/" + node.to_uuid_text();
}

// Turns a failed setup step into an exception, so that the World constructor can stop at any
// point; kestrove_test_world_new prints `what` and returns null.
void need(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// A file of `size` bytes in the device's home, byte i being kestrove_test_world_file_byte(i).
fs::path source(const Device& device, const std::string& name, std::uint64_t size) {
  const auto dir = device.home->path() / "bron";
  fs::create_directories(dir);
  const auto path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(64 * 1024, '\0');
  // `written` advances by a whole block even after a short one, which still ends the loop: for
  // size 100, n is 100, then written becomes 65536 and the test fails.
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    const auto n = std::min<std::uint64_t>(block.size(), size - written);
    // The pattern is indexed by the offset in the file, not in the block, so a reader can check a
    // byte at any position without knowing the block size.
    for (std::uint64_t i = 0; i < n; ++i) block[i] = static_cast<char>(kestrove_test_world_file_byte(written + i));
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
  // The stream is closed as the function returns, so buffered bytes are flushed before the caller
  // hands the path to an engine.
  return path;
}

class World {
 public:
  World() {
    auto phone = open(ana_phone_, "app-1");
    kestrove::core::Id16 own_root;
    make_unit(*phone, "Kestrove", true, own_root_unit_, own_root);
    make_unit(*phone, "gedeeld", false, unit_, root_);
    need(engine::folders(*phone).has_value(), "the phone's unit list");
    for (const auto& unit : {own_root_unit_, unit_}) need(engine::pull_with(*phone, unit, {}).has_value(), "the phone's pull");
    auto op = engine::create_file(*phone, {unit_, root_}, "groot.bin", source(ana_phone_, "groot.bin", kFileSize));
    need(op.has_value(), "the file's create");
    need(engine::push_with(*phone, unit_, true).has_value(), "the file's push");
    // The create returns only an operation id; the node id the tests need is looked up from it.
    // The result has two layers, the call's own success and whether an item was found, and both
    // are required.
    auto item = engine::item_by_op(*phone, *op);
    need(item.has_value() && item->has_value(), "the pushed file's item");
    file_id_ = item_text(unit_, (*item)->id.node_id);
    // The phone's engine lets go: the tests open their own cores over its profile and database.
    phone.reset();

    // These texts are kept as members because the C getters return pointers into them; nothing in
    // this class changes them after construction.
    home_ = ana_phone_.home->path().string();
    db_path_ = ana_phone_.db_path().string();
    temp_dir_ = (ana_phone_.home->path() / "tmp").string();
    unit_text_ = unit_.to_uuid_text();
    root_text_ = item_text(unit_, root_);
    member_id_ = bo_.user.to_uuid_text();
    member_fingerprint_ = kestrove::client::fingerprint_of(bo_.keys);
  }

  // Adds a 100-byte file to the shared unit from Ana's second device, giving the tests a change
  // their own core did not make. A refused engine call gives false, while a laptop engine that
  // cannot be opened throws.
  bool commit_elsewhere(const std::string& name) {
    // Held for the whole call, since concurrent callers share the lazily opened laptop engine.
    std::scoped_lock lock(mutex_);
    if (!laptop_) {
      laptop_ = open(ana_laptop_, "app-2");
      if (!engine::folders(*laptop_).has_value()) return false;
    }
    // Pulled on each call, because the unit and its root folder were made through the phone's
    // engine and the laptop has to learn of them before it can create a file there.
    if (!engine::pull_with(*laptop_, unit_, {}).has_value()) return false;
    auto op = engine::create_file(*laptop_, {unit_, root_}, name, source(ana_laptop_, name, 100));
    return op.has_value() && engine::push_with(*laptop_, unit_, true).has_value();
  }

  const Device& phone() const { return ana_phone_; }

  std::string home_, db_path_, temp_dir_, unit_text_, root_text_, file_id_, member_id_, member_fingerprint_;
  const Account& bo() const { return bo_; }

 private:
  std::shared_ptr<engine::Engine> open(Device& device, std::string holder) {
    auto opened = harness_.open(device, {.holder = std::move(holder)});
    need(opened.has_value(), "an engine of Ana's");
    return *opened;
  }

  // A unit of Ana's (her root unit, or one she may share), made on the server through the phone's engine, with its
  // root folder.
  void make_unit(engine::Engine& phone, std::string_view name, bool root, kestrove::core::Id16& unit,
                 kestrove::core::Id16& root_node) {
    // The id is chosen before the unit exists, because both with_unlocked and create_unit_with_id
    // take it.
    unit = kestrove::core::Id16::random(kestrove::core::system_random());
    auto made = engine::with_unlocked(
        phone, unit,
        [&](kestrove::client::api::FolderApi& api, kestrove::client::Unlocked& keys)
            -> kestrove::client::ClientResult<void> {
          kestrove::client::chain::Quiet quiet;
          kestrove::client::chain::WriteContext context{api, quiet,
                                                        kestrove::client::Confirm{kestrove::client::Confirm::Defer{}},
                                                        kestrove::core::system_random()};
          auto created = kestrove::client::chain::genesis::create_unit_with_id(context, keys, name, unit, root);
          if (!created) return std::unexpected(created.error());
          // A missing root node becomes the zero id, which the check after the call rejects.
          root_node = created->root_node.value_or(kestrove::core::Id16{});
          return {};
        });
    need(made.has_value() && root_node != kestrove::core::Id16{}, "a unit on the server");
  }

  // Members are initialised in declaration order, so the harness has to come before the accounts
  // and devices that refer into it.
  engine::test::Harness harness_;
  const Account& ana_ = harness_.add_account("ana@example.test");
  Device& ana_phone_ = harness_.add_device(ana_);
  Device& ana_laptop_ = harness_.add_device(ana_);
  const Account& bo_ = harness_.add_account("bo@example.test");
  Device& bo_phone_ = harness_.add_device(bo_);
  kestrove::core::Id16 own_root_unit_;
  kestrove::core::Id16 unit_;
  kestrove::core::Id16 root_;
  std::mutex mutex_;
  // Declared last and so destroyed first, letting the laptop's engine go while the harness still
  // exists.
  std::shared_ptr<engine::Engine> laptop_;
};

}  // namespace

struct KestroveTestWorld {
  World world;
};

extern "C" KestroveTestWorld* kestrove_test_world_new(void) {
  try {
    // If the World constructor throws, the language frees the allocation and destroys the members
    // already built, so nothing is left for the caller to free.
    return new KestroveTestWorld{};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the test world could not be made: %s\n", e.what());
    return nullptr;
  }
}

// Ends the life of every pointer the getters returned; a null world is accepted.
extern "C" void kestrove_test_world_free(KestroveTestWorld* world) { delete world; }

extern "C" const char* kestrove_test_world_home(const KestroveTestWorld* w) { return w->world.home_.c_str(); }
extern "C" const char* kestrove_test_world_db_path(const KestroveTestWorld* w) { return w->world.db_path_.c_str(); }
extern "C" const char* kestrove_test_world_temp_dir(const KestroveTestWorld* w) { return w->world.temp_dir_.c_str(); }
// Points at the phone's own key bytes without a length; the pointer must not be used after the
// world is freed.
extern "C" const uint8_t* kestrove_test_world_kek(const KestroveTestWorld* w) {
  return w->world.phone().kek.view().data();
}
extern "C" const char* kestrove_test_world_unit_id(const KestroveTestWorld* w) { return w->world.unit_text_.c_str(); }
extern "C" const char* kestrove_test_world_root_id(const KestroveTestWorld* w) { return w->world.root_text_.c_str(); }
extern "C" const char* kestrove_test_world_file_id(const KestroveTestWorld* w) { return w->world.file_id_.c_str(); }
extern "C" uint64_t kestrove_test_world_file_size(const KestroveTestWorld*) { return kFileSize; }
// The division term shifts the pattern every 4099 bytes, so 64 KiB blocks differ: byte 0 is 0,
// while byte 65536 is 15 (the product is 0 modulo 256, and 65536 / 4099 is 15).
extern "C" uint8_t kestrove_test_world_file_byte(uint64_t at) { return static_cast<uint8_t>((at * 31 + at / 4099) & 0xff); }
extern "C" const char* kestrove_test_world_member_email(const KestroveTestWorld* w) {
  return w->world.bo().email.c_str();
}
extern "C" const char* kestrove_test_world_member_id(const KestroveTestWorld* w) { return w->world.member_id_.c_str(); }
extern "C" const char* kestrove_test_world_member_fingerprint(const KestroveTestWorld* w) {
  return w->world.member_fingerprint_.c_str();
}
// Exceptions are caught here so that none crosses into C. Both a refusal and an exception give 0,
// but only the exception prints a message. `name` must not be null, as it is converted to a
// std::string.
extern "C" int kestrove_test_world_commit_elsewhere(KestroveTestWorld* w, const char* name) {
  try {
    return w->world.commit_elsewhere(name) ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the laptop's commit failed: %s\n", e.what());
    return 0;
  }
}
