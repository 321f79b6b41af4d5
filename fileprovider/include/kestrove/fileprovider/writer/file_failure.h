// FileFailure: how a file-system step of the writer failed, one of the writer's errors and the clone's. A plain
// value.
#pragma once

#include <string>
#include <system_error>

namespace kestrove::fileprovider::writer {

// A file-system failure: the step that failed and the system's error.
struct FileFailure {
  std::string step;
  std::error_code code;
  friend bool operator==(const FileFailure&, const FileFailure&) = default;
};

}  // namespace kestrove::fileprovider::writer
