// Log: the diagnostic lines of the programs, in Dutch, one category per area ("app", "regel", "bijwerken",
// "meldingen", …). Lines go to standard error; when standard error is the journal's stream (JOURNAL_STREAM)
// they carry the journal's priority prefix, so `journalctl -p err` finds the errors. A test can put a sink
// in place of standard error.
//
// Lines take texts only: nothing that holds key material (core::SecretBuffer, SecretBytes) converts to one,
// and no caller passes a token, password or key. Safe on every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrove::platform::log {

enum class Level : std::uint8_t { Debug, Info, Error };

class Log {
 public:
  explicit Log(std::string_view category) : category_(category) {}
  void debug(std::string_view line) const { write(Level::Debug, line); }
  void info(std::string_view line) const { write(Level::Info, line); }
  void error(std::string_view line) const { write(Level::Error, line); }
  void write(Level level, std::string_view line) const;
  const std::string& category() const { return category_; }

 private:
  std::string category_;
};

using Sink = std::function<void(Level, std::string_view category, std::string_view line)>;
// Replaces where lines go (a null sink restores standard error). For tests.
void set_sink(Sink sink);

}  // namespace kestrove::platform::log
