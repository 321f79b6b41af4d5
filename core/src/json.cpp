#include "kestrove/core/json.h"

#include <algorithm>
#include <limits>

#include <sodium.h>

#include "kestrove/core/b64.h"

#include "kestrove/core/utf8.h"

namespace kestrove::core {

using nlohmann::json;

namespace {

// The parser reads through a JSON type whose strings allocate through the wiping allocator: the lexer's buffer,
// which holds every string of the text in turn (and is copied each time it grows), is zeroed before any of
// its memory is freed.
using WipingString = std::basic_string<char, std::char_traits<char>, core::WipingAllocator<char>>;
using LexJson = nlohmann::basic_json<std::map, std::vector, WipingString>;

// Estimated memory per kind of thing the tree holds, from what libstdc++ and nlohmann allocate on 64-bit
// systems: a value in its container (a growing array holds up to twice its values), a string object and its
// allocation, an object's map and an array's vector, a map node with its key. String bytes come on top.
constexpr std::size_t kValueCost = 48;
constexpr std::size_t kStringCost = 48;
constexpr std::size_t kObjectCost = 64;
constexpr std::size_t kArrayCost = 40;
constexpr std::size_t kKeyCost = 96;

using Input = decltype(nlohmann::detail::input_adapter(std::declval<const char*>(), std::declval<const char*>()));
using Parser = nlohmann::detail::parser<LexJson, Input>;
using Lexer = nlohmann::detail::lexer<LexJson, Input>;

// The lexer also keeps the raw text of its current token, for its error messages, in a std::vector<char> we
// cannot give a wiping allocator. For a reply with secrets that buffer is reached here, reserved to the text's
// length before parsing (so it never moves and leaves no copy behind) and wiped after. nlohmann keeps it
// private; an explicit instantiation may name a private member, which is how these pointers are taken.
template <class Tag>
struct Member {
  static inline typename Tag::type pointer{};
};
template <class Tag, typename Tag::type Pointer>
struct TakeMember {
  static inline const bool taken = (Member<Tag>::pointer = Pointer, true);
};
struct ParserLexer {
  using type = Lexer Parser::*;
};
struct LexerTokenText {
  using type = std::vector<char> Lexer::*;
};
template struct TakeMember<ParserLexer, &Parser::m_lexer>;
template struct TakeMember<LexerTokenText, &Lexer::token_string>;

}  // namespace

// Builds the tree from parser events, the way nlohmann's own builder does, and in addition notes repeated keys,
// refuses deep nesting before it recurses any further, keeps secret values out of the tree and counts what it
// builds against the budget.
class DocumentBuilder final : public nlohmann::json_sax<LexJson> {
 public:
  DocumentBuilder(JsonDocument& document, const JsonReadOptions& options, JsonBudget budget)
      : document_(document), secret_keys_(options.secret_keys), budget_(budget) {}

