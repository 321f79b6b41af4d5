// The engine's diagnostic events: a fixed Dutch message, a level and named fields. They are for the logs of
// the program that opened the engine, never shown to the user, and never carry a secret, a name or a path.
// A sink may be called from any thread that runs engine code; an empty sink drops every event.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kestrove::sync::engine {

enum class Level : std::uint8_t { Debug, Info, Warning };

struct Field {
  std::string_view name;
  std::string value;
};

using EventSink = std::function<void(Level level, std::string_view message, std::span<const Field> fields)>;

// Calls `sink` when it is set.
void emit(const EventSink& sink, Level level, std::string_view message, std::span<const Field> fields = {});

}  // namespace kestrove::sync::engine
