#include "pages/kern_reminder_verifier.h"

#include <utility>

#include "kestrove/kern/functions/functions.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::pages {

KernReminderVerifier::KernReminderVerifier(
    platform::loop::MainLoop& loop, platform::loop::WorkerPool& workers, appshared::account::Keychain& keychain,
    std::function<appshared::SharedResult<appshared::container::PathLayout>()> layout)
    : loop_(loop), workers_(workers), keychain_(keychain), layout_(std::move(layout)) {}

bool KernReminderVerifier::has_check() {
  const auto check = keychain_.load_recovery_check();
  return check.has_value() && check->has_value();
}

Task<std::optional<bool>> KernReminderVerifier::verify(std::string code) {
  auto test = platform::loop::on_worker(workers_, loop_, [this, typed = core::SecretBuffer::from_text(code)]() {
    std::optional<bool> result;
    const auto layout = layout_();
    if (!layout) return result;
    auto kek = keychain_.load_kek();
    if (!kek || !kek->has_value()) return result;
    auto check = keychain_.load_recovery_check();
    if (!check || !check->has_value()) return result;
    const auto view = (*check)->view();
    const kern::records::Bytes check_bytes(view.begin(), view.end());
    const auto verified = kern::functions::verify_recovery_code(
        layout->home().string(), kern::records::Secret((*kek)->clone()), check_bytes,
        kern::records::SecretText::from_text(typed.text()));
    if (verified) result = *verified;
    return result;
  });
  std::fill(code.begin(), code.end(), '\0');
  auto result = co_await test;
  co_return result;
}

}  // namespace kestrove::app::pages

#pragma GCC diagnostic pop
