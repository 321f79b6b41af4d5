/*
 * Checks password length and runs the recovery challenge, which asks for some groups of a recovery
 * code. draw() picks the group positions at random; check() later splits the full code with
 * groups_of() and compares the groups at those positions with the answers. Both sides pass through
 * normalize(), so letter case, separators and look-alike letters do not matter. Intermediate
 * copies of the code are held in SecretBuffer.
 */
#include <algorithm>
#include <array>
#include <cstdint>

#include "kestrove/appshared/credentials/password_rule.h"
#include "kestrove/appshared/credentials/recovery_challenge.h"
#include "kestrove/core/utf8.h"
#include "unicode/unicode.h"

namespace kestrove::appshared::credentials {
namespace {

__extension__ typedef unsigned __int128 U128;

std::uint64_t next64(core::RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  core::secure_zero(bytes.data(), bytes.size());
  return value;
}

// Uniform in [0, n). Requires: n > 0.
std::uint64_t below(core::RandomSource& random, std::uint64_t n) {
  // Rejecting low halves under this threshold removes the bias of scaling 2^64 values onto n. For
  // n = 3 the threshold is 1, so only a draw of 0 is repeated; for a power of two it is 0 and
  // nothing is repeated.
  const std::uint64_t threshold = (0 - n) % n;  // (2^64 - n) mod n
  for (;;) {
    const auto product = static_cast<U128>(next64(random)) * n;
    if (static_cast<std::uint64_t>(product) >= threshold) return static_cast<std::uint64_t>(product >> 64);
  }
}

}  // namespace

bool is_long_enough(std::string_view password) {
  // Counts Unicode scalars, so an accented letter stored as one code point counts once despite its
  // two UTF-8 bytes.
  return unicode::scalar_count(password) >= kMinimumPasswordCharacters;
}

RecoveryChallenge RecoveryChallenge::draw(std::size_t group_count, std::size_t count, core::RandomSource& random) {
  std::vector<std::size_t> positions(group_count);
  for (std::size_t i = 0; i < group_count; ++i) positions[i] = i;
  for (std::size_t at = 0, left = group_count; left > 1; ++at, --left) {
    // at + left stays equal to group_count, so at + offset is always in range. An offset of 0
    // leaves the position where it is, which a uniform shuffle needs.
    const auto offset = static_cast<std::size_t>(below(random, left));
    std::swap(positions[at], positions[at + offset]);
  }
  // A count above group_count yields all positions. Sorting comes after the cut; sorting first
  // would always select the lowest positions.
  positions.resize(std::min(count, group_count));
  std::ranges::sort(positions);
  return RecoveryChallenge(std::move(positions));
}

std::vector<core::SecretBuffer> RecoveryChallenge::groups_of(std::string_view code) {
  std::vector<core::SecretBuffer> groups;
  core::SecretBuffer current;
  // Room for the whole code up front means that appending to a group never reallocates the buffer.
  current.storage().reserve(code.size());
  auto close_group = [&] {
    // Leading, trailing and repeated separators create no empty groups: "-AB- CD" gives "AB" and
    // "CD".
    if (current.empty()) return;
    groups.push_back(std::move(current));
    current = core::SecretBuffer();
    current.storage().reserve(code.size());
  };
  while (!code.empty()) {
    const auto seq = core::utf8::next(code);
    if (seq.well_formed && (seq.value == U'-' || unicode::is_white_space(seq.value))) {
      close_group();
    } else {
      current.storage().insert(current.storage().end(), code.begin(), code.begin() + seq.length);
    }
    code.remove_prefix(seq.length);
  }
  close_group();
  return groups;
}

core::SecretBuffer RecoveryChallenge::normalize(std::string_view text) {
  const auto upper = unicode::to_upper_secret(text);
  std::string_view rest = upper.text();
  core::SecretBuffer out;
  out.storage().reserve(rest.size());
  while (!rest.empty()) {
    const auto seq = core::utf8::next(rest);
    const bool separator = seq.well_formed && (seq.value == U'-' || unicode::is_white_space(seq.value));
    if (!separator) {
      // The text is upper case by now, so both cases are covered: "lo-i" becomes "101".
      if (seq.value == U'O') {
        out.storage().push_back('0');
      } else if (seq.value == U'I' || seq.value == U'L') {
        out.storage().push_back('1');
      } else {
        out.storage().insert(out.storage().end(), rest.begin(), rest.begin() + seq.length);
      }
    }
    rest.remove_prefix(seq.length);
  }
  return out;
}

bool RecoveryChallenge::check(std::string_view code, std::span<const std::string_view> answers) const {
  if (answers.size() != groups_.size() || answers.empty()) return false;
  const auto code_groups = groups_of(code);
  // A wrong answer does not end the loop, so the position of the first mistake does not show in
  // the running time.
  bool all = true;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (groups_[i] >= code_groups.size()) return false;
    const auto answer = normalize(answers[i]);
    const auto expected = normalize(code_groups[groups_[i]].text());
    // The size test must precede secure_equal, which reads answer.size() bytes from both buffers.
    if (answer.empty() || answer.size() != expected.size() ||
        !core::secure_equal(answer.view().data(), expected.view().data(), answer.size())) {
      all = false;
    }
  }
  return all;
}

}  // namespace kestrove::appshared::credentials
