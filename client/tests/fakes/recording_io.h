// An Io that answers prompts from a script and records every message, for the tests of the folder chain code.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/client/io.h"

namespace kestrove::test {

class RecordingIo final : public client::Io {
 public:
  client::ClientResult<std::string> read_line(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    if (answers.empty()) return std::unexpected(client::ClientError::user("geen antwoord in de test"));
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
  client::ClientResult<std::string> read_secret_line(std::string_view prompt) override { return read_line(prompt); }
  void out(std::string_view message) override { errors.emplace_back(message); }
  void err(std::string_view message) override { errors.emplace_back(message); }

  std::deque<std::string> answers;
  std::vector<std::string> prompts;
  std::vector<std::string> errors;
};

}  // namespace kestrove::test
