// The short texts every layer reads from the server and the disk: base64url, date-times, UUIDs, server
// addresses and recovery codes' neighbours. The first byte picks the form ('b', 'd', 'u', 'l'), the rest is
// the text. Each reader must accept only what it can write back, and the readers of one form must agree.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kestrove/client/api/api.h"
#include "kestrove/client/api/datetime.h"
#include "kestrove/core/json.h"
#include "kestrove/core/b64.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/model/status.h"

#include "fuzz_support.h"

namespace {

using namespace kestrove;
using fuzz::check;

// The text as a JSON string; a byte that is not UTF-8 becomes U+FFFD, which no reader here accepts either.
std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void base64url(std::string_view text) {
  auto decoded = core::b64::decode(text);
  std::vector<std::uint8_t> into{1, 2, 3};
  const bool read = core::b64::decode_into(text, into);
  check(read == decoded.has_value(), "decode and decode_into disagree");
  check(!read || into == *decoded, "decode and decode_into read other bytes");
  check(read || into.empty(), "a refused text leaves bytes behind");
  auto from_json = core::b64::deserialize(nlohmann::json(std::string(text)));
  check(from_json.has_value() == decoded.has_value(), "the JSON reader and decode disagree");
  if (!decoded) return;
  check(core::b64::encode(*decoded) == text, "a decoded text is not the one canonical text of its bytes");
}

std::optional<int> year_of_text(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  int year = 0;
  for (char c : text.substr(0, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  return year;
}

void date_time(std::string_view text) {
  const auto parsed = client::parse_utc(text);
  auto read = core::read_json(json_text(text), client::api::read_datetime);
  check(read.has_value() == parsed.has_value(), "the JSON date reader and parse_utc disagree");
  if (!parsed) return;
  check(*read == *parsed, "the JSON date reader and parse_utc read other times");
  // The instant is the text's, not a wrapped one: at most a day from the written date (offset and time of day).
  const auto year = year_of_text(text);
  check(year.has_value(), "a date without a four-digit year reads");
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(*parsed)};
  check(std::abs(static_cast<int>(date.year()) - *year) <= 1, "a date reads as an instant in another year");
  // Every accepted time survives a write and a read.
  const std::string written = client::format_utc(*parsed);
  const auto again = client::parse_utc(written);
  check(again.has_value() && *again == *parsed, "a written date does not read back as the same time");
  auto from_json = core::read_json(json_text(client::api::write_datetime(*parsed)), client::api::read_datetime);
  check(from_json.has_value() && *from_json == *parsed, "a date written for the server does not read back");
}

void uuid(std::string_view text) {
  const auto any = core::Id16::parse_any_form(text);
  check(core::parse_uuid_any_form(text) == any, "the server's UUID reader disagrees with the core's");
  check(client::profile::parse_uuid(text) == any, "the profile's UUID reader disagrees with the core's");
  check(sync::model::parse_any_uuid(text) == any, "the store's UUID reader disagrees with the core's");
  const auto hyphenated = core::Id16::parse_uuid_text(text);
  check(!hyphenated || hyphenated == any, "a hyphenated UUID is not one of the any-form texts");
  if (!any) return;
  const std::string written = any->to_uuid_text();
  check(core::Id16::parse_uuid_text(written) == any, "a written UUID reads as another id");
  auto from_json = core::read_json(json_text(text), core::read_uuid);
  check(from_json.has_value() && *from_json == *any, "the JSON UUID reader refuses an id the core reads");
}

void server_url(std::string_view text) {
  auto checked = client::api::check_server_url(text);
  if (!checked) return;
  check(text.starts_with(*checked), "a checked server address is not a prefix of what was given");
  check(checked->find_first_of("?#") == std::string::npos, "a server address with a query or fragment passes");
  auto again = client::api::check_server_url(*checked);
  check(again.has_value() && *again == *checked, "a checked server address does not check again");
  auto with_slash = client::api::check_server_url(*checked + "/");
  check(with_slash.has_value() && *with_slash == *checked, "a trailing slash changes a server address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const char form = static_cast<char>(in.u8());
  const std::string_view text = fuzz::as_text(in.rest());
  switch (form) {
    case 'b': base64url(text); break;
    case 'd': date_time(text); break;
    case 'u': uuid(text); break;
    case 'l': server_url(text); break;
    default: break;
  }
  return 0;
}
