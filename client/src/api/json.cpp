/*
 * Parses JSON text into a tree and reads typed values out of it, returning failures as values.
 * parse_json feeds parser events to DocumentBuilder, which fills the document's tree and its table
 * of repeated keys. RecordReader looks fields up in that tree, asks the document whether a wanted
 * key was repeated, and keeps the first error until finish() returns it. The read functions each
 * check one value's type, and its range where that matters, and hold no state. The table is keyed
 * by the address of an object's storage, so lookups need objects of the same tree, not copies.
 */
#include "kestrove/client/api/json.h"

#include <algorithm>
#include <limits>

#include <sodium.h>

#include "kestrove/client/b64.h"

namespace kestrove::client::api {

using nlohmann::json;

// Builds the tree from parser events, the way nlohmann's own builder does, and in addition notes repeated keys
// and refuses deep nesting before it recurses any further.
class DocumentBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit DocumentBuilder(JsonDocument& document) : document_(document) {}

  bool null() override { return put(nullptr) != nullptr; }
  bool boolean(bool value) override { return put(value) != nullptr; }
  bool number_integer(number_integer_t value) override { return put(value) != nullptr; }
  // Integers without a minus sign arrive here, those with one in number_integer. An integer too
  // large for 64 bits arrives as a float, so the integer readers refuse it.
  bool number_unsigned(number_unsigned_t value) override { return put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override { return put(value) != nullptr; }
  bool string(string_t& value) override { return put(std::move(value)) != nullptr; }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    auto& object = stack_.back()->get_ref<json::object_t&>();
    // The tree holds a key only once its value has been put, so finding it here means an earlier
    // member had the same name. In {"a":1,"a":2} the second "a" is noted, and 2 then replaces 1.
    if (object.contains(key)) document_.repeats_[&object].push_back(key);
    pending_key_ = std::move(key);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& cause) override {
    return fail(cause.what());
  }

  std::optional<JsonError> error;

 private:
  // Returning false from an event makes the parser stop, so parse_json finds this error still in
  // place.
  bool fail(std::string detail) {
    error = JsonError{std::move(detail)};
    return false;
  }
  // Stores the value as the root, as the next array element, or under pending_key_, and returns
  // its address in the tree so that open() can push it. The result is never null.
  json* put(json value) {
    if (stack_.empty()) {
      document_.root_ = std::move(value);
      return &document_.root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<json::array_t&>().back();
    }
    json& slot = parent.get_ref<json::object_t&>()[pending_key_];
    // A repeated key replaces the earlier value. Forget the objects that go with it: their storage may be
    // reused by a later object, which must not inherit their repeated keys.
    if (slot.is_structured()) forget(slot);
    slot = std::move(value);
    return &slot;
  }
  // Walks with its own list instead of recursing, and must run before the slot is overwritten,
  // while the old objects' addresses can still be read.
  void forget(const json& subtree) {
    std::vector<const json*> pending{&subtree};
    while (!pending.empty()) {
      const json* value = pending.back();
      pending.pop_back();
      if (value->is_object()) document_.repeats_.erase(value->get_ptr<const json::object_t*>());
      if (value->is_structured()) {
        for (const auto& child : *value) pending.push_back(&child);
      }
    }
  }
  bool open(json container) {
    // Checked before the container is stored, so at most kMaxJsonDepth - 1 are open at once: with
    // a limit of 4, the third opens (2 + 1 < 4) and the fourth is refused (3 + 1 >= 4).
    if (stack_.size() + 1 >= kMaxJsonDepth) return fail("nesting too deep");
    // Invariant: a container on the stack does not move: its parent gets no new element while it is open.
    stack_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonDocument& document_;
  // Open containers, innermost last; they point into the document's tree and own nothing. Empty
  // while the root value is still to come.
  std::vector<json*> stack_;
  // One name is enough despite nesting: open() stores a container under its key before any inner
  // key can overwrite this.
  std::string pending_key_;
};

bool JsonDocument::repeated(const json& object, std::string_view key) const {
  // Null when the value is not an object; no entry has a null key, so the answer is then false.
  const auto* storage = object.get_ptr<const json::object_t*>();
  const auto found = repeats_.find(storage);
  if (found == repeats_.end()) return false;
  return std::ranges::find(found->second, key) != found->second.end();
}

void JsonDocument::wipe_strings() {
  std::vector<json*> pending{&root_};
  while (!pending.empty()) {
    json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      auto& text = value->get_ref<std::string&>();
      // Overwrites the characters in place and keeps the length, so anything needed from the
      // strings must be read first. Unlike a plain memset, sodium_memzero is not optimised away.
      sodium_memzero(text.data(), text.size());
    } else if (value->is_structured()) {
      for (auto& child : *value) pending.push_back(&child);
    }
  }
}

JsonResult<JsonDocument> parse_json(std::string_view text) {
  JsonDocument document;
  DocumentBuilder builder(document);
  // Strict mode also refuses text after the first complete value, such as "{} x".
  const bool ok = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true);
  if (!ok || builder.error) {
    return std::unexpected(builder.error ? std::move(*builder.error) : JsonError{"unreadable JSON"});
  }
  // Moving the tree hands over its heap-held objects without changing their addresses, so the
  // entries in repeats_ still match.
  return document;
}

