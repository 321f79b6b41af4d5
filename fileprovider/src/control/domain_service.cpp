/*
 * Maps a parsed control request to the domain registry or the domain manager and wraps the outcome
 * as a JSON reply. The checks have a fixed order: the op must be known, the caller must not be
 * newer than this process, and operations on the manager need a domain that has not been removed.
 * mutex_ covers each load, change and save of the registry as well as the removal, so two changes
 * cannot overwrite each other. Calls that may take long, such as the stability wait, run outside
 * it.
 */
#include "kestrove/fileprovider/control/domain_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "kestrove/fileprovider/control/registry.h"
#include "kestrove/platform/provider/control_protocol.h"
#include "kestrove/platform/provider/domain_service.h"

namespace kestrove::fileprovider::control {
namespace {

namespace provider = platform::provider;
using provider::Error;
namespace control = platform::provider::control;
namespace key = control::key;
namespace verb = control::verb;

// Bounds how long one request can keep its thread waiting.
constexpr std::chrono::milliseconds kLongestStabilityWait{60'000};
constexpr char kNoDomain[] = "geen domein";

Reply ok(nlohmann::json body = nlohmann::json::object()) {
  body[control::kOk] = true;
  return {body, {}};
}

Reply failed(const Error& e) {
  return {{{control::kOk, false},
           {control::kError,
            {{control::kErrorDomain, e.domain}, {control::kErrorCode, e.code}, {control::kErrorText, e.description}}}},
          {}};
}

Reply bad_request(std::string what) {
  return failed(Error{std::string(provider::kFileDomain), provider::file_code::kFileCorrupt, std::move(what)});
}

Reply unknown_op(const std::string& op) { return bad_request("onbekende op: " + op); }

// A missing field and one of another type give the same nullopt, so an id sent as the number 5
// counts as no id. contains() has to come first: operator[] on a const object requires the key to
// exist.
std::optional<std::string> text(const nlohmann::json& r, std::string_view name) {
  if (!r.contains(name) || !r[name].is_string()) return std::nullopt;
  return r[name].get<std::string>();
}

// One page of a listing the host answers at once.
std::expected<provider::PendingPage, Error> page_of(provider::Enumerator& e, std::string page) {
  struct Collector final : provider::ListObserver {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<Error> error;
    provider::PendingPage out;
    void did_enumerate(std::vector<provider::Item> items) override {
      std::scoped_lock l(m);
      for (auto& i : items) out.items.push_back(std::move(i));
    }
    void finish(std::optional<std::string> next) override {
      std::scoped_lock l(m);
      out.next_page = std::move(next);
      done = true;
      cv.notify_all();
    }
    void finish_with_error(Error err) override {
      std::scoped_lock l(m);
      error = std::move(err);
      done = true;
      cv.notify_all();
    }
  };
  auto c = std::make_shared<Collector>();
  // Called before the lock is taken, because an enumerator that answers at once calls back on this
  // thread and would block on m. The collector is shared, so an answer after the ten seconds still
  // finds it alive if the enumerator kept its copy.
  e.enumerate_items(c, std::move(page));
  std::unique_lock l(c->m);
  if (!c->cv.wait_for(l, std::chrono::seconds(10), [&] { return c->done; })) {
    return std::unexpected(Error::retry_later());
  }
  // An error discards the items that had already come in for this page.
  if (c->error) return std::unexpected(*c->error);
  return std::move(c->out);
}

}  // namespace

Reply DomainService::handle(const nlohmann::json& request) {
  const auto op = text(request, control::kOp);
  if (!op) return bad_request("verzoek zonder op");
  // A new verb needs its name here as well as a branch below; with the branch alone it is refused
  // as unknown.
  static constexpr std::string_view kOps[] = {verb::kVersion,    verb::kList,   verb::kAdd,  verb::kSetEnabled,
                                              verb::kWorkingSet, verb::kPending, verb::kStable, verb::kPath,
                                              verb::kEvict,      verb::kRemove};
  if (std::find(std::begin(kOps), std::end(kOps), *op) == std::end(kOps)) return unknown_op(*op);
  // Answered before the version comparison, so a newer caller that is refused everything else can
  // still learn which version is running.
  if (*op == verb::kVersion) return ok({{key::kRunning, env_.version}});
  const auto asking = text(request, control::kVersion).value_or("");
  // Turns away a caller newer than this process, for example 1.3 asking while 1.2 runs. Equal and
  // older callers pass.
  if (provider::compare_versions(env_.version, asking) < 0) {
    return failed(Error::provider(provider::code::kOlderExtensionRunning, "een oudere extensie draait nog"));
  }
  if (*op == verb::kList) {
    auto domains = load_or_rebuild_registry(env_.container);
    if (!domains) return failed(domains.error());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : *domains) {
      list.push_back({{key::kId, d.id}, {key::kName, d.display_name}, {key::kEnabled, d.enabled}});
    }
    return ok({{key::kDomains, list}});
  }
  if (*op == verb::kAdd || *op == verb::kSetEnabled) {
    // Held from load to save; with a lock around each step alone, two additions could both start
    // from the same list and the second save would lose the first.
    std::scoped_lock lock(mutex_);
    auto domains = load_or_rebuild_registry(env_.container);
    if (!domains) return failed(domains.error());
    if (*op == verb::kAdd) {
      const auto id = text(request, key::kId);
      const auto name = text(request, key::kName);
      if (!id || !name || id->empty()) return bad_request("toevoegen zonder id of naam");
      // Adding treats a missing or non-boolean flag as on, whereas the set-enabled branch refuses
      // such a request.
      const bool on = request.contains(key::kEnabled) && request[key::kEnabled].is_boolean()
                          ? request[key::kEnabled].get<bool>()
                          : true;
      auto at = std::find_if(domains->begin(), domains->end(), [&](const auto& d) { return d.id == *id; });
      // An id already present keeps its name and state, so adding it again succeeds without
      // changing it.
      if (at == domains->end()) domains->push_back({*id, *name, on});
    } else {
      if (!request.contains(key::kEnabled) || !request[key::kEnabled].is_boolean()) {
        return bad_request("aanuit zonder aan");
      }
      for (auto& d : *domains) {
        // The request names no domain: only the entry with kDomainId is switched, and the others
        // are saved as they were.
        if (d.id == provider::kDomainId) d.enabled = request[key::kEnabled].get<bool>();
      }
    }
    if (auto saved = provider::save_registry(env_.container, *domains); !saved) return failed(saved.error());
    return ok();
  }
  {
    // Covers the check only, so a stability wait of up to a minute does not hold up other
    // requests. The registry operations above come before this and work without a manager.
    std::scoped_lock lock(mutex_);
    if (removed_ || env_.manager == nullptr) return failed(Error::provider(provider::code::kNoSuchItem, kNoDomain));
  }
  auto& manager = *env_.manager;
  if (*op == verb::kWorkingSet) {
    if (auto e = manager.signal_enumerator(provider::kWorkingSet)) return failed(*e);
    return ok();
  }
  if (*op == verb::kPending) {
    auto page = page_of(*manager.pending_items(), text(request, key::kPage).value_or(""));
    if (!page) return failed(page.error());
    nlohmann::json items = nlohmann::json::array();
    for (const auto& i : page->items) items.push_back(provider::item_to_json(i));
    nlohmann::json body{{key::kItems, items}};
    // Present only when more follows; the caller sends it back as the page of its next request and
    // stops when it is absent.
    if (page->next_page) body[key::kNext] = *page->next_page;
    return ok(body);
  }
  if (*op == verb::kStable) {
    std::chrono::milliseconds limit{0};
    if (request.contains(key::kWaitMs) && request[key::kWaitMs].is_number_integer()) {
      // A wait of -5 becomes 0 and one of 90000 becomes 60000; a missing or non-integer value
      // leaves the limit at 0.
      limit = std::chrono::milliseconds(std::clamp<std::int64_t>(request[key::kWaitMs].get<std::int64_t>(), 0,
                                                                 kLongestStabilityWait.count()));
    }
    return ok({{key::kStable, manager.wait_for_stabilization(limit)}});
  }
  if (*op == verb::kPath) {
    const auto id = text(request, key::kId);
    if (!id) return bad_request("pad zonder id");
    auto path = manager.visible_path(*id);
    if (!path) return failed(path.error());
    return ok({{key::kPath, path->string()}});
  }
  if (*op == verb::kEvict) {
    const auto id = text(request, key::kId);
    if (!id) return bad_request("ontruimen zonder id");
    if (auto e = manager.evict(*id)) return failed(*e);
    return ok();
  }
  if (*op == verb::kRemove) {
    // Read at its own width before any narrowing: 4294967296 is no mode (as an int it was 0, a removal that
    // keeps nothing).
    std::int64_t mode = -1;
    if (request.contains(key::kMode) && request[key::kMode].is_number_integer()) {
      const auto& modus = request[key::kMode];
      // nlohmann's parser stores non-negative integers as unsigned, so the first branch gets the
      // negative ones. -3 stays -3 and 7 leaves mode at -1; both are refused below.
      if (!modus.is_number_unsigned()) {
        mode = modus.get<std::int64_t>();
      } else if (modus.get<std::uint64_t>() <= 2) {
        mode = static_cast<std::int64_t>(modus.get<std::uint64_t>());
      }
    }
    if (mode < 0 || mode > 2) return bad_request("onbekende modus");
    std::scoped_lock lock(mutex_);
    // Checked again, since another request may have removed the domain after the earlier check
    // released the lock.
    if (removed_) return failed(Error::provider(provider::code::kNoSuchItem, kNoDomain));
    if (env_.drop_core) env_.drop_core();
    auto kept = manager.remove_domain(static_cast<provider::RemoveMode>(mode));
    if (!kept) return failed(kept.error());
    // Set only after the manager has succeeded, so a removal that failed can be requested again.
    removed_ = true;
    auto domains = load_or_rebuild_registry(env_.container);
    // The domain is already gone, so trouble with the registry does not turn the reply into an
    // error.
    if (domains) {
      std::erase_if(*domains, [](const auto& d) { return d.id == provider::kDomainId; });
      (void)provider::save_registry(env_.container, *domains);
    }
    nlohmann::json body = nlohmann::json::object();
    if (*kept) body[key::kKept] = (*kept)->string();
    auto reply = ok(body);
    // Handed over instead of called: the server runs it once the reply is written and the
    // connection no longer counts, so the caller still gets its answer.
    reply.after = env_.stop;
    return reply;
  }
  return unknown_op(*op);  // not reached: every known op is answered above
}

}  // namespace kestrove::fileprovider::control
