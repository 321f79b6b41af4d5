// The strict JSON layer and every wire-record reader, on reply bodies as a server could send them. The first
// byte picks the reader (or an HTTP status for an error reply), the rest is the body. Whatever reads must be
// writable again: a parsed document dumps as JSON, and a stored folder record written and read back is the
// same record with the same text.
#include <cstdint>
#include <string>

#include "kestrove/client/api/auth.h"
#include "kestrove/client/api/devices.h"
#include "kestrove/client/api/enroll.h"
#include "kestrove/client/api/error_body.h"
#include "kestrove/client/api/folder_records.h"
#include "kestrove/client/api/folders.h"
#include "kestrove/client/api/head_json.h"
#include "kestrove/core/json.h"
#include "kestrove/client/api/links.h"
#include "kestrove/client/api/web_handover.h"
#include "kestrove/client/events.h"

#include "fuzz_support.h"

namespace {

using namespace kestrove;
using namespace kestrove::client::api;
using fuzz::check;

template <class Read>
void read_as(std::string_view text, Read read) {
  (void)core::read_json(text, read);
  // The array form of every list reader as well.
  (void)core::read_json(text, [read](const core::JsonDocument& document, const nlohmann::json& value) {
    return core::read_list(document, value, read);
  });
}

void document(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return;
  std::string dumped;
  try {
    dumped = parsed->root().dump();
  } catch (const nlohmann::json::exception&) {
    check(false, "a parsed document cannot be written");
  }
  // A value without repeated keys reads back as the same value.
  auto again = core::parse_json(dumped);
  check(again.has_value(), "a written document does not parse");
  check(again->root() == parsed->root(), "a written document reads as another value");
  parsed->wipe_strings();
}

void folder_info(std::string_view text) {
  auto info = parse_folder_info(text);
  if (!info) return;
  const std::string written = write_folder_info(*info);
  auto again = parse_folder_info(written);
  check(again.has_value(), "a written folder record does not read");
  // The stored form leaves the members' e-mail addresses out.
  for (auto& member : info->members) member.email.reset();
  check(*again == *info, "a written folder record reads as another record");
  check(write_folder_info(*again) == written, "a folder record has two stored texts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::uint8_t which = in.u8();
  const std::string_view text = fuzz::as_text(in.rest());
  switch (which % 28) {
    case 0: document(text); break;
    case 1: folder_info(text); break;
    case 2: read_as(text, read_account_info); break;
    case 3: read_as(text, read_session_response); break;
    case 4: read_as(text, read_password_response); break;
    case 5: read_as(text, read_own_device); break;
    case 6: read_as(text, read_contact_info); break;
    case 7: read_as(text, read_reauth_start); break;
    case 8: read_as(text, read_invitation_info); break;
    case 9: read_as(text, read_error_body); break;
    case 10: read_as(text, read_device_info); break;
    case 11: read_as(text, read_member_info); break;
    case 12: read_as(text, read_pseudo_member_info); break;
    case 13: read_as(text, read_chain_key); break;
    case 14: read_as(text, read_folder_summary); break;
    case 15: read_as(text, read_change_item); break;
    case 16: read_as(text, read_changes_page); break;
    case 17: read_as(text, read_head_entry); break;
    case 18: {
      auto head = core::read_json(text, read_head_json);
      if (head) (void)head->anchor();
      break;
    }
    case 19: read_as(text, read_link_info); break;
    case 20: read_as(text, read_app_key_info); break;
    case 21: read_as(text, read_peil); break;
    case 22: read_as(text, client::events::read_folder_data); break;
    case 23: read_as(text, client::events::read_hello_data); break;
    case 24: read_as(text, read_u32); break;
    case 25: {
      // A refusal with this body under every status class the client sees.
      for (const std::uint16_t status : {400, 401, 403, 404, 409, 413, 429, 500, 503, 302}) {
        (void)failure_from_reply(status, text);
      }
      break;
    }
    case 26: {
      read_as(text, core::read_uuid);
      read_as(text, core::read_bytes);
      read_as(text, core::read_optional_bytes);
      read_as(text, core::read_i64);
      read_as(text, core::read_optional_i64);
      break;
    }
    case 27: {
      read_as(text, core::read_u64);
      read_as(text, core::read_bool);
      read_as(text, core::read_text);
      read_as(text, core::read_optional_text);
      read_as(text, read_optional_u32);
      break;
    }
  }
  return 0;
}
