// Objects that cross the C surface as handles. Each lives in a heap block that holds, ahead of it, an atomic
// strong count, a weak count and a type tag; its handle is the object's address in that block, so a live handle
// is never 0 and always a multiple of 8.
//
// Strong references keep the object; when the last goes, the object is destroyed on that thread and its tag
// cleared. The strong references together hold one weak reference, so the block itself is released when the
// object is gone and no weak reference is left.
//
// The tag is checked whenever a handle is taken: a handle that names no live object of the expected type (one
// already freed, one of another type, one the core never issued) stops the process with a message naming the
// export, since going on would read or free memory that is not what the caller says. A tag cannot catch every
// stale handle (the block may be reused); the sanitizer builds catch the rest.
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

// A type tag per kind of object; 0 marks a dead block.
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

// How many objects of a tag are alive in this process, for tests that prove a path released what it held.
std::uint64_t live(Tag tag);
void count_birth(Tag tag);
void count_death(Tag tag);

// Specialised for every type that crosses as a handle: its tag and its name in messages.
template <class T>
struct Traits;

struct Header {
  std::atomic<std::uint64_t> strong{1};
  std::atomic<std::uint64_t> weak{1};
  std::atomic<std::uint32_t> tag{0};
};

template <class T>
struct Block {
  static constexpr std::size_t kAlign = alignof(T) > 8 ? alignof(T) : 8;
  Header header;
  alignas(kAlign) unsigned char storage[sizeof(T)];

  T* object() { return std::launder(reinterpret_cast<T*>(storage)); }
  static Block* of_handle(std::uint64_t handle) {
    return reinterpret_cast<Block*>(handle - offsetof(Block, storage));
  }
};

// Checks that `handle` names a live object of type T; stops the process otherwise.
template <class T>
Block<T>* checked_block(std::uint64_t handle, std::string_view site) {
  if (handle == 0 || handle % 8 != 0) frame::contract_violation(site, "not a handle the core issued");
  auto* block = Block<T>::of_handle(handle);
  if (block->header.tag.load(std::memory_order_acquire) != static_cast<std::uint32_t>(Traits<T>::kTag)) {
    frame::contract_violation(site, std::string_view(Traits<T>::kWrongHandle));
  }
  return block;
}

// One strong reference to an object in a block.
template <class T>
class Ref {
 public:
  using element_type = T;

  template <class... Args>
  static Ref make(Args&&... args) {
    auto* block = new Block<T>;  // the block's one allocation; released in release_weak()
    try {
      ::new (static_cast<void*>(block->storage)) T(std::forward<Args>(args)...);
    } catch (...) {
      delete block;
      throw;
    }
    block->header.tag.store(static_cast<std::uint32_t>(Traits<T>::kTag), std::memory_order_release);
    count_birth(Traits<T>::kTag);
    return Ref(block);
  }

  // Takes over the reference that `handle` carries. Stops the process when it names no live T.
  static Ref adopt(std::uint64_t handle, std::string_view site) { return Ref(checked_block<T>(handle, site)); }

  // A further reference to the object `handle` names, the handle's own reference left as it was.
  static Ref borrow(std::uint64_t handle, std::string_view site) {
    auto* block = checked_block<T>(handle, site);
    block->header.strong.fetch_add(1, std::memory_order_relaxed);
    return Ref(block);
  }

  // Adds one reference to the object `handle` names and returns the same handle (the clone export).
  static std::uint64_t clone_handle(std::uint64_t handle, std::string_view site) {
    checked_block<T>(handle, site)->header.strong.fetch_add(1, std::memory_order_relaxed);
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
  [[nodiscard]] std::uint64_t into_handle() && {
    return reinterpret_cast<std::uint64_t>(std::exchange(block_, nullptr)->storage);
  }
  std::uint64_t handle() const { return reinterpret_cast<std::uint64_t>(block_->storage); }

  T& operator*() const { return *block_->object(); }
  T* operator->() const { return block_->object(); }
  explicit operator bool() const { return block_ != nullptr; }

  void reset() {
    auto* block = std::exchange(block_, nullptr);
    if (block == nullptr) return;
    if (block->header.strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    block->header.tag.store(0, std::memory_order_release);
    block->object()->~T();
    count_death(Traits<T>::kTag);
    release_weak(block);
  }

 private:
  explicit Ref(Block<T>* block) : block_(block) {}

  static void release_weak(Block<T>* block) {
    if (block->header.weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
  }

  Block<T>* block_;
};

}  // namespace kestrove::ffi::handles
