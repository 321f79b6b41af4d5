#include "handles/handles.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace kestrove::ffi::handles {
namespace {

constexpr std::size_t kSlots = 32;

// Diagnostic counts only: relaxed, and never read to decide anything.
std::array<std::atomic<std::uint64_t>, kSlots> g_live{};

std::size_t slot(Tag tag) { return static_cast<std::uint32_t>(tag) % kSlots; }

// The live handles. Never destroyed: an object may be released while the process exits.
struct Table {
  std::shared_mutex mutex;
  std::unordered_map<std::uint64_t, Header*> blocks;
  std::uint64_t next = kFirstHandle;
};

Table& the_table() {
  static auto* table = new Table;
  return *table;
}

}  // namespace

std::uint64_t live(Tag tag) { return g_live[slot(tag)].load(std::memory_order_relaxed); }
void count_birth(Tag tag) { g_live[slot(tag)].fetch_add(1, std::memory_order_relaxed); }
void count_death(Tag tag) { g_live[slot(tag)].fetch_sub(1, std::memory_order_relaxed); }

namespace table {

std::uint64_t issue(Header* header) {
  auto& table = the_table();
  const std::unique_lock lock(table.mutex);
  const std::uint64_t handle = table.next;
  table.next += 8;
  table.blocks.emplace(handle, header);
  return handle;
}

Header* take(std::uint64_t handle, Tag tag, bool add, std::string_view site, std::string_view wrong_type) {
  auto& table = the_table();
  const std::shared_lock lock(table.mutex);
  const auto it = table.blocks.find(handle);
  if (it == table.blocks.end()) frame::contract_violation(site, "not a handle the core issued, or one already freed");
  Header* header = it->second;
  if (header->tag != tag) frame::contract_violation(site, wrong_type);
  // A count of 0 is an object on its way out, whose last reference went while this call still used its handle.
  std::uint64_t strong = header->strong.load(std::memory_order_relaxed);
  do {
    if (strong == 0) frame::contract_violation(site, "not a handle the core issued, or one already freed");
  } while (add && !header->strong.compare_exchange_weak(strong, strong + 1, std::memory_order_relaxed));
  return header;
}

void retire(const Header* header) {
  auto& table = the_table();
  const std::unique_lock lock(table.mutex);
  table.blocks.erase(header->handle);
}

}  // namespace table
}  // namespace kestrove::ffi::handles
