// The scripted front: a user at the synced folder, for tests. Each line of a script is one act, on paths
// relative to the folder's root:
//   maak <pad> [<inhoud>]     creates a file (the rest of the line is its content)
//   map <pad>                 creates a folder
//   schrijf <pad> <inhoud>    replaces a file's content
//   open <pad>                reads a file (fetching it when it is not here); the content is kept in `opened`
//   hernoem <van> <naar>      renames or moves
//   verwijder <pad>           deletes (a folder with what is in it)
//   actie <naam> <pad>...     picks a custom action of the extension on one or more items
//   stap                      lets the host do what is due
// Paths hold no spaces. Blank lines and lines starting with "#" are skipped. The first act that fails stops
// the script; its line number and error come back. The FUSE front drives the same Host calls.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/platform/provider/host.h"

namespace kestrove::platform::provider {

struct ScriptFailure {
  std::size_t line = 0;
  Error error;
};

class ScriptedFront {
 public:
  explicit ScriptedFront(Host& host) : host_(host) {}
  [[nodiscard]] std::expected<void, ScriptFailure> run(std::string_view script);
  // What every "open" read, in order.
  const std::vector<std::string>& opened() const { return opened_; }

 private:
  Host& host_;
  std::vector<std::string> opened_;
};

}  // namespace kestrove::platform::provider
