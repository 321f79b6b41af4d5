// The engine's interaction object, for the chain loads of pulls, pushes and splits: the client's one quiet
// interaction object (client::QuietIo), with the engine's refusal. It never blocks and never asks; notices are
// counted and dropped; a question fails with the User error kEngineNoQuestions. One belongs to one load.
#pragma once

#include <string_view>

#include "kestrove/client/io.h"

namespace kestrove::sync::engine {

inline constexpr std::string_view kEngineNoQuestions = "De motor stelt geen vragen.";

using SilentIo = client::QuietIo<kEngineNoQuestions>;

}  // namespace kestrove::sync::engine
