// The extension process `kestrove-fileprovider`: the host of the synced folder with the extension, the
// control socket and the domain registry. The app starts it detached when it adds the domain; it keeps
// running while the app is away, and stops on SIGTERM or SIGINT, or after answering the domain's removal.
//
// The host runs over the extension object, whose bridge opens the core of this user's container (label
// "extensie", the key from the keychain) with the host's temporary directory. Removing the domain first
// drops the core (its state database is closed) and only then removes the replica and answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::fileprovider::control {

inline constexpr std::string_view kExtensionVersion = "0.1.0";

struct ProcessOptions {
  std::filesystem::path container;
  std::filesystem::path runtime_dir;
  std::filesystem::path visible_root;
  std::string version{kExtensionVersion};
};

// Options from the environment (container root, runtime directory, ~/Kestrove) and the arguments
// ("--versie X"); none, with a line on standard error, when a place cannot be named or an argument is unknown.
std::optional<ProcessOptions> options_from(int argc, char** argv);

// Runs until stopped; the exit status.
int run_process(const ProcessOptions& options);

}  // namespace kestrove::fileprovider::control
