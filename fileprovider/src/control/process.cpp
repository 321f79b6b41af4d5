#include "kestrove/fileprovider/control/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/container/presence.h"
#include "kestrove/appshared/extension/decisions.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/fileprovider/actions/custom_actions.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/control/control_server.h"
#include "kestrove/fileprovider/control/domain_service.h"
#include "kestrove/fileprovider/extension/extension.h"
#include "kestrove/kern/functions/functions.h"
#include "kestrove/fileprovider/control/mount.h"
#include "kestrove/fileprovider/control/registry.h"
#include "kestrove/fileprovider/control/supervision.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/main_loop.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/platform/signals/signals.h"

namespace kestrove::fileprovider::control {
namespace {

namespace provider = platform::provider;

// How long dropping the core waits for the requests in flight.
constexpr std::chrono::seconds kDropWait{30};
// How long a stop asked for (SIGTERM, SIGINT) may take before the process leaves without its clean-up.
constexpr std::chrono::milliseconds kStopLimit{4000};

// The process's one bridge: the container's opener over the bindings (label "extensie", the key from the
// keychain), the app's presence from its lock, the notices to the app through the runtime directory.
std::shared_ptr<bridge::CoreBridge> make_bridge(const ProcessOptions& options, platform::signals::Signals& signals) {
  appshared::container::PathLayout layout(options.container);
  std::shared_ptr<platform::keychain::SecretStore> store =
      platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
  appshared::container::KekLoader load_kek = [store] { return store->load(appshared::account::kKekAccount); };
  auto lock_file = appshared::container::presence::lock_file(layout);
  return std::make_shared<bridge::CoreBridge>(bridge::BridgeEnv{
      .clock = platform::clock::system_clock(),
      .open = bridge::container_opener(layout, std::move(load_kek), bridge::open_through_bindings()),
      .app_running = [lock_file] { return appshared::container::presence::is_app_running_at(lock_file); },
      .signals = &signals,
      .container = options.container,
  });
}

// What the custom actions need of the app: its presence from its lock, the request signal, its start
// beside this program.
extension::AppHooks app_hooks(const ProcessOptions& options, platform::signals::Signals& signals) {
  auto lock_file = appshared::container::presence::lock_file(appshared::container::PathLayout(options.container));
  return {
      .app_running = [lock_file] { return appshared::container::presence::is_app_running_at(lock_file); },
      .notify_app = [&signals] { appshared::requests::notify_app(signals); },
      .open_app = [] { actions::open_app_beside_this_program(); },
  };
}

// The names a new entry in the folder may get: those the core keeps (its own rule), and the local names the
// extension keeps on this device without syncing them. Any other fails at the call that makes it (EINVAL).
bool accepts_name(std::string_view name) {
  return appshared::extension::is_excluded_from_sync(name) || kern::functions::check_name(std::string(name)).has_value();
}

}  // namespace

std::optional<ProcessOptions> options_from(int argc, char** argv) {
  ProcessOptions o;
  auto container = platform::files::container_root();
  auto runtime = platform::files::runtime_directory();
  if (!container || !runtime) {
    std::fprintf(stderr, "kestrove-fileprovider: geen container of runtime-map\n");
    return std::nullopt;
  }
  o.container = *container;
  o.runtime_dir = *runtime;
  const char* home = std::getenv("HOME");
  o.visible_root = std::filesystem::path(home != nullptr && *home != '\0' ? home : "/") / "Kestrove";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--versie" && i + 1 < argc) {
      o.version = argv[++i];
    } else {
      std::fprintf(stderr, "kestrove-fileprovider: onbekend argument\n");
      return std::nullopt;
    }
  }
  return o;
}