  bool null() override { return spend(kValueCost) && put(nullptr) != nullptr; }
  bool boolean(bool value) override { return spend(kValueCost) && put(value) != nullptr; }
  bool number_integer(number_integer_t value) override { return spend(kValueCost) && put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return spend(kValueCost) && put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override {
    return spend(kValueCost) && put(value) != nullptr;
  }
  bool string(string_t& value) override {
    if (!spend(kValueCost + kStringCost + value.size())) return false;
    if (!is_secret()) return put(std::string(value.data(), value.size())) != nullptr;
    auto secret = core::SecretBuffer::from_text(std::string_view(value.data(), value.size()));
    sodium_memzero(value.data(), value.size());
    json* slot = put(std::string());
    if (slot == nullptr) return false;
    document_.secrets_.insert_or_assign(slot->get_ptr<const std::string*>(), std::move(secret));
    return true;
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return spend(kValueCost + kObjectCost) && open(json::object()); }
  bool start_array(std::size_t) override { return spend(kValueCost + kArrayCost) && open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    if (!spend(kKeyCost + key.size())) return false;
    auto& object = stack_.back()->get_ref<json::object_t&>();
    pending_key_.assign(key.data(), key.size());
    if (object.contains(pending_key_)) {
      // The note of a repeat is memory too: "{"a":0,"a":0,…}" builds nothing else.
      if (!spend(kStringCost + key.size())) return false;
      document_.repeats_[&object].push_back(pending_key_);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& cause) override {
    return fail(cause.what());
  }

  std::optional<JsonError> error;

 private:
  bool fail(std::string detail) {
    error = JsonError{std::move(detail)};
    return false;
  }
  bool spend(std::size_t bytes) {
    if (values_ == budget_.max_values || budget_.max_bytes - bytes_ < bytes) {
      return fail("more than the reply may build");
    }
    ++values_;
    bytes_ += bytes;
    return true;
  }
  bool is_secret() const {
    if (secret_keys_.empty() || stack_.empty() || !stack_.back()->is_object()) return false;
    return std::ranges::find(secret_keys_, std::string_view(pending_key_)) != secret_keys_.end();
  }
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
    // A repeated key replaces the earlier value. Forget what goes with it: its storage may be reused by a later
    // value, which must not inherit its repeated keys or its secret.
    forget(slot);
    slot = std::move(value);
    return &slot;
  }
  void forget(const json& subtree) {
    std::vector<const json*> pending{&subtree};
    while (!pending.empty()) {
      const json* value = pending.back();
      pending.pop_back();
      if (value->is_object()) document_.repeats_.erase(value->get_ptr<const json::object_t*>());
      if (value->is_string()) document_.secrets_.erase(value->get_ptr<const std::string*>());
      if (value->is_structured()) {
        for (const auto& child : *value) pending.push_back(&child);
      }
    }
  }
  bool open(json container) {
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
  std::span<const std::string_view> secret_keys_;
  JsonBudget budget_;
  std::size_t values_ = 0;
  std::size_t bytes_ = 0;
  std::vector<json*> stack_;
  std::string pending_key_;
};

bool JsonDocument::repeated(const json& object, std::string_view key) const {
  const auto* storage = object.get_ptr<const json::object_t*>();
  const auto found = repeats_.find(storage);
  if (found == repeats_.end()) return false;
  return std::ranges::find(found->second, key) != found->second.end();
}

const core::SecretBuffer* JsonDocument::secret(const json& value) const {
  if (!value.is_string()) return nullptr;
  const auto found = secrets_.find(value.get_ptr<const std::string*>());
  return found == secrets_.end() ? nullptr : &found->second;
}

void JsonDocument::wipe_strings() {
  std::vector<json*> pending{&root_};
  while (!pending.empty()) {
    json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      auto& text = value->get_ref<std::string&>();
      sodium_memzero(text.data(), text.size());
    } else if (value->is_structured()) {
      for (auto& child : *value) pending.push_back(&child);
    }
  }
}

JsonResult<JsonDocument> parse_json(std::string_view text, const JsonReadOptions& options) {
  JsonBudget budget = options.budget;
  const std::size_t scaled =
      text.size() > (SIZE_MAX - kJsonBuildFloor) / kJsonBuildFactor ? SIZE_MAX : text.size() * kJsonBuildFactor;
  budget.max_bytes = std::min(budget.max_bytes, std::max(scaled, kJsonBuildFloor));
  JsonDocument document;
  DocumentBuilder builder(document, options, budget);
  // nlohmann's parser itself, not LexJson::sax_parse: that one also instantiates the binary formats' readers,
  // which take only std::string.
  Parser parser(nlohmann::detail::input_adapter(text.data(), text.data() + text.size()), nullptr,
                /*allow_exceptions_=*/false);
  std::vector<char>& token_text = parser.*Member<ParserLexer>::pointer.*Member<LexerTokenText>::pointer;
  if (!options.secret_keys.empty()) token_text.reserve(text.size() + 1);
  const bool ok = parser.sax_parse(&builder, /*strict=*/true);
  if (!options.secret_keys.empty()) sodium_memzero(token_text.data(), token_text.capacity());
  if (!ok || builder.error) {
    return std::unexpected(builder.error ? std::move(*builder.error) : JsonError{"unreadable JSON"});
  }
  return document;
}

bool is_utf8_throughout(const json& value) {
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* item = pending.back();
    pending.pop_back();
    if (item->is_string() && !core::utf8::is_valid(item->get_ref<const std::string&>())) return false;
    if (item->is_object()) {
      for (const auto& [key, child] : item->items()) {
        if (!core::utf8::is_valid(key)) return false;
        pending.push_back(&child);
      }
    } else if (item->is_array()) {
      for (const auto& child : *item) pending.push_back(&child);
    }
  }
  return true;
}

RecordReader::RecordReader(const JsonDocument& document, const json& value, std::string_view name,
                           std::span<const std::string_view> keys)
    : document_(document), value_(value), name_(name), keys_(keys) {
  if (!value.is_object() && !value.is_array()) {
    error_ = JsonError{std::string("invalid type: ") + value.type_name() + ", expected struct " + std::string(name)};
  }
}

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
  if (!error_) error_ = JsonError{std::string(keys_[index]) + ": " + detail};
}

JsonResult<void> RecordReader::finish() {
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

}  // namespace kestrove::core