RecordReader::RecordReader(const JsonDocument& document, const json& value, std::string_view name,
                           std::span<const std::string_view> keys)
    : document_(document), value_(value), name_(name), keys_(keys) {
  if (!value.is_object() && !value.is_array()) {
    error_ = JsonError{std::string("invalid type: ") + value.type_name() + ", expected struct " + std::string(name)};
  }
}

// Looks a field up by position in an array and by name in an object. Null means either absent or
// failed, and error_ tells which. Only a repeat of a wanted key is an error; repeats of unknown
// keys go unnoticed.
const json* RecordReader::find(std::size_t index) {
  if (error_) return nullptr;
  if (value_.is_array()) {
    return index < value_.size() ? &value_[index] : nullptr;
  }
  const auto& object = value_.get_ref<const json::object_t&>();
  const auto found = object.find(std::string(keys_[index]));
  if (found == object.end()) return nullptr;
  if (document_.repeated(value_, keys_[index])) {
    error_ = JsonError{"duplicate field `" + std::string(keys_[index]) + "`"};
    return nullptr;
  }
  return &found->second;
}

const json* RecordReader::require(std::size_t index) {
  const json* value = find(index);
  // With error_ set, the null is passed on as it is, so that a duplicate field is not reported as
  // missing.
  if (value != nullptr || error_) return value;
  if (value_.is_array()) {
    error_ = JsonError{"invalid length " + std::to_string(value_.size()) + ", expected struct " + std::string(name_) +
                       " with " + std::to_string(keys_.size()) + " elements"};
  } else {
    error_ = JsonError{"missing field `" + std::string(keys_[index]) + "`"};
  }
  return nullptr;
}

void RecordReader::fail(std::size_t index, std::string detail) {
  // The first error is kept; later ones are often only its consequences.
  if (!error_) error_ = JsonError{std::string(keys_[index]) + ": " + detail};
}

JsonResult<void> RecordReader::finish() {
  // Arrays that are too short fail in require(); surplus elements show up only here. Unknown names
  // in an object are accepted.
  if (!error_ && value_.is_array() && value_.size() > keys_.size()) {
    error_ = JsonError{"invalid length " + std::to_string(value_.size()) + ", expected struct " + std::string(name_) +
                       " with " + std::to_string(keys_.size()) + " elements"};
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

namespace {

JsonError type_error(const json& value, std::string_view expected) {
  return JsonError{std::string("invalid type: ") + value.type_name() + ", expected " + std::string(expected)};
}

}  // namespace

std::optional<core::Id16> parse_uuid_any_form(std::string_view text) { return core::Id16::parse_any_form(text); }

JsonResult<core::Id16> read_uuid(const JsonDocument&, const json& value) {
  if (!value.is_string()) return std::unexpected(type_error(value, "a UUID string"));
  const auto& text = value.get_ref<const std::string&>();
  auto id = parse_uuid_any_form(text);
  if (!id) return std::unexpected(JsonError{"invalid UUID"});
  return *id;
}

JsonResult<std::vector<std::uint8_t>> read_bytes(const JsonDocument&, const json& value) {
  auto bytes = b64::deserialize(value);
  if (!bytes) return std::unexpected(JsonError{std::move(bytes.error())});
  return std::move(*bytes);
}

JsonResult<std::optional<std::vector<std::uint8_t>>> read_optional_bytes(const JsonDocument&, const json& value) {
  auto bytes = b64::option::deserialize(value);
  if (!bytes) return std::unexpected(JsonError{std::move(bytes.error())});
  return std::move(*bytes);
}

JsonResult<std::int64_t> read_i64(const JsonDocument&, const json& value) {
  // Must come first: is_number_integer() is also true for unsigned values, and get() would turn
  // 9223372036854775808 into a negative number instead of refusing it.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(JsonError{"integer out of the signed 64-bit range"});
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(type_error(value, "i64"));
}

JsonResult<std::optional<std::int64_t>> read_optional_i64(const JsonDocument& document, const json& value) {
  if (value.is_null()) return std::optional<std::int64_t>{};
  auto number = read_i64(document, value);
  if (!number) return std::unexpected(std::move(number.error()));
  return std::optional<std::int64_t>(*number);
}

JsonResult<std::uint64_t> read_u64(const JsonDocument&, const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Unsigned values were taken above, so what is left is an integer with a minus sign, such as -1.
  if (value.is_number_integer()) return std::unexpected(JsonError{"integer below zero, expected u64"});
  return std::unexpected(type_error(value, "u64"));
}

JsonResult<bool> read_bool(const JsonDocument&, const json& value) {
  if (!value.is_boolean()) return std::unexpected(type_error(value, "a boolean"));
  return value.get<bool>();
}

JsonResult<std::string> read_text(const JsonDocument&, const json& value) {
  if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
  return value.get<std::string>();
}

JsonResult<std::optional<std::string>> read_optional_text(const JsonDocument& document, const json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_text(document, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace kestrove::client::api
