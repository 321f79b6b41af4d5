// The strict JSON layer under every wire record. Replies are read so that one text has one meaning: a key
// of a record given twice, a missing required key, a wrong JSON type, bad base64url, a bad UUID or nesting
// of kMaxJsonDepth containers makes the whole value unreadable. Keys a record does not name are skipped
// (they may even repeat). Writers live with their records; request bodies built as nlohmann::json are
// written compactly with their keys in ascending byte order (its object is a std::map).
//
// A record reader is a function `JsonResult<T> read(const JsonDocument&, const nlohmann::json&)`; it opens
// the value with a RecordReader, which accepts the object form and the array form (values in declared order,
// trailing values with an absent default may be left off). Plain values; a document is not shared between
// threads while it is read.
//
// A parse is bounded by what it builds as well as by the length of its text (JsonBudget), and may keep the
// string values of named keys out of the tree altogether, in wiping storage (JsonReadOptions::secret_keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {

// Why a JSON text did not read as the record. For logs; callers of the server report every such failure as
// ApiFailure::unreadable() and drop the detail.
struct JsonError {
  std::string detail;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Containers nested this deep are refused, so a hostile reply cannot exhaust the stack of any later walk.
inline constexpr std::size_t kMaxJsonDepth = 128;

// What one parse may build. A tree costs memory per value as well as per byte of text: a text of many tiny
// values ("[0,0,…]", "[\"\",…]") would otherwise build a tree some thirty times its own size. The parse counts
// the values and object keys it makes and estimates the memory behind them (the value, its container's share,
// the string and its allocation), and fails as soon as either passes its limit.
struct JsonBudget {
  std::size_t max_values = SIZE_MAX;  // values and object keys
  std::size_t max_bytes = SIZE_MAX;   // estimated memory of the tree, strings included
};

// Every parse has at least this budget of bytes: kJsonBuildFactor times the length of its text, and never
// less than kJsonBuildFloor. The factor leaves room for the densest replies the server sends (lists of short
// records of an id and a number cost about nine times their text); a hostile text is refused at this
// multiple of its size.
inline constexpr std::size_t kJsonBuildFactor = 10;
inline constexpr std::size_t kJsonBuildFloor = std::size_t{512} << 10;
// The budget of a reply that is one record with no open-ended list in it (a session, a token, a few texts),
// however long its text is.
inline constexpr JsonBudget kSmallRecordBudget{.max_values = 4096, .max_bytes = std::size_t{512} << 10};
// The most text such a reply may have: the largest (a passkey's request options, an account record with its
// keys) take a few KiB.
inline constexpr std::size_t kSmallRecordText = std::size_t{64} << 10;

struct JsonReadOptions {
  // String values under these keys, at any depth, never enter the tree: they are written straight into
  // wiping storage, where JsonDocument::secret finds them (read them with a secret reader); the tree holds an
  // empty string in their place. The parser's own buffers are wiped as well.
  std::span<const std::string_view> secret_keys{};
  // On top of the budget of every parse (kJsonBuildFactor, kJsonBuildFloor).
  JsonBudget budget{};
  // The most bytes of reply text read for the record (0: the reading Api's own limit); a longer reply is not
  // read to its end and counts as unreadable.
  std::size_t max_text = 0;
};

// A parsed JSON text, and which keys repeated in which of its objects (the tree keeps the last value).
class JsonDocument {
 public:
  const nlohmann::json& root() const { return root_; }
  // Requires: `object` is an object inside this document's tree.
  bool repeated(const nlohmann::json& object, std::string_view key) const;
  // The text of a string value kept out of the tree (JsonReadOptions::secret_keys), or nullptr when `value`
  // is not one.
  const core::SecretBuffer* secret(const nlohmann::json& value) const;
  // Overwrites every string in the tree with zeros, for a reply that carried tokens.
  void wipe_strings();

