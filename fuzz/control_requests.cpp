// What the two programs read from another process of the same user on their control sockets, and the registry
// file the app and the extension share: the app's request line ("open <link>", "show", "quit"), the extension's
// request line (parsed under its budget and answered by its domain service, over a host that answers at once)
// and the registry as the extension reads it at every request (a damaged one set aside and rebuilt). No socket
// is opened: the lines go to the functions the servers hand each line to, as they cut it (up to its line end).
// The first byte picks the reader. For the extension's request the next two bytes are the length of the
// registry text that stands in the container before the request (0: none), the rest is the request line.
// Properties: an app request is one of its three, an open link is a non-empty line of printable bytes; every
// extension answer is an object with a boolean "ok" (a failure with its "fout"), a removal runs with the mode the
// request named, a domain added is in the registry afterwards; a registry read or rebuilt reads again as the
// same domains.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "kestrove/appshared/links/links.h"
#include "kestrove/fileprovider/control/domain_service.h"
#include "kestrove/fileprovider/control/registry.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/log/log.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/platform/provider/manager.h"
#include "shell/control_socket.h"

namespace {

using namespace kestrove;
using fuzz::check;
namespace provider = platform::provider;

// The line a server hands on: what came before the first line end.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

void app_request(std::string_view text) {
  const auto request = app::shell::parse_request(first_line(text));
  if (!request) return;
  switch (request->kind) {
    case app::shell::Request::Kind::Show:
    case app::shell::Request::Kind::Quit:
      check(request->link.empty(), "a show or quit request carries a link");
      break;
    case app::shell::Request::Kind::Open: {
      check(!request->link.empty() && request->link.size() <= app::shell::kMaxRequest, "an open request's link is empty or long");
      check(std::ranges::none_of(request->link, [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
            "an open request's link holds a control character");
      // What the running app does with it: the pasted link is cleaned and read.
      const appshared::links::InvitationLinks links;
      if (const auto cleaned = appshared::links::InvitationLinks::normalize(request->link)) {
        (void)links.from_url(*cleaned);
      }
      break;
    }
  }
}

// The host as the domain service sees it: every call answered at once; a removal only recorded.
class InstantManager final : public provider::Manager {
 public:
  std::optional<provider::RemoveMode> removed;

  std::expected<std::filesystem::path, provider::Error> temporary_directory() override { return "/nonexistent"; }
  std::optional<provider::Error> signal_enumerator(std::string_view) override { return std::nullopt; }
  std::optional<provider::Error> signal_error_resolved(const provider::Error&) override { return std::nullopt; }
  std::unique_ptr<provider::Enumerator> materialized_items() override { return std::make_unique<OnePage>(); }
  std::unique_ptr<provider::Enumerator> pending_items() override { return std::make_unique<OnePage>(); }
  std::optional<provider::Error> download(std::string_view) override { return std::nullopt; }
  std::optional<provider::Error> evict(std::string_view id) override {
    if (id.empty()) return provider::Error::provider(provider::code::kNoSuchItem, "geen onderdeel");
    return std::nullopt;
  }
  bool wait_for_stabilization(std::chrono::milliseconds) override { return true; }
  std::expected<std::filesystem::path, provider::Error> visible_path(std::string_view id) override {
    return std::filesystem::path("/map") / std::filesystem::path(id).filename();
  }
  std::expected<std::optional<std::filesystem::path>, provider::Error> remove_domain(provider::RemoveMode mode) override {
    removed = mode;
    return std::optional<std::filesystem::path>();
  }

 private:
  // A page of one item whose name is the page asked for; the first page names a next one.
  struct OnePage final : provider::Enumerator {
    void enumerate_items(std::shared_ptr<provider::ListObserver> observer, std::string page) override {
      provider::Item item;
      item.id = "item-" + std::to_string(page.size());
      item.parent = std::string(provider::kRootContainer);
      item.name = page;
      observer->did_enumerate({item});
      observer->finish(page.empty() ? std::optional<std::string>("2") : std::nullopt);
    }
    void enumerate_changes(std::shared_ptr<provider::ChangeObserver>, std::string) override {}
    void current_anchor(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
  };
};

// The container of this process: emptied for each input.
const std::filesystem::path& fresh_container() {
  static const std::filesystem::path container = fuzz::scratch_folder("kestrove-fuzz-control") / "container";
  std::error_code ignored;
  std::filesystem::remove_all(container, ignored);
  check(static_cast<bool>(platform::files::ensure_private_directory(container)), "no container");
  return container;
}

void put_registry(const std::filesystem::path& container, std::string_view text) {
  check(static_cast<bool>(platform::files::write_atomic(container / provider::kRegistryFile, text)),
        "the registry cannot be written");
}

void extension_request(fuzz::Cursor& in) {
  const std::size_t registry_size = in.u16();
  const auto registry_text = fuzz::as_text(in.bytes(registry_size));
  const auto line = first_line(fuzz::as_text(in.rest()));
  if (line.size() > provider::kMaxControlLine) return;  // dropped unread by the server
  const auto& container = fresh_container();
  if (registry_size > 0) put_registry(container, registry_text);

  const auto request = provider::parse_bounded(line);
  if (!request.is_object()) return;  // answered "onleesbaar verzoek" by the server itself
  InstantManager manager;
  fileprovider::control::DomainService service(
      {.container = container, .version = "2.0.0", .manager = &manager, .drop_core = [] {}, .stop = [] {}});
  const auto reply = service.handle(request);
  check(reply.answer.is_object() && reply.answer.contains("ok") && reply.answer["ok"].is_boolean(),
        "an answer without its ok");
  const bool ok = reply.answer["ok"].get<bool>();
  if (!ok) check(reply.answer.contains("fout") && reply.answer["fout"].is_object(), "a failure without its fout");
  (void)reply.answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  const auto op = request.contains("op") && request["op"].is_string() ? request["op"].get<std::string>() : "";
  if (manager.removed) {
    check(op == "verwijderen" && request.contains("modus") && request["modus"].is_number_integer() &&
              request["modus"] == static_cast<std::int64_t>(*manager.removed),
          "a removal ran with a mode the request did not name");
  }
  if (ok && op == "toevoegen") {
    const auto domains = provider::load_registry(container);
    const auto id = request["id"].get<std::string>();
    check(domains.has_value() && std::ranges::any_of(*domains, [&](const auto& d) { return d.id == id; }),
          "a domain added is not in the registry");
  }
}

void registry(std::string_view text) {
  const auto& container = fresh_container();
  put_registry(container, text);
  const auto as_it_was = provider::load_registry(container);
  const auto read = fileprovider::control::load_or_rebuild_registry(container);
  check(read.has_value(), "a registry that cannot be read is not rebuilt");
  if (as_it_was) check(*as_it_was == *read, "a readable registry is read as other domains");
  const auto again = provider::load_registry(container);
  check(again.has_value() && *again == *read, "a registry read or rebuilt does not read again as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    platform::log::set_sink([](platform::log::Level, std::string_view, std::string_view) {});
    return true;
  }();
  (void)quiet;
  fuzz::Cursor in(data, size);
  switch (in.u8() % 3) {
    case 0: app_request(fuzz::as_text(in.rest())); break;
    case 1: extension_request(in); break;
    default: registry(fuzz::as_text(in.rest())); break;
  }
  return 0;
}
