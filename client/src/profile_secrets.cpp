// The secrets JSON of the profile, written and read entirely inside wiping storage.
//
// Compact form, keys in this order:
//   {"writer_secret":"<b64>","writer_cert":"<b64>","refresh_token":"…","access_token":"…",
//    "known_heads":{"<uuid>":{"seq":N,"hash":"<b64>"},…},
//    "pins":{"<uuid>":{"account_public_keys":"<b64>","fingerprint":"…","email":null|"…",
//                      "first_seen":"<rfc3339>","confirmed":true|false},…},
//    "root_folder":null|"<uuid>"}
// Reading: "access_token" defaults to empty, "root_folder" and a pin's "email" to none (null too); every other
// key listed is required; a key given twice, in any object, is refused. Unknown keys are skipped, however deeply
// their values nest (the nesting costs memory in proportion to the input only); unknown keys of the top-level
// object are kept as their exact text and written back after "root_folder".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "kestrove/core/b64.h"
#include "kestrove/client/profile.h"
#include "kestrove/core/utf8.h"

#include "json_text_internal.h"

namespace kestrove::client::profile {
namespace {

using Storage = core::SecretBuffer::Storage;

// Base64url of secret bytes, straight into wiping storage.
void append_b64_secret(Storage& out, std::span<const std::uint8_t> bytes) {
  // b64::encode reserves its whole length up front, so its text lives in one heap block, wiped here.
  std::string text = core::b64::encode(bytes);
  json_text::append_raw(out, text);
  sodium_memzero(text.data(), text.size());
}

void append_b64(Storage& out, std::span<const std::uint8_t> bytes) {
  out.push_back('"');
  json_text::append_raw(out, core::b64::encode(bytes));
  out.push_back('"');
}

// A JSON reader over the plaintext. Strings are decoded into the caller's container, so a secret string never
// lands anywhere that is not wiped.
class Cursor {
 public:
  explicit Cursor(core::ByteView input) : rest_(input) {}

  void skip_space() {
    while (!rest_.empty() && (rest_[0] == ' ' || rest_[0] == '\t' || rest_[0] == '\n' || rest_[0] == '\r')) {
      rest_ = rest_.subspan(1);
    }
  }
  // Consumes `c` after white space when it is next.
  bool accept(char c) {
    skip_space();
    if (rest_.empty() || rest_[0] != static_cast<std::uint8_t>(c)) return false;
    rest_ = rest_.subspan(1);
    return true;
  }
  bool accept_word(std::string_view word) {
    skip_space();
    if (rest_.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (rest_[i] != static_cast<std::uint8_t>(word[i])) return false;
    }
    rest_ = rest_.subspan(word.size());
    return true;
  }
  bool peek(char c) {
    skip_space();
    return !rest_.empty() && rest_[0] == static_cast<std::uint8_t>(c);
  }
  bool at_end() {
    skip_space();
    return rest_.empty();
  }

  // A JSON string, unescaped into `out` (cleared first) as UTF-8. Raw control characters, bad escapes, lone
  // surrogates and bytes that are not UTF-8 are refused.
  template <class Out>
  [[nodiscard]] bool read_string(Out& out) {
    out.clear();
    if (!accept('"')) return false;
    while (!rest_.empty()) {
      const std::uint8_t b = rest_[0];
      if (b == '"') {
        rest_ = rest_.subspan(1);
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        if (!read_escape(out)) return false;
        continue;
      }
      char32_t c = 0;
      const std::size_t length = core::utf8::decode_one(
          std::string_view(reinterpret_cast<const char*>(rest_.data()), rest_.size() < 4 ? rest_.size() : 4), c);
      if (length == 0) return false;
      for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<typename Out::value_type>(rest_[i]));
      rest_ = rest_.subspan(length);
    }
    return false;
  }

  // A non-negative integer without fraction or exponent that fits in 64 bits.
  [[nodiscard]] bool read_u64(std::uint64_t& out) {
    skip_space();
    if (rest_.empty() || rest_[0] < '0' || rest_[0] > '9') return false;
    if (rest_[0] == '0' && rest_.size() > 1 && rest_[1] >= '0' && rest_[1] <= '9') return false;
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9'; ++i) {
      const std::uint64_t digit = rest_[i] - '0';
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    if (i < rest_.size() && (rest_[i] == '.' || rest_[i] == 'e' || rest_[i] == 'E')) return false;
    rest_ = rest_.subspan(i);
    out = value;
    return true;
  }

