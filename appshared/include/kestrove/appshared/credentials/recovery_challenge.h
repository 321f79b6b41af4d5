// Which groups of a new recovery code the user types back to show the paper copy is right, and the check of
// those answers. The positions are drawn without bias from a random source (the system's secure generator
// in the programs, a seeded one in tests): a Fisher-Yates shuffle from the front, each draw 64 bits reduced
// to its range by a 128-bit multiply with rejection; the first `count` positions, ascending.
//
// Answers are compared after normalising: upper-cased (full Unicode case mapping), "-" and white space
// dropped, "O" read as "0", "I" and "L" as "1". Codes and answers stay in wiping buffers.
// A value; safe to copy to any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::appshared::credentials {

class RecoveryChallenge {
 public:
  static constexpr std::size_t kAskedGroups = 2;

  // Positions among 0..group_count-1, `count` of them (all when there are fewer).
  static RecoveryChallenge draw(std::size_t group_count, std::size_t count = kAskedGroups,
                                core::RandomSource& random = core::system_random());
  explicit RecoveryChallenge(std::vector<std::size_t> groups) : groups_(std::move(groups)) {}

  // Zero-based positions of the asked groups.
  const std::vector<std::size_t>& groups() const { return groups_; }

  // The code cut at every "-" and white space, empty pieces dropped.
  static std::vector<core::SecretBuffer> groups_of(std::string_view code);
  static core::SecretBuffer normalize(std::string_view text);

  // One answer per asked position, in order. False when the counts differ or nothing is asked, when a
  // position lies outside the code, or an answer is empty after normalising or differs from its group.
  bool check(std::string_view code, std::span<const std::string_view> answers) const;

  friend bool operator==(const RecoveryChallenge&, const RecoveryChallenge&) = default;

 private:
  std::vector<std::size_t> groups_;
};

}  // namespace kestrove::appshared::credentials
