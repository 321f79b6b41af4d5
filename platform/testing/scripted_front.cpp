/*
 * Interprets a script line by line and turns each line into calls on the host. Words are taken off
 * the front of a line one after another, so whatever is left after the path is the content, spaces
 * included. Each branch leaves its outcome in one result, checked at the end of the turn, and the
 * first error ends the run. What was read is added to a list that a later run extends rather than
 * clears.
 */
#include "kestrove/platform/provider/scripted_front.h"

namespace kestrove::platform::provider {
namespace {

// The next word of `rest` (up to a space), and `rest` after it and the spaces that follow.
std::string_view word(std::string_view& rest) {
  const auto space = rest.find(' ');
  const auto w = rest.substr(0, space);
  // Without a space, npos + 1 would wrap to 0 and hand the same word back again.
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return w;
}

Error script_error(std::string text) { return Error{std::string(kFileDomain), file_code::kInvalidName, std::move(text)}; }

}  // namespace

std::expected<void, ScriptFailure> ScriptedFront::run(std::string_view script) {
  std::size_t number = 0;
  while (!script.empty()) {
    const auto end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    // Counted before the skips below, so blank and comment lines count too and the first line is
    // 1.
    ++number;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto act = word(line);
    // Starts out as success, which is what "stap" and a good "open" leave in it.
    std::expected<void, Error> done;
    if (act == "maak") {
      const auto path = word(line);
      done = host_.create_file(path, line);
    } else if (act == "map") {
      done = host_.create_folder(word(line));
    } else if (act == "schrijf") {
      const auto path = word(line);
      done = host_.write_file(path, line);
    } else if (act == "open") {
      auto content = host_.read_file(word(line));
      if (content) {
        opened_.push_back(std::move(*content));
      } else {
        done = std::unexpected(content.error());
      }
    } else if (act == "hernoem") {
      // Taken in a statement of its own: the order in which arguments are evaluated is not fixed.
      const auto from = word(line);
      done = host_.rename(from, word(line));
    } else if (act == "verwijder") {
      done = host_.remove(word(line));
    } else if (act == "actie") {
      const auto name = word(line);
      std::vector<std::string> paths;
      while (!line.empty()) paths.emplace_back(word(line));
      done = host_.perform_action(name, paths);
    } else if (act == "stap") {
      host_.run_until_idle();
    } else {
      done = std::unexpected(script_error("onbekende handeling: " + std::string(act)));
    }
    if (!done) return std::unexpected(ScriptFailure{number, done.error()});
  }
  return {};
}

}  // namespace kestrove::platform::provider
