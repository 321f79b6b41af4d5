// Opening the process's one core: make the container's directories, read the key-encryption key from the
// keychain, build the configuration, and open the core off the main loop. The app opens it with the label
// "app" and its temporary directory "tmp" in the container; the extension with "extensie" and a temporary
// directory of its own.
//
// The road to the core is a function passed in (`OpenCore`): it takes the CoreConfig below and returns the
// opened core or the core's own error, which reaches the caller unchanged. The core's error type (`Error`)
// must be constructible from SharedError, so the opener's own failures (Storage "io", Storage "keychain",
// NotLoggedIn) come out as the same cases of it. Tests pass a fake.
//
// The real core: open_sync_core_now() and open_sync_core() at the end are these steps over the bindings
// (kern::synccore::SyncCore::open), with the bindings' Error; a program that calls them links the core.
//
// open_now() runs on the calling thread and blocks (a worker's). open() is the main loop's form: every step
// runs on a worker, and the opening is not cancelled with its caller: a caller that stops waiting (its Task
// destroyed) leaves the opening to finish, and the opened core is then dropped.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/error.h"
#include "kestrove/core/secret.h"
#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::appshared::container {

// What the opener hands to the core, field for field in the order of the core's configuration record.
struct CoreConfig {
  std::string home;            // plain path of the profile home
  std::string db_path;         // plain path of the state database
  std::string temp_dir;        // plain path of the caller's temporary directory
  core::SecretBuffer kek;      // exactly as the keychain gave it; the core checks its length
  std::string process_label;   // "app" or "extensie"
  bool default_always_local = false;
  std::string display_name;
};

inline constexpr bool kDefaultAlwaysLocal = false;
inline constexpr std::string_view kAppLabel = "app";
inline constexpr std::string_view kExtensionLabel = "extensie";

// Reads the key-encryption key: the key, nothing when none is stored, or the keychain's failure.
using KekLoader = std::function<platform::keychain::KeychainResult<std::optional<core::SecretBuffer>>()>;

template <class Core, class Error>
using OpenCore = std::function<std::expected<Core, Error>(CoreConfig)>;

// Builds the configuration as the opener hands it over. Paths are plain: no trailing separator.
CoreConfig make_core_config(const PathLayout& layout, std::string_view label, const std::filesystem::path& temp_dir,
                            std::string_view display_name, core::SecretBuffer kek);

// The steps in order: layout.ensure() (its Storage "io" passed on); the key (a loader failure becomes
// Storage "keychain", no key NotLoggedIn, both without a call to the core); the configuration; the core.
template <class Core, class Error>
  requires std::constructible_from<Error, SharedError>
std::expected<Core, Error> open_now(const PathLayout& layout, std::string_view label,
                                    const std::filesystem::path& temp_dir, std::string_view display_name,
                                    const KekLoader& load_kek, const OpenCore<Core, Error>& open_core) {
  if (auto made = layout.ensure(); !made) return std::unexpected(Error(made.error()));
  auto kek = load_kek();
  if (!kek) return std::unexpected(Error(SharedError::keychain()));  // the keychain's own error is dropped
  if (!*kek) return std::unexpected(Error(SharedError::not_logged_in()));
  return open_core(make_core_config(layout, label, temp_dir, display_name, std::move(**kek)));
}

// The same with the container of this user (paths::layout(), its Storage "io" passed on) and the key
// stored as "kek" in `store`.
template <class Core, class Error>
  requires std::constructible_from<Error, SharedError>
std::expected<Core, Error> open_now(std::string_view label, const std::filesystem::path& temp_dir,
                                    std::string_view display_name, platform::keychain::SecretStore& store,
                                    const OpenCore<Core, Error>& open_core) {
  auto layout = paths::layout();
  if (!layout) return std::unexpected(Error(layout.error()));
  KekLoader load = [&store] { return store.load("kek"); };
  return open_now<Core, Error>(*layout, label, temp_dir, display_name, load, open_core);
}

// open_now() on a worker of `pool`, resumed on `loop`. Everything it uses is copied into the work, so the
// caller may go away while it runs; `open_core` and `load_kek` must stay callable until it ends.
template <class Core, class Error>
  requires std::constructible_from<Error, SharedError>
platform::loop::Task<std::expected<Core, Error>> open(platform::loop::WorkerPool& pool, platform::loop::MainLoop& loop,
                                                      PathLayout layout, std::string label,
                                                      std::filesystem::path temp_dir, std::string display_name,
                                                      KekLoader load_kek, OpenCore<Core, Error> open_core) {
  auto work = [layout = std::move(layout), label = std::move(label), temp_dir = std::move(temp_dir),
               display_name = std::move(display_name), load_kek = std::move(load_kek),
               open_core = std::move(open_core)] {
    return open_now<Core, Error>(layout, label, temp_dir, display_name, load_kek, open_core);
  };
  auto waiting = platform::loop::on_worker(pool, loop, std::move(work));
  auto opened = co_await waiting;
  co_return opened;
}

// -- The real core, through the bindings.

using OpenedCore = std::shared_ptr<kern::synccore::SyncCore>;

// The core's error as our own failures come out of it: Storage with the same kind, NotLoggedIn.
kern::error::CoreError core_error_of(const SharedError& error);

// The error type the steps above are run with for the real core: the bindings' Error, made from our own
// failures case for case.
struct SyncCoreOpenError {
  kern::Error error;
  SyncCoreOpenError(kern::Error e) : error(std::move(e)) {}                  // NOLINT: converts on purpose
  SyncCoreOpenError(const SharedError& e) : error(core_error_of(e)) {}      // NOLINT: converts on purpose
};

// The configuration as the core's record, field for field; the key moves over without a copy.
kern::records::CoreConfig core_record_of(CoreConfig config);

// The road to the real core: SyncCore::open with the record of `config`; the core's refusal unchanged.
OpenCore<OpenedCore, SyncCoreOpenError> open_through_bindings();

// open_now() over the bindings: blocks the calling thread (a worker's) while the core opens.
kern::Result<OpenedCore> open_sync_core_now(const PathLayout& layout, std::string_view label,
                                            const std::filesystem::path& temp_dir, std::string_view display_name,
                                            const KekLoader& load_kek);
// The same with the container of this user and the key stored as "kek" in `store`.
kern::Result<OpenedCore> open_sync_core_now(std::string_view label, const std::filesystem::path& temp_dir,
                                            std::string_view display_name, platform::keychain::SecretStore& store);

// open() over the bindings: every step on a worker of `pool`, resumed on `loop`.
platform::loop::Task<kern::Result<OpenedCore>> open_sync_core(platform::loop::WorkerPool& pool,
                                                               platform::loop::MainLoop& loop, PathLayout layout,
                                                               std::string label, std::filesystem::path temp_dir,
                                                               std::string display_name, KekLoader load_kek);

}  // namespace kestrove::appshared::container
