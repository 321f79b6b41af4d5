// The opener over the bindings. Its own file, so that a program which uses only the configuration or the
// general form does not link the core.
#include <utility>

#include "kestrove/appshared/container/core_opener.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::appshared::container {

using kern::error::CoreError;

CoreError core_error_of(const SharedError& error) {
  if (error.kind() == SharedError::Kind::NotLoggedIn) return CoreError::of(CoreError::Kind::NotLoggedIn);
  return CoreError::storage(error.storage_kind());
}

kern::records::CoreConfig core_record_of(CoreConfig config) {
  return kern::records::CoreConfig{
      .home = std::move(config.home),
      .db_path = std::move(config.db_path),
      .temp_dir = std::move(config.temp_dir),
      .kek = kern::records::Secret(std::move(config.kek)),
      .process_label = std::move(config.process_label),
      .default_always_local = config.default_always_local,
      .display_name = std::move(config.display_name),
  };
}

OpenCore<OpenedCore, SyncCoreOpenError> open_through_bindings() {
  return [](CoreConfig config) -> std::expected<OpenedCore, SyncCoreOpenError> {
    auto opened = kern::synccore::SyncCore::open(core_record_of(std::move(config)));
    if (!opened) return std::unexpected(SyncCoreOpenError(std::move(opened.error())));
    return std::move(*opened);
  };
}

namespace {

kern::Result<OpenedCore> unwrapped(std::expected<OpenedCore, SyncCoreOpenError>&& opened) {
  if (!opened) return std::unexpected(std::move(opened.error().error));
  return std::move(*opened);
}

}  // namespace

kern::Result<OpenedCore> open_sync_core_now(const PathLayout& layout, std::string_view label,
                                            const std::filesystem::path& temp_dir, std::string_view display_name,
                                            const KekLoader& load_kek) {
  return unwrapped(open_now<OpenedCore, SyncCoreOpenError>(layout, label, temp_dir, display_name, load_kek,
                                                           open_through_bindings()));
}

kern::Result<OpenedCore> open_sync_core_now(std::string_view label, const std::filesystem::path& temp_dir,
                                            std::string_view display_name, platform::keychain::SecretStore& store) {
  return unwrapped(
      open_now<OpenedCore, SyncCoreOpenError>(label, temp_dir, display_name, store, open_through_bindings()));
}

platform::loop::Task<kern::Result<OpenedCore>> open_sync_core(platform::loop::WorkerPool& pool,
                                                               platform::loop::MainLoop& loop, PathLayout layout,
                                                               std::string label, std::filesystem::path temp_dir,
                                                               std::string display_name, KekLoader load_kek) {
  auto opening = open<OpenedCore, SyncCoreOpenError>(pool, loop, std::move(layout), std::move(label),
                                                      std::move(temp_dir), std::move(display_name),
                                                      std::move(load_kek), open_through_bindings());
  auto opened = co_await opening;
  auto result = unwrapped(std::move(opened));
  co_return result;
}

}  // namespace kestrove::appshared::container

#pragma GCC diagnostic pop
