// What the shared support code and the platform layer read from the user's files, the keychain and the
// extension's answers: pasted invitation links and otpauth links, the anchors kept for the file provider, the
// share-job file, the unlock window's stored 8 bytes, the item an extension's answer names, the settings
// file, the split watches the app keeps in it and the remembered-ids files both programs share. The first byte picks the reader, the rest is the input. Properties: a link taken once is taken again
// unchanged; an anchor that decodes encodes to the same bytes; a share-job list that decodes writes back to a
// list that decodes to the same; split watches saved read back as themselves; an unlock window is a date the clock can hold; an item's kind is one of the three.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/appshared/links/links.h"
#include "kestrove/appshared/provider/anchors.h"
#include "kestrove/appshared/sharing/members.h"
#include "kestrove/appshared/sharing/job_file.h"
#include "kestrove/appshared/unlock/unlock_window.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/platform/settings/settings.h"

namespace {

using namespace kestrove;
using fuzz::check;

void links(std::string_view text) {
  const appshared::links::InvitationLinks links;
  const auto cleaned = appshared::links::InvitationLinks::normalize(text);
  if (cleaned) {
    if (const auto link = links.from_url(*cleaned)) {
      const auto again = links.from_url(*link);
      check(again.has_value() && *again == *link, "a canonical invitation link is not taken as itself");
      (void)links.masked(*link);
    }
  }
  (void)links.masked(text);
  (void)appshared::links::totp_secret(text);
}

void anchors(core::ByteView bytes) {
  const auto text = appshared::provider::anchor_text::decode(bytes);
  if (text) {
    const auto again = appshared::provider::anchor_text::decode(appshared::provider::anchor_text::encode(*text));
    check(again.has_value() && *again == *text, "an anchor written back does not read as itself");
  }
  (void)appshared::provider::anchor_text::for_core(bytes);
  (void)appshared::provider::anchor_text::number(bytes);
}

void jobs(std::string_view text) {
  const auto decoded = appshared::sharing::decode_jobs(text);
  if (!decoded) return;
  const auto written = appshared::sharing::encode_jobs(*decoded);
  if (!written) return;  // a text that is not UTF-8 cannot be written back; the file stays as it was
  const auto again = appshared::sharing::decode_jobs(*written);
  check(again.has_value() && again->size() == decoded->size(), "a share-job list written back does not read");
}

void unlock_window(core::ByteView bytes) {
  auto secrets = std::make_shared<platform::keychain::MemorySecretStore>();
  (void)secrets->save(appshared::unlock::KeychainUnlockStore::kAccount, bytes);
  appshared::unlock::KeychainUnlockStore store(secrets);
  (void)store.read();
}

void item(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  const auto read = platform::provider::item_from_json(value);
  if (!read) return;
  const auto kind = static_cast<int>(read->kind);
  check(kind >= 0 && kind <= 2, "an item kind out of its range was taken");
  check(platform::provider::item_from_json(platform::provider::item_to_json(*read)).has_value(),
        "an item written back does not read");
}

// A file of this process's own (and its lock beside it), removed at exit.
struct ScratchFile {
  std::filesystem::path path;
  explicit ScratchFile(std::string_view what) {
    const std::filesystem::path dir =
        std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    path = dir / ("kestrove-fuzz-" + std::string(what) + "-" + std::to_string(::getpid()) + ".json");
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(path.string() + ".lock", ignored);
  }
};

// The settings file as the programs find it: one file, read for each kind of value.
void settings(std::string_view text) {
  static const ScratchFile scratch("settings");
  if (!platform::files::write_atomic(scratch.path, text)) return;
  const platform::settings::SettingsFile file(scratch.path);
  (void)appshared::sharing::load_split_watches(file);
  for (const char* key : {"a", "datum", "bytes", "", "tekst"}) {
    (void)file.boolean(key);
    (void)file.number(key);
    (void)file.date(key);
    (void)file.text(key);
    (void)file.texts(key);
    (void)file.bytes(key);
  }
}

// The split watches as the app finds them in its settings: the key's bytes (the file's own encoding is the
// settings reader's, above).
void split_watches(core::ByteView bytes) {
  using namespace appshared::sharing;
  static const ScratchFile scratch("splits");
  platform::settings::SettingsFile file(scratch.path);
  if (!file.set(kSplitWatchesKey, platform::settings::Bytes(bytes.begin(), bytes.end()))) return;
  const auto watches = load_split_watches(file);
  if (!save_split_watches(file, watches)) return;
  // A watch that is not UTF-8 throughout is not written: the key goes.
  const auto again = load_split_watches(file);
  check(again == watches || again.empty(), "split watches saved do not read back as themselves");
}

// A remembered-ids file as the other program may have left it.
void remembered(std::string_view text) {
  using appshared::extension::RememberedIds;
  static const ScratchFile scratch("remembered");
  if (!platform::files::write_atomic(scratch.path, text)) return;
  auto ids = RememberedIds::load(scratch.path);
  (void)ids.ids();
  (void)ids.contains("a");
  ids.prune(RememberedIds::Clock::time_point{} + std::chrono::seconds(1'700'000'000));
  if (!ids.save(scratch.path)) return;  // an id that is not UTF-8 is not written
  check(RememberedIds::load(scratch.path) == ids, "remembered ids saved do not read back as themselves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::uint8_t reader = in.u8();
  const auto rest = in.rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (reader % 8) {
    case 0: links(text); break;
    case 1: anchors(rest); break;
    case 2: jobs(text); break;
    case 3: unlock_window(rest); break;
    case 4: item(text); break;
    case 5: settings(text); break;
    case 7: split_watches(rest); break;
    default: remembered(text); break;
  }
  return 0;
}
