// The engine tests' small tree (sync/tests/engine/intake_fixture.h), made outside a running test and handed to C.
#include "kestrove_ffi_core_fixture.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <string>

#include "engine/intake_fixture.h"

namespace {

// The engine tests' fixture as a plain object. make() runs its setup and turns paths and ids into
// text once; the C getters then return pointers into those strings, which last as long as the
// object.
class Tree final : public kestrove::sync::engine::test::IntakeTest {
 public:
  void TestBody() override {}
  // SetUp must come first, since the phone, the unit and the nodes read below belong to the base
  // fixture.
  void make() {
    SetUp();
    home_ = phone_.home->path().string();
    db_path_ = phone_.db_path().string();
    // Only the path is put together here; this line creates no directory.
    temp_dir_ = (phone_.home->path() / "tmp").string();
    root_id_ = item_text(root_);
    folder_id_ = item_text(folder_);
    file_id_ = item_text(file_);
    unit_id_ = unit_.to_uuid_text();
  }
  // An item id is the unit's UUID text, a slash and the node's UUID text. Two items of this tree
  // thus differ only after the slash.
  std::string item_text(const kestrove::core::Id16& node) const {
    return unit_.to_uuid_text() + "/" + node.to_uuid_text();
  }
  // Points into the phone's own key rather than to a copy, so it must not outlive the fixture.
  const std::uint8_t* kek() const { return phone_.kek.view().data(); }
  const char* add_content(const char* name, const char* bytes) {
    paths_.push_back(content(name, bytes).string());
    // The pointer must survive later calls, so each path gets its own element and none is
    // overwritten.
    return paths_.back().c_str();
  }

  std::string home_, db_path_, temp_dir_, root_id_, folder_id_, file_id_, unit_id_;
  // A deque, because push_back leaves existing elements where they are. A vector would move its
  // strings when it grows, and pointers into short strings stored in place would dangle.
  std::deque<std::string> paths_;
};

}  // namespace

struct KestroveTestCore {
  Tree tree;
};

extern "C" KestroveTestCore* kestrove_test_core_new(void) {
  try {
    auto fixture = std::make_unique<KestroveTestCore>();
    fixture->tree.make();
    // Ownership passes to the caller only after make() has returned; an exception before this
    // destroys the fixture.
    return fixture.release();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the test core could not be made: %s\n", e.what());
    return nullptr;
  }
}

extern "C" void kestrove_test_core_free(KestroveTestCore* fixture) { delete fixture; }

extern "C" const char* kestrove_test_core_home(const KestroveTestCore* f) { return f->tree.home_.c_str(); }
extern "C" const char* kestrove_test_core_db_path(const KestroveTestCore* f) { return f->tree.db_path_.c_str(); }
extern "C" const char* kestrove_test_core_temp_dir(const KestroveTestCore* f) { return f->tree.temp_dir_.c_str(); }
extern "C" const uint8_t* kestrove_test_core_kek(const KestroveTestCore* f) { return f->tree.kek(); }
extern "C" const char* kestrove_test_core_root_id(const KestroveTestCore* f) { return f->tree.root_id_.c_str(); }
extern "C" const char* kestrove_test_core_folder_id(const KestroveTestCore* f) { return f->tree.folder_id_.c_str(); }
extern "C" const char* kestrove_test_core_file_id(const KestroveTestCore* f) { return f->tree.file_id_.c_str(); }
extern "C" const char* kestrove_test_core_unit_id(const KestroveTestCore* f) { return f->tree.unit_id_.c_str(); }
extern "C" const char* kestrove_test_core_content(KestroveTestCore* f, const char* name, const char* bytes) {
  return f->tree.add_content(name, bytes);
}
