// Running long blocking work (a password derivation, the wait for the profile lock) on a thread of its own,
// so that it never blocks a thread that serves other work. The caller waits for the worker to end.
#pragma once

#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace kestrove::client::account::detail {

// The result of `work`, run on a new thread; none when no thread could be started (the caller reports that
// as its "kdf_unusable" failure). `work` runs to its end before this returns.
template <class Work>
[[nodiscard]] std::optional<std::invoke_result_t<Work&>> on_worker(Work&& work) {
  std::optional<std::invoke_result_t<Work&>> result;
  try {
    std::thread worker([&] { result.emplace(work()); });
    worker.join();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return result;
}

}  // namespace kestrove::client::account::detail