  [[nodiscard]] bool read_bool(bool& out) {
    if (accept_word("true")) return out = true, true;
    if (accept_word("false")) return out = false, true;
    return false;
  }

  // Skips any one JSON value; the text of skipped strings goes to wiping storage. Iterative: the open arrays and
  // objects are a stack of one byte each, so nesting is bounded by the input's length, not by the thread's stack.
  [[nodiscard]] bool skip_value() {
    std::vector<std::uint8_t> open;  // '{' or '[' per nesting level
    for (;;) {
      // One value starts here.
      skip_space();
      if (rest_.empty()) return false;
      const std::uint8_t first = rest_[0];
      if (first == '{' || first == '[') {
        rest_ = rest_.subspan(1);
        const char close = first == '{' ? '}' : ']';
        if (!accept(close)) {
          open.push_back(first);
          if (first == '{' && !skip_member_key()) return false;
          continue;
        }
      } else if (!skip_scalar()) {
        return false;
      }
      // A value ended: close what it ends, until a comma asks for the next value.
      for (;;) {
        if (open.empty()) return true;
        if (accept(',')) {
          if (open.back() == '{' && !skip_member_key()) return false;
          break;
        }
        if (!accept(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // Where the member that read_object is at began (its key's opening quote), and where the cursor is now.
  const std::uint8_t* member_start() const { return member_start_; }
  const std::uint8_t* position() const { return rest_.data(); }

  // Walks the members of an object, calling `member(key)` positioned at each value; `member` must consume the
  // value. Refuses a key given twice.
  template <class Member>
  [[nodiscard]] bool read_object(Member&& member) {
    if (!accept('{')) return false;
    std::vector<std::string> seen;
    if (accept('}')) return true;
    do {
      skip_space();
      member_start_ = rest_.data();
      std::string key;
      if (!read_string(key) || !accept(':')) return false;
      for (const auto& earlier : seen) {
        if (earlier == key) return false;
      }
      if (!member(std::string_view(key))) return false;
      seen.push_back(std::move(key));
    } while (accept(','));
    return accept('}');
  }

 private:
  bool skip_member_key() {
    Storage key;
    return read_string(key) && accept(':');
  }

  bool skip_scalar() {
    switch (rest_[0]) {
      case '"': {
        Storage ignored;
        return read_string(ignored);
      }
      case 't':
        return accept_word("true");
      case 'f':
        return accept_word("false");
      case 'n':
        return accept_word("null");
      default:
        return skip_number();
    }
  }

  bool skip_number() {
    std::size_t i = 0;
    const auto digits = [&] {
      const std::size_t start = i;
      while (i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9') ++i;
      return i > start;
    };
    if (i < rest_.size() && rest_[i] == '-') ++i;
    if (i < rest_.size() && rest_[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < rest_.size() && rest_[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < rest_.size() && (rest_[i] == 'e' || rest_[i] == 'E')) {
      ++i;
      if (i < rest_.size() && (rest_[i] == '+' || rest_[i] == '-')) ++i;
      if (!digits()) return false;
    }
    rest_ = rest_.subspan(i);
    return true;
  }

  bool read_hex4(std::uint32_t& out) {
    if (rest_.size() < 4) return false;
    out = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint8_t c = rest_[i];
      std::uint32_t v = 0;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return false;
      }
      out = out << 4 | v;
    }
    rest_ = rest_.subspan(4);
    return true;
  }

  // Requires: rest_ starts with a backslash.
  template <class Out>
  bool read_escape(Out& out) {
    rest_ = rest_.subspan(1);
    if (rest_.empty()) return false;
    const std::uint8_t e = rest_[0];
    rest_ = rest_.subspan(1);
    const auto put = [&](char c) { out.push_back(static_cast<typename Out::value_type>(c)); };
    switch (e) {
      case '"':
        return put('"'), true;
      case '\\':
        return put('\\'), true;
      case '/':
        return put('/'), true;
      case 'b':
        return put('\b'), true;
      case 'f':
        return put('\f'), true;
      case 'n':
        return put('\n'), true;
      case 'r':
        return put('\r'), true;
      case 't':
        return put('\t'), true;
      case 'u': {
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          std::uint32_t low = 0;
          if (rest_.size() < 2 || rest_[0] != '\\' || rest_[1] != 'u') return false;
          rest_ = rest_.subspan(2);
          if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        core::utf8::append(out, static_cast<char32_t>(unit));
        return true;
      }
      default:
        return false;
    }
  }

  // Invariant: rest_ is a subspan of the input; member_start_ points into the input or is null.
  core::ByteView rest_;
  const std::uint8_t* member_start_ = nullptr;
};

std::string_view as_text(const Storage& storage) {
  return {reinterpret_cast<const char*>(storage.data()), storage.size()};
}

// A base64url string into bytes that are not secret.
bool read_b64(Cursor& in, core::Bytes& out) {
  std::string text;
  if (!in.read_string(text)) return false;
  return core::b64::decode_into(text, out);
}

bool read_id(Cursor& in, core::Id16& out) {
  std::string text;
  if (!in.read_string(text)) return false;
  auto id = parse_uuid(text);
  if (!id) return false;
  out = *id;
  return true;
}

bool read_anchor(Cursor& in, core::ChainAnchor& out) {
  bool has_seq = false;
  bool has_hash = false;
  const bool ok = in.read_object([&](std::string_view key) {
    if (key == "seq") return has_seq = true, in.read_u64(out.seq);
    if (key == "hash") {
      core::Bytes hash;
      if (!read_b64(in, hash) || hash.size() != out.hash.size()) return false;
      std::copy(hash.begin(), hash.end(), out.hash.begin());
      return has_hash = true, true;
    }
    return in.skip_value();
  });
  return ok && has_seq && has_hash;
}

bool read_pin(Cursor& in, Pin& out) {
  bool has_keys = false, has_fingerprint = false, has_first_seen = false, has_confirmed = false;
  const bool ok = in.read_object([&](std::string_view key) {
    if (key == "account_public_keys") return has_keys = true, read_b64(in, out.account_public_keys);
    if (key == "fingerprint") return has_fingerprint = true, in.read_string(out.fingerprint);
    if (key == "email") {
      if (in.accept_word("null")) return out.email.reset(), true;
      std::string email;
      if (!in.read_string(email)) return false;
      out.email = std::move(email);
      return true;
    }
    if (key == "first_seen") {
      std::string text;
      if (!in.read_string(text)) return false;
      auto time = parse_utc(text);
      if (!time) return false;
      out.first_seen = *time;
      return has_first_seen = true, true;
    }
    if (key == "confirmed") return has_confirmed = true, in.read_bool(out.confirmed);
    return in.skip_value();
  });
  return ok && has_keys && has_fingerprint && has_first_seen && has_confirmed;
}

template <class Value, class ReadValue>
bool read_id_map(Cursor& in, std::map<core::Id16, Value>& out, ReadValue read_value) {
  out.clear();
  return in.read_object([&](std::string_view key) {
    auto id = parse_uuid(key);
    // Two spellings of one id would be a key given twice.
    if (!id || out.contains(*id)) return false;
    Value value{};
    if (!read_value(in, value)) return false;
    out.emplace(*id, std::move(value));
    return true;
  });
}

}  // namespace

ClientResult<core::SecretBuffer> secrets_json(const Secrets& secrets) {
  const auto cannot_build = [] {
    return std::unexpected(ClientError::local_io("Kon het profiel niet opbouwen.", core::IoKind::InvalidData));
  };
  core::SecretBuffer buffer;
  Storage& out = buffer.storage();
  // Growing is safe (the old block is wiped); reserving avoids most of the copies.
  out.reserve(256 + secrets.writer_cert.size() * 2 + secrets.refresh_token.size() * 2 +
              secrets.access_token.size() * 2 + secrets.known_heads.size() * 110 + secrets.pins.size() * 400);
  json_text::append_raw(out, R"({"writer_secret":")");
  append_b64_secret(out, secrets.writer_secret.view());
  json_text::append_raw(out, R"(","writer_cert":)");
  append_b64(out, secrets.writer_cert);
  json_text::append_raw(out, R"(,"refresh_token":)");
  if (!json_text::append_string(out, secrets.refresh_token.text())) return cannot_build();
  json_text::append_raw(out, R"(,"access_token":)");
  if (!json_text::append_string(out, secrets.access_token.text())) return cannot_build();
  json_text::append_raw(out, R"(,"known_heads":{)");
  bool first = true;
  for (const auto& [unit, anchor] : secrets.known_heads) {
    if (!first) out.push_back(',');
    first = false;
    json_text::append_raw(out,
                          "\"" + unit.to_uuid_text() + R"(":{"seq":)" + std::to_string(anchor.seq) + R"(,"hash":)");
    append_b64(out, anchor.hash);
    out.push_back('}');
  }
  json_text::append_raw(out, R"(},"pins":{)");
  first = true;
  for (const auto& [user, pin] : secrets.pins) {
    if (!first) out.push_back(',');
    first = false;
    json_text::append_raw(out, "\"" + user.to_uuid_text() + R"(":{"account_public_keys":)");
    append_b64(out, pin.account_public_keys);
    json_text::append_raw(out, R"(,"fingerprint":)");
    if (!json_text::append_string(out, pin.fingerprint)) return cannot_build();
    json_text::append_raw(out, R"(,"email":)");
    if (!pin.email) {
      json_text::append_raw(out, "null");
    } else if (!json_text::append_string(out, *pin.email)) {
      return cannot_build();
    }
    json_text::append_raw(out, R"(,"first_seen":")" + format_utc(pin.first_seen) + R"(","confirmed":)");
    json_text::append_raw(out, pin.confirmed ? "true}" : "false}");
  }
  json_text::append_raw(out, R"(},"root_folder":)");
  json_text::append_raw(out, secrets.root_folder ? "\"" + secrets.root_folder->to_uuid_text() + "\"" : "null");
  if (!secrets.unknown.empty()) {
    out.push_back(',');
    const auto kept = secrets.unknown.view();
    out.insert(out.end(), kept.begin(), kept.end());
  }
  out.push_back('}');
  return buffer;
}

ClientResult<Secrets> parse_secrets_json(core::ByteView json) {
  Secrets secrets;
  bool has_writer_secret = false, has_writer_cert = false, has_refresh_token = false, has_known_heads = false,
       has_pins = false;
  Cursor in(json);
  const bool ok = in.read_object([&](std::string_view key) {
    if (key == "writer_secret") {
      Storage text;
      Storage raw;
      if (!in.read_string(text) || !core::b64::decode_into(as_text(text), raw)) return false;
      if (raw.size() != core::SecretKey32::kSize) return false;
      std::copy(raw.begin(), raw.end(), secrets.writer_secret.fill().begin());
      return has_writer_secret = true, true;
    }
    if (key == "writer_cert") return has_writer_cert = true, read_b64(in, secrets.writer_cert);
    if (key == "refresh_token") return has_refresh_token = true, in.read_string(secrets.refresh_token.storage());
    if (key == "access_token") return in.read_string(secrets.access_token.storage());
    if (key == "known_heads") return has_known_heads = true, read_id_map(in, secrets.known_heads, read_anchor);
    if (key == "pins") return has_pins = true, read_id_map(in, secrets.pins, read_pin);
    if (key == "root_folder") {
      if (in.accept_word("null")) return secrets.root_folder.reset(), true;
      core::Id16 id;
      if (!read_id(in, id)) return false;
      secrets.root_folder = id;
      return true;
    }
    // A newer version's field: kept as it was written.
    const std::uint8_t* start = in.member_start();
    if (!in.skip_value()) return false;
    Storage& kept = secrets.unknown.storage();
    if (!kept.empty()) kept.push_back(',');
    kept.insert(kept.end(), start, in.position());
    return true;
  });
  if (!ok || !in.at_end() || !has_writer_secret || !has_writer_cert || !has_refresh_token || !has_known_heads ||
      !has_pins) {
    return std::unexpected(ClientError::profile_damaged());
  }
  return secrets;
}

}  // namespace kestrove::client::profile
