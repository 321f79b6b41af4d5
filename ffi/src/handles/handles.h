// Objects that cross the C surface as handles. Each lives in a heap block that holds, ahead of it, an atomic
// strong count, a type tag and the handle the block was issued under.
//
// A handle is not an address: it is a number from the table of live handles, issued once and never again, even,
// never 0 and never below kFirstHandle (so no small number, and no pointer-sized guess of a low address, names an
// object). Every handle that is taken is looked up in the table first; a handle the table does not hold (one
// already freed, one the core never issued) or one of another type stops the process with a message naming the
// export. Nothing of the block is read before the table has said it is live.
//
// Strong references keep the object; when the last goes, the handle leaves the table and the object is
// destroyed on that thread, then its block released. A reference is taken from a handle only while the table
// holds it and its count is above 0, both under the table's lock, so a handle whose object is going cannot be
// revived.
//
// Counts change with atomic read-modify-write operations: references may be taken and dropped from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "handles/contract.h"

namespace kestrove::ffi::handles {

// A type tag per kind of object.
enum class Tag : std::uint32_t {
  Dead = 0,
  CancelToken = 0x4B430001,
  ChangeListener = 0x4B430002,
  FetchProgress = 0x4B430003,
  SyncCore = 0x4B430004,
  Login = 0x4B430005,
  Enrollment = 0x4B430006,
  Recovery = 0x4B430007,
  PasswordChange = 0x4B430008,
  RecoveryCodeReset = 0x4B430009,
  WatchHandle = 0x4B43000A,
  FutureI8 = 0x4B430011,
  FutureU64 = 0x4B430012,
  FutureBuffer = 0x4B430013,
  FutureVoid = 0x4B430014,
  Test = 0x4B4300F0,
  TestGate = 0x4B4300F1,
  TestHolder = 0x4B4300F2,
};

// The first handle the table issues; later ones follow in steps of 8.
inline constexpr std::uint64_t kFirstHandle = std::uint64_t{1} << 40;

// How many objects of a tag are alive in this process, for tests that prove a path released what it held.
std::uint64_t live(Tag tag);
void count_birth(Tag tag);
void count_death(Tag tag);

// Specialised for every type that crosses as a handle: its tag and its name in messages.
template <class T>
struct Traits;

struct Header {
  std::atomic<std::uint64_t> strong{1};
  Tag tag = Tag::Dead;
  std::uint64_t handle = 0;
};

namespace table {

// Enters a block under a new handle and returns the handle.
std::uint64_t issue(Header* header);
// Takes one reference to the block `handle` names when it is live and of `tag` (`add` false: the handle's own
// reference is taken over, the count left as it is). Stops the process otherwise.
Header* take(std::uint64_t handle, Tag tag, bool add, std::string_view site, std::string_view wrong_type);
// Removes a block whose last reference went.
void retire(const Header* header);

}  // namespace table

template <class T>
struct Block {
  static constexpr std::size_t kAlign = alignof(T) > 8 ? alignof(T) : 8;
  Header header;
  alignas(kAlign) unsigned char storage[sizeof(T)];

  T* object() { return std::launder(reinterpret_cast<T*>(storage)); }
  static Block* of(Header* header) { return reinterpret_cast<Block*>(header); }
};

template <class T>
Block<T>* checked_block(std::uint64_t handle, std::string_view site, bool add) {
  return Block<T>::of(table::take(handle, Traits<T>::kTag, add, site, std::string_view(Traits<T>::kWrongHandle)));
}

// One strong reference to an object in a block.
template <class T>
class Ref {
 public:
  using element_type = T;

  template <class... Args>
  static Ref make(Args&&... args) {
    auto* block = new Block<T>;  // the block's one allocation; released in reset()
    try {
      ::new (static_cast<void*>(block->storage)) T(std::forward<Args>(args)...);
    } catch (...) {
      delete block;
      throw;
    }
    block->header.tag = Traits<T>::kTag;
    try {
      block->header.handle = table::issue(&block->header);
    } catch (...) {
      block->object()->~T();
      delete block;
      throw;
    }
    count_birth(Traits<T>::kTag);
    return Ref(block);
  }

  // Takes over the reference that `handle` carries. Stops the process when it names no live T.
  static Ref adopt(std::uint64_t handle, std::string_view site) { return Ref(checked_block<T>(handle, site, false)); }

  // A further reference to the object `handle` names, the handle's own reference left as it was.
  static Ref borrow(std::uint64_t handle, std::string_view site) { return Ref(checked_block<T>(handle, site, true)); }

  // Adds one reference to the object `handle` names and returns the same handle (the clone export).
  static std::uint64_t clone_handle(std::uint64_t handle, std::string_view site) {
    (void)checked_block<T>(handle, site, true);
    return handle;
  }

  Ref(Ref&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  Ref clone() const {
    block_->header.strong.fetch_add(1, std::memory_order_relaxed);
    return Ref(block_);
  }
  // Hands the reference over as a handle.
  [[nodiscard]] std::uint64_t into_handle() && { return std::exchange(block_, nullptr)->header.handle; }
  std::uint64_t handle() const { return block_->header.handle; }

  T& operator*() const { return *block_->object(); }
  T* operator->() const { return block_->object(); }
  explicit operator bool() const { return block_ != nullptr; }

  void reset() {
    auto* block = std::exchange(block_, nullptr);
    if (block == nullptr) return;
    if (block->header.strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    table::retire(&block->header);
    block->object()->~T();
    count_death(Traits<T>::kTag);
    delete block;
  }

 private:
  explicit Ref(Block<T>* block) : block_(block) {}

  Block<T>* block_;
};

}  // namespace kestrove::ffi::handles
