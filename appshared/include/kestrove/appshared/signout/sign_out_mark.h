// The sign-out mark: an empty file "uitloggen-bezig" at the container's root whose presence says a sign-out
// is under way. The next start finishes a sign-out that stopped half-way (the keychain is cleared, then the
// mark removed) before it opens the core. Only presence means something; the file is written atomically.
// The sign-out writes it once the logout has happened, right before it clears the keychain, so a mark found
// at a start always means the server's session is over and only the keychain may be left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "kestrove/platform/files/files.h"

namespace kestrove::appshared::signout {

inline constexpr std::string_view kMarkFileName = "uitloggen-bezig";

enum class Finish : std::uint8_t { Nothing, Finished, StillOpen };

std::filesystem::path mark_path(const std::filesystem::path& group);
bool is_set(const std::filesystem::path& group);
// Writes the empty mark atomically; the write's error is passed on.
[[nodiscard]] platform::files::FileResult<void> set(const std::filesystem::path& group);
// Removes the mark; every failure (a missing mark too) is ignored.
void clear(const std::filesystem::path& group);
// No mark: Nothing, and `clear_keychain` is not called. Otherwise it is called: success removes the mark
// (Finished), failure keeps it for the next start (StillOpen).
Finish finish_if_interrupted(const std::filesystem::path& group, const std::function<bool()>& clear_keychain);

}  // namespace kestrove::appshared::signout
