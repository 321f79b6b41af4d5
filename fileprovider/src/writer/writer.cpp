// The Writer's operations as the entry points call them, the opening of a run, and the failure mapping.

#include "kestrove/fileprovider/writer/writer.h"

#include "kestrove/appshared/extension/decisions.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/appshared/provider/failure.h"
#include "writer/writer_impl.h"

namespace kestrove::fileprovider::writer {

namespace detail {

WriterResult<Run> open_run(const Writer& writer, bool need_root) {
  auto core = writer.env().core();
  if (!core) return std::unexpected(WriterError(core.error()));
  auto root = (*core)->root_item();
  if (!root) return std::unexpected(WriterError(root.error()));
  if (!root->has_value()) {
    if (!need_root) return Run(writer, std::move(*core), records::CoreItem{});
    writer.env().bridge.kick_initial_sync();
    return std::unexpected(busy());
  }
  return Run(writer, std::move(*core), std::move(**root));
}

}  // namespace detail

using detail::CoreError;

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

WriterResult<Answer> Writer::create(const CreateRequest& request, const std::filesystem::path& temp_dir) const {
  if (appshared::extension::is_excluded_from_sync(request.name) || request.is_symlink) {
    return std::unexpected(detail::host_code(errors::provider_code::kExcludedFromSync));
  }
  auto run = detail::open_run(*this);
  if (!run) return std::unexpected(run.error());
  return run->create(request, temp_dir);
}

WriterResult<UnchangedItem> Writer::unchanged(const ItemRef& ref, const platform::provider::Item& tmpl,
                                              const platform::provider::ItemVersion& version) const {
  if (ref.kind() != ItemRef::Kind::Item) return UnchangedItem{tmpl, std::nullopt, version};
  auto run = detail::open_run(*this);
  if (!run) return std::unexpected(run.error());
  auto found = detail::lift(run->core.item(ref.id()));
  if (!found) return std::unexpected(found.error());
  if (!found->has_value()) return UnchangedItem{tmpl, std::nullopt, version};
  auto known = run->props(**found, std::nullopt);
  if (!known) return std::unexpected(known.error());
  return UnchangedItem{tmpl, std::move(*known), version};
}

WriterResult<void> Writer::delete_item(const std::string& id, std::optional<std::uint64_t> base, bool recursive) const {
  auto run = detail::open_run(*this, false);
  if (!run) return std::unexpected(run.error());
  return run->delete_item(id, base, recursive);
}

WriterResult<void> Writer::restore_from_trash(const std::string& id) const {
  auto run = detail::open_run(*this, false);
  if (!run) return std::unexpected(run.error());
  return run->restore_from_trash(id);
}

errors::HostError Writer::failure(const WriterError& error) const {
  using appshared::requests::ExtensionNotice;
  const auto cannot_sync =
      errors::HostError{std::string(errors::kProviderDomain), errors::provider_code::kCannotSynchronize, std::nullopt, nullptr};
  if (const auto* refused = std::get_if<ReadOnlyRefusal>(&error)) {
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
    mapped = errors::retry_later();
  }
  if (mapped->domain == errors::kProviderDomain && mapped->code == errors::provider_code::kServerUnreachable) {
    env_.bridge.note_failure(*mapped, std::string(bridge::kItemKey));
  }
  return *mapped;
}

bool Writer::is_temporary(const WriterError& error) {
  if (std::holds_alternative<ReadOnlyRefusal>(error) || std::holds_alternative<OwnerRefusal>(error)) return false;
  const auto* core_error = std::get_if<CoreError>(&error);
  if (!core_error) return true;
  // The core's refusals of a rule, a right or a limit stay; what the host should ask again about may pass.
  using appshared::provider::ProviderFailure;
  const auto failure = appshared::provider::provider_failure(*core_error);
  return failure == ProviderFailure::ServerUnreachable || failure == ProviderFailure::RetryLater;
}

}  // namespace kestrove::fileprovider::writer
