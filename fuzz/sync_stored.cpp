// The sync store's own records as a damaged or older database could hold them: a unit's status code with its
// JSON detail, a tamper report, a queued operation's outcome and the readers that look into it, the codes of
// moves and splits, the blob columns of chunk lists and id lists, and the cursor of a change-feed anchor (which
// the extension hands back as text) or of a stored stamp. The first byte picks the reader. The decoders never
// fail, so the property is that what they decode is stored again in a form that decodes to the same value; a
// cursor is read as the standard library reads a decimal, never past 64 bits.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"

#include "engine/items/feed.h"
#include "fuzz_support.h"
#include "store/model/codecs.h"
#include "store/tables/nodes.h"

namespace {

using namespace kestrove;
using namespace kestrove::sync;
using fuzz::check;
using fuzz::same_bytes;

core::Id16 unit() {
  core::Id16 id;
  id.bytes[0] = 0x42;
  return id;
}

void status(fuzz::Cursor& in) {
  const auto code = static_cast<std::int64_t>(static_cast<std::int8_t>(in.u8()));
  const bool has_detail = in.u8() % 2 == 1;
  std::optional<std::string> detail;
  if (has_detail) detail = std::string(fuzz::as_text(in.rest()));
  const auto decoded = model::decode_status(code, detail, unit());
  const auto stored = model::encode_status(decoded);
  check(model::decode_status(stored.code, stored.detail, unit()) == decoded, "a stored status reads as another");
  check(model::encode_status(model::decode_status(stored.code, stored.detail, unit())) == stored,
        "a status has two stored forms");
}

void tamper(std::string_view text) {
  const auto report = model::decode_tamper(text, unit());
  (void)report.text();
  const std::string stored = model::encode_tamper(report);
  check(model::decode_tamper(stored, unit()) == report, "a stored tamper report reads as another");
}

void outcome(std::string_view text) {
  (void)model::outcome_kind(text);
  (void)model::outcome_item(text);
  (void)model::outcome_stamps(text);
  (void)model::outcome_version(text);
}

void codes(std::string_view text, std::string_view rest) {
  if (auto move = model::move_outcome_from_code(text)) {
    check(model::move_outcome_code(*move) == text, "a move outcome code reads as another");
  }
  if (auto reason = model::pause_reason_from_name(text)) {
    check(model::pause_reason_name(*reason) == text, "a pause reason name reads as another");
  }
  (void)model::SplitState::from_code(text, std::string(rest));
  (void)model::SplitState::from_code(text, std::nullopt);
  const auto error = error::from_code(text, std::string(rest), unit());
  (void)error.message();
}

void blobs(core::ByteView bytes) {
  if (auto chunks = store::tables::decode_chunks(bytes)) {
    check(same_bytes(store::tables::encode_chunks(*chunks), bytes), "a stored chunk list encodes to other bytes");
  }
  if (auto ids = store::tables::decode_ids(bytes)) check(ids->size() * 32 == bytes.size(), "an id list lost ids");
}

// An optional "+", then decimal digits that fit 64 bits.
void cursor(std::string_view text) {
  const auto parsed = engine::parse_decimal(text);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t expected = 0;
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  const bool reads = all_digits && error == std::errc{} && end == digits.data() + digits.size();
  check(parsed.has_value() == reads, "a cursor is accepted otherwise than a decimal of 64 bits");
  if (parsed) {
    check(*parsed == expected, "a cursor reads as another number");
    check(engine::parse_decimal(std::to_string(*parsed)) == parsed, "a written cursor reads as another number");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::uint8_t which = in.u8();
  switch (which % 6) {
    case 0: status(in); break;
    case 1: tamper(fuzz::as_text(in.rest())); break;
    case 2: outcome(fuzz::as_text(in.rest())); break;
    case 3: {
      const std::size_t split = in.u8();
      const std::string_view text = fuzz::as_text(in.bytes(split));
      codes(text, fuzz::as_text(in.rest()));
      break;
    }
    case 4: blobs(in.rest()); break;
    case 5: cursor(fuzz::as_text(in.rest())); break;
  }
  return 0;
}