 private:
  friend class DocumentBuilder;
  nlohmann::json root_;
  // Keyed by the object's storage, which stays put while the tree is moved.
  std::map<const void*, std::vector<std::string>> repeats_;
  // Keyed by the storage of the placeholder string in the tree, which stays put likewise.
  std::map<const void*, core::SecretBuffer> secrets_;
};

// Parses one JSON value; leading and trailing white space are allowed, anything else after the value is not.
// A text over its budget is refused like any other unreadable text.
[[nodiscard]] JsonResult<JsonDocument> parse_json(std::string_view text, const JsonReadOptions& options = {});

// True when every string and every object key in `value` is valid UTF-8, so that it can be written as JSON.
[[nodiscard]] bool is_utf8_throughout(const nlohmann::json& value);

// Parses `text` and reads its root with `read`.
template <class Read>
[[nodiscard]] auto read_json(std::string_view text, Read read)
    -> decltype(read(std::declval<const JsonDocument&>(), std::declval<const nlohmann::json&>())) {
  auto document = parse_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read(*document, document->root());
}

// Opens one value as a record with named keys and collects the first failure. Typical use:
//   RecordReader in(doc, value, "FolderInfo", kKeys);
//   in.required(0, info.folder_id, read_uuid);
//   in.absent_default(6, info.ring_blob, read_bytes);
//   if (auto done = in.finish(); !done) return std::unexpected(done.error());
class RecordReader {
 public:
  // Requires: `keys` are the record's keys in declared order; `keys` and `name` outlive the reader.
  RecordReader(const JsonDocument& document, const nlohmann::json& value, std::string_view name,
               std::span<const std::string_view> keys);

  // The value of key `index`, or nullptr when it is absent (an absent required key fails the read).
  const nlohmann::json* find(std::size_t index);
  const nlohmann::json* require(std::size_t index);

  template <class T, class Read>
  void required(std::size_t index, T& out, Read read) {
    if (const auto* value = require(index)) assign(index, *value, out, read);
  }
  // An absent key leaves `out` as it is (its absent value).
  template <class T, class Read>
  void absent_default(std::size_t index, T& out, Read read) {
    if (const auto* value = find(index)) assign(index, *value, out, read);
  }

  void fail(std::size_t index, std::string detail);
  bool failed() const { return error_.has_value(); }
  const JsonDocument& document() const { return document_; }
  // The first failure, or success. Also refuses an array form longer than the record.
  [[nodiscard]] JsonResult<void> finish();

 private:
  template <class T, class Read>
  void assign(std::size_t index, const nlohmann::json& value, T& out, Read read) {
    auto result = read(document_, value);
    if (!result) return fail(index, std::move(result.error().detail));
    out = std::move(*result);
  }

  const JsonDocument& document_;
  const nlohmann::json& value_;
  std::string_view name_;
  std::span<const std::string_view> keys_;
  std::optional<JsonError> error_;
};

// Field readers. Null is accepted only by the optional_* readers.
[[nodiscard]] JsonResult<core::Id16> read_uuid(const JsonDocument&, const nlohmann::json& value);
[[nodiscard]] JsonResult<std::vector<std::uint8_t>> read_bytes(const JsonDocument&, const nlohmann::json& value);
[[nodiscard]] JsonResult<std::optional<std::vector<std::uint8_t>>> read_optional_bytes(const JsonDocument&,
                                                                                       const nlohmann::json& value);
// A JSON integer in the signed 64-bit range: no fraction, no exponent form that parses as a float.
[[nodiscard]] JsonResult<std::int64_t> read_i64(const JsonDocument&, const nlohmann::json& value);
[[nodiscard]] JsonResult<std::optional<std::int64_t>> read_optional_i64(const JsonDocument&,
                                                                        const nlohmann::json& value);
// A JSON integer from 0 to 2^64 - 1.
[[nodiscard]] JsonResult<std::uint64_t> read_u64(const JsonDocument&, const nlohmann::json& value);
[[nodiscard]] JsonResult<bool> read_bool(const JsonDocument&, const nlohmann::json& value);
[[nodiscard]] JsonResult<std::string> read_text(const JsonDocument&, const nlohmann::json& value);
[[nodiscard]] JsonResult<std::optional<std::string>> read_optional_text(const JsonDocument&,
                                                                        const nlohmann::json& value);

// A JSON array whose elements are read with `read_item`.
template <class Read>
[[nodiscard]] auto read_list(const JsonDocument& document, const nlohmann::json& value, Read read_item)
    -> JsonResult<std::vector<typename decltype(read_item(document, value))::value_type>> {
  using Item = typename decltype(read_item(document, value))::value_type;
  if (!value.is_array())
    return std::unexpected(JsonError{std::string("invalid type: ") + value.type_name() + ", expected a sequence"});
  std::vector<Item> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    auto item = read_item(document, element);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// A list field reader for RecordReader.
template <class Read>
auto list_of(Read read_item) {
  return [read_item](const JsonDocument& document, const nlohmann::json& value) {
    return read_list(document, value, read_item);
  };
}

// UUID text in any of its four forms: 32 hex digits, 8-4-4-4-12, that form in braces, or after "urn:uuid:"
// (prefix in any case); hex digits in either case.
[[nodiscard]] std::optional<core::Id16> parse_uuid_any_form(std::string_view text);

}  // namespace kestrove::core
