#include "handles/handles.h"

#include <array>

namespace kestrove::ffi::handles {
namespace {

constexpr std::size_t kSlots = 32;

// Diagnostic counts only: relaxed, and never read to decide anything.
std::array<std::atomic<std::uint64_t>, kSlots> g_live{};

std::size_t slot(Tag tag) { return static_cast<std::uint32_t>(tag) % kSlots; }

}  // namespace

std::uint64_t live(Tag tag) { return g_live[slot(tag)].load(std::memory_order_relaxed); }
void count_birth(Tag tag) { g_live[slot(tag)].fetch_add(1, std::memory_order_relaxed); }
void count_death(Tag tag) { g_live[slot(tag)].fetch_sub(1, std::memory_order_relaxed); }

}  // namespace kestrove::ffi::handles
