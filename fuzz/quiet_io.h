// The interaction object of the targets that load or build a unit: it never asks (a question fails) and drops
// every message.
#pragma once

#include <string>
#include <string_view>

#include "kestrove/client/client_error.h"
#include "kestrove/client/io.h"

namespace kestrove::fuzz {

class QuietIo final : public client::Io {
 public:
  client::ClientResult<std::string> read_line(std::string_view) override {
    return std::unexpected(client::ClientError::user("no questions while fuzzing"));
  }
  client::ClientResult<std::string> read_secret_line(std::string_view) override {
    return std::unexpected(client::ClientError::user("no questions while fuzzing"));
  }
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

}  // namespace kestrove::fuzz
