#include "kestrove/platform/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrove::platform::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

Sink& current_sink() {
  static Sink sink;
  return sink;
}

// JOURNAL_STREAM is "<device>:<inode>" of the journal's stream; it counts only when standard error is it.
bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == info.st_dev && inode == info.st_ino;
}

std::string_view priority(Level level) {
  switch (level) {
    case Level::Debug: return "<7>";
    case Level::Info: return "<6>";
    case Level::Error: return "<3>";
  }
  return "<6>";
}

}  // namespace

void Log::write(Level level, std::string_view line) const {
  std::scoped_lock lock(sink_mutex());
  if (auto& sink = current_sink()) {
    sink(level, category_, line);
    return;
  }
  static const bool journal = stderr_is_journal();
  std::string out;
  if (journal) out += priority(level);
  out += "kestrove[";
  out += category_;
  out += "] ";
  // One line per call: a line break inside would let a text forge a second log line.
  for (char c : line) out += (c == '\n' || c == '\r') ? ' ' : c;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void set_sink(Sink sink) {
  std::scoped_lock lock(sink_mutex());
  current_sink() = std::move(sink);
}

}  // namespace kestrove::platform::log
