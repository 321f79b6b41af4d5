/*
 * Prepares the recovery code for leaving the app: as one joined string on the clipboard, cleared
 * again by a timer, or as numbered cells for a printed sheet.
 */
#include "account/recovery_output.h"

#include <utility>

namespace kestrove::app::account {

// Three groups of 4 characters reserve 15 and use 14, with a dash between groups; reserving first
// avoids regrowth. No groups give an empty buffer.
core::SecretBuffer joined(std::span<const core::SecretBuffer> groups) {
  std::size_t size = 0;
  for (const auto& group : groups) size += group.size() + 1;
  core::SecretBuffer out;
  out.storage().reserve(size);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out.storage().push_back('-');
    out.storage().insert(out.storage().end(), groups[i].view().begin(), groups[i].view().end());
  }
  return out;
}

// The timer's callback captures this, so it must not outlive the object.
RecoveryCodeOutput::~RecoveryCodeOutput() {
  if (clear_ != 0) loop_.cancel_timer(clear_);
}

// Returns false, leaving clipboard and timer alone, when there is no code. A second copy cancels
// the first timer, whose `cleared` is then not called.
bool RecoveryCodeOutput::copy(std::span<const core::SecretBuffer> groups, std::function<void()> cleared) {
  const auto code = joined(groups);
  if (code.empty()) return false;
  clipboard_.put_secret(code.text());
  // Read after the put, so it identifies our content; if the count has moved on by the timer,
  // someone else's copy is left in place.
  const std::uint64_t ours = clipboard_.change_count();
  if (clear_ != 0) loop_.cancel_timer(clear_);
  clear_ = loop_.post_after(kClipboardLife, [this, ours, cleared = std::move(cleared)] {
    clear_ = 0;
    if (clipboard_.change_count() == ours) clipboard_.clear();
    if (cleared) cleared();
  });
  return true;
}

// Two cells a row, numbered from 1: five groups give rows 1-2, 3-4 and 5 alone.
std::vector<std::vector<PrintSheet::Cell>> PrintSheet::rows(std::span<const core::SecretBuffer> groups) {
  std::vector<std::vector<Cell>> out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i % 2 == 0) out.emplace_back();
    out.back().push_back(Cell{std::to_string(i + 1), groups[i].text()});
  }
  return out;
}

}  // namespace kestrove::app::account
