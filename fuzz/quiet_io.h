// The interaction object of the targets that load or build a unit: it never asks (a question fails) and drops
// every message.
#pragma once

#include <string_view>

#include "kestrove/client/io.h"

namespace kestrove::fuzz {

inline constexpr std::string_view kNoQuestionsText = "no questions while fuzzing";
using QuietIo = client::QuietIo<kNoQuestionsText>;

}  // namespace kestrove::fuzz
