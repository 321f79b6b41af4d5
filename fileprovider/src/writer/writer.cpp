// The Writer's failure mapping and the names of its errors. The operations that open a run are in
// writer_impl.cpp, with the run.

#include "kestrove/fileprovider/writer/writer.h"

#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/appshared/provider/failure.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::fileprovider::writer {

using kern::error::CoreError;

// Gives a short name for the log. The visitor has one overload per alternative, so a new kind of
// WriterError does not compile until it gets a name here. Only FileFailure adds detail: the step
// and the system's message.
std::string kind(const WriterError& error) {
  struct Name {
    std::string operator()(const CoreError& e) const { return errors::kind(e); }
    std::string operator()(const errors::HostError& e) const { return errors::kind(e); }
    std::string operator()(const ReadOnlyRefusal&) const { return "ReadOnlyRefusal"; }
    std::string operator()(const OwnerRefusal&) const { return "OwnerRefusal"; }
    std::string operator()(const StopSharingFailed&) const { return "StopSharingFailed"; }
    std::string operator()(const FileFailure& e) const { return "FileFailure(" + e.step + ": " + e.code.message() + ")"; }
  };
  return std::visit(Name{}, error);
}

// Turns a WriterError into the error the host receives. It also notifies the app, remembers
// refused units and notes an unreachable server, so calling it twice for one failure repeats those
// effects.
errors::HostError Writer::failure(const WriterError& error) const {
  using appshared::requests::ExtensionNotice;
  const auto cannot_sync =
      errors::HostError{std::string(errors::kProviderDomain), errors::provider_code::kCannotSynchronize, std::nullopt, nullptr};
  if (const auto* refused = std::get_if<ReadOnlyRefusal>(&error)) {
    // The refused unit is stored with the current time in a file in the container. If saving
    // fails, that is only logged; the notice and the returned error stay the same.
    if (env_.container) {
      auto now = env_.clock.wall_now();
      auto saved = appshared::extension::RememberedIds::update(
          *env_.container / bridge::kRefusedUnitsFile, [&](appshared::extension::RememberedIds& units) {
            units.insert(refused->unit, now);
            return true;
          });
      if (!saved) platform::log::Log("schrijven").error("onthouden mislukt: " + saved.error().describe());
    }
    env_.bridge.notify_app(ExtensionNotice::ReadOnlyRefused);
    return cannot_sync;
  }
  if (std::holds_alternative<OwnerRefusal>(error)) {
    env_.bridge.notify_app(ExtensionNotice::OwnerMustUseSharing);
    return cannot_sync;
  }
  std::shared_ptr<const errors::HostError> mapped;
  if (const auto* core_error = std::get_if<CoreError>(&error)) {
    mapped = errors::host_error(*core_error);
  } else if (const auto* host = std::get_if<errors::HostError>(&error)) {
    mapped = errors::host_error(std::make_shared<const errors::HostError>(*host));
  } else {
    // What is left is StopSharingFailed and FileFailure, which have no mapping of their own and
    // become a request to retry later.
    mapped = errors::retry_later();
  }
  if (mapped->domain == errors::kProviderDomain && mapped->code == errors::provider_code::kServerUnreachable) {
    env_.bridge.note_failure(*mapped, std::string(bridge::kItemKey));
  }
  return *mapped;
}

// Decides in modify() whether name and parent stay pending after content was stored. The two
// refusals are lasting. Other errors that do not come from the core, such as a FileFailure, count
// as temporary.
bool Writer::is_temporary(const WriterError& error) {
  if (std::holds_alternative<ReadOnlyRefusal>(error) || std::holds_alternative<OwnerRefusal>(error)) return false;
  const auto* core_error = std::get_if<CoreError>(&error);
  if (!core_error) return true;
  // The core's refusals of a rule, a right or a limit stay; what the host should ask again about may pass.
  using appshared::provider::ProviderFailure;
  // Core errors are judged by their provider mapping: only an unreachable server or a retry-later
  // result is worth repeating.
  const auto failure = appshared::provider::provider_failure(*core_error);
  return failure == ProviderFailure::ServerUnreachable || failure == ProviderFailure::RetryLater;
}

}  // namespace kestrove::fileprovider::writer