int run_process(const ProcessOptions& options) {
  // SIGTERM and SIGINT are taken by one thread; every other thread is started with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // One process per runtime directory: a second one (two starts at once) leaves at once, touching nothing.
  auto instance = take_instance(options.runtime_dir);
  if (!instance) {
    std::fprintf(stderr, "kestrove-fileprovider: %s\n", instance.error().c_str());
    return 0;
  }
  forget_stop(options.runtime_dir);
  if (auto registry = load_or_rebuild_registry(options.container); !registry) {
    std::fprintf(stderr, "kestrove-fileprovider: register: %s\n", registry.error().description.c_str());
    return 2;
  }
  platform::loop::ThreadLoop loop(platform::clock::system_clock());
  loop.start();
  auto signals = platform::signals::make_socket_signals(loop);
  auto extension = std::make_shared<extension::FileProviderExtension>(make_bridge(options, *signals),
                                                                      app_hooks(options, *signals));
  auto host = provider::Host::open({.replica_dir = options.container / kReplicaFolder,
                                    .container = options.container,
                                    .visible_root = options.visible_root,
                                    .clock = &platform::clock::system_clock(),
                                    .accepts_name = accepts_name},
                                   extension);
  if (!host) {
    std::fprintf(stderr, "kestrove-fileprovider: replica: %s\n", host.error().description.c_str());
    return 3;
  }
  extension->start(**host);
  (void)mount_folder(**host, options.visible_root, options.container);

  // Shared with the signal thread, which is never joined: it may outlive this function.
  struct Stop {
    std::mutex mutex;
    bool stopping = false;  // Guarded by mutex.
    bool removed = false;   // Guarded by mutex: the stop follows the domain's removal.
    // Guarded by mutex: ends the host's wait for work while the loop runs (unset before the host goes).
    std::function<void()> poke;
    void now() {
      std::scoped_lock lock(mutex);
      stopping = true;
      if (poke) poke();
    }
  };
  auto state = std::make_shared<Stop>();
  DomainService service({.container = options.container,
                         .version = options.version,
                         .manager = host->get(),
                         .drop_core = [extension] { (void)extension->drop_core(kDropWait); },
                         .stop = [state] {
                           {
                             std::scoped_lock lock(state->mutex);
                             state->removed = true;
                           }
                           state->now();
                         }});
  auto server = ControlServer::start(options.runtime_dir / provider::kControlSocket,
                                     [&](const nlohmann::json& r) { return service.handle(r); }, ::geteuid());
  if (!server) {
    std::fprintf(stderr, "kestrove-fileprovider: socket: %s\n", server.error().description.c_str());
    return 4;
  }
  // Detached on purpose: it waits in sigwait for a signal that may never come, so nothing could join it.
  // A stop asked for ends the process within kStopLimit whatever its threads wait on (a fetch, a FIFO, the
  // core): past it the process leaves at once; the mount goes with it.
  std::thread([state, stop_signals, runtime = options.runtime_dir] {
    int received = 0;
    sigwait(&stop_signals, &received);
    state->now();
    std::this_thread::sleep_for(kStopLimit);
    static const platform::log::Log log("extensie");
    log.error("stoppen duurde te lang: het proces houdt nu op");
    note_stop(runtime);
    std::_Exit(0);
  }).detach();

  std::unique_lock lock(state->mutex);
  state->poke = [h = host->get()] { h->wake(); };
  while (!state->stopping) {
    lock.unlock();
    const bool did = (*host)->step();
    const auto due = (*host)->next_due();
    const auto now = platform::clock::system_clock().continuous_now();
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(250));
    if (due && *due > now) wait = std::min(wait, *due - now);
    if (!did) {
      // Quiet: a signal of the app (a change on the server) or an edit here is taken in at once; after a busy
      // step the pause takes in what a program does meanwhile as one batch, and a signal ends it.
      (*host)->wait_for_work(wait);
    } else {
      (*host)->rest(wait);
    }
    lock.lock();
  }
  state->poke = nullptr;
  lock.unlock();
  (*server)->stop();
  // The core's background work may still tell the host something: it goes before the host does.
  (void)extension->drop_core(kDropWait);
  host->reset();
  loop.stop();
  if (state->removed) release_mount_point(options.visible_root);
  note_stop(options.runtime_dir);
  return 0;
}

}  // namespace kestrove::fileprovider::control
