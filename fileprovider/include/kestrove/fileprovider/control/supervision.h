// What the process leaves for the app's supervisor in the runtime directory: its instance lock, held for its
// whole life (a second process started at the same time leaves at once), and the mark of a stop it was asked
// for, so that the supervisor tells it apart from a crash. Both files are opened without following links or
// waiting, and only as regular files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestrove::fileprovider::control {

// Why a second process leaves: the instance lock or the control socket is another's.
inline constexpr char kAlreadyRunning[] = "er draait al een bestandsdienst";

// The instance lock, held until the process ends (the descriptor is never closed); what is wrong otherwise
// (another process holds it, the file cannot be opened).
[[nodiscard]] std::expected<void, std::string> take_instance(const std::filesystem::path& runtime_dir);
// The stop mark: written at a stop asked for, removed at the start.
void note_stop(const std::filesystem::path& runtime_dir);
void forget_stop(const std::filesystem::path& runtime_dir);

}  // namespace kestrove::fileprovider::control
