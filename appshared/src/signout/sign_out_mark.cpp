/*
 * Keeps a marker file in the group folder whose presence alone says that a sign-out still has to
 * clear the keychain, so that a later start can finish the job.
 */
#include "kestrove/appshared/signout/sign_out_mark.h"

#include <unistd.h>

namespace kestrove::appshared::signout {

std::filesystem::path mark_path(const std::filesystem::path& group) { return group / kMarkFileName; }

bool is_set(const std::filesystem::path& group) { return platform::files::exists(mark_path(group)); }

platform::files::FileResult<void> set(const std::filesystem::path& group) {
  return platform::files::write_atomic(mark_path(group), std::string_view{});
}

void clear(const std::filesystem::path& group) { ::unlink(mark_path(group).c_str()); }

// The mark goes last: if clearing fails or the process stops halfway, it is still there and the
// next call tries again.
Finish finish_if_interrupted(const std::filesystem::path& group, const std::function<bool()>& clear_keychain) {
  if (!is_set(group)) return Finish::Nothing;
  if (!clear_keychain()) return Finish::StillOpen;
  clear(group);
  return Finish::Finished;
}

}  // namespace kestrove::appshared::signout
