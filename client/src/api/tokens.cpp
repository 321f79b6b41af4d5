// The refresh exchange and the two ways of refreshing (Api::refresh_with_token, Api::try_refresh).
#include <array>

#include "kestrove/client/api/api.h"
#include "kestrove/client/profile_store.h"
#include "kestrove/client/profile_lock.h"

#include "api/curl_internal.h"
#include "api/endpoint_internal.h"

namespace kestrove::client::api {
namespace {

constexpr std::array<std::string_view, 2> kTokenPairKeys = {"access_token", "refresh_token"};

// {"refresh_token":"…"} written straight into wiping storage, the token escaped as a JSON string.
core::SecretBuffer refresh_body(const core::SecretBuffer& token) {
  constexpr std::string_view kOpen = R"({"refresh_token":")";
  constexpr std::string_view kClose = R"("})";
  core::SecretBuffer body;
  auto& out = body.storage();
  // Worst case every byte becomes "\u00XX"; reserving it keeps the buffer from moving while we append.
  out.reserve(kOpen.size() + token.size() * 6 + kClose.size());
  out.insert(out.end(), kOpen.begin(), kOpen.end());
  constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t c : token.view()) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c < 0x20) {
      for (char e : {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}) out.push_back(static_cast<std::uint8_t>(e));
    } else {
      out.push_back(c);
    }
  }
  out.insert(out.end(), kClose.begin(), kClose.end());
  return body;
}

bool is_unauthorized(const ApiFailure& failure) {
  const auto* refusal = failure.server();
  return refusal != nullptr && refusal->code == "unauthorized";
}

}  // namespace

namespace detail {

JsonResult<core::SecretBuffer> read_token(const JsonDocument& document, const nlohmann::json& value) {
  auto token = read_secret_text(document, value);
  if (!token) return token;
  if (token->empty() || has_control_characters(token->text())) {
    return std::unexpected(JsonError{"a token must be a non-empty text without control characters"});
  }
  return token;
}

}  // namespace detail

Api::State::~State() = default;

Api Api::with_store(Api api, ProfileStore store) {
  api.state_->store = std::make_unique<ProfileStore>(std::move(store));
  return api;
}

ApiResult<TokenPair> Api::request_refresh(const core::SecretBuffer& refresh_token, const CancelFlag* stop) const {
  const auto body = refresh_body(refresh_token);
  // The tokens go straight into wiping storage; the tree never holds them.
  auto document = send_json_untokened(Method::Post, kRefreshPath, body.view(),
                                      detail::secret_reply(kTokenPairKeys), stop);
  if (!document) return std::unexpected(std::move(document.error()));
  TokenPair pair;
  bool readable = false;
  {
    RecordReader in(*document, document->root(), "TokenPair", kTokenPairKeys);
    in.required(0, pair.access_token, detail::read_token);
    in.required(1, pair.refresh_token, detail::read_token);
    readable = in.finish().has_value();
  }
  document->wipe_strings();
  if (!readable) return std::unexpected(ApiFailure::unreadable());
  return pair;
}

ClientResult<std::optional<TokenPair>> Api::refresh_with_token(const core::SecretBuffer& refresh_token,
                                                               const CancelFlag* stop) {
  auto pair = request_refresh(refresh_token, stop);
  if (!pair) {
    if (is_unauthorized(pair.error())) return std::optional<TokenPair>{};
    return std::unexpected(ClientError::from(pair.error()));
  }
  store_token(pair->access_token.clone());
  return std::optional<TokenPair>(std::move(*pair));
}

ClientResult<bool> Api::try_refresh(Secrets& secrets) {
  ProfileStore* store = state_->store.get();
  if (store == nullptr) return std::unexpected(ClientError::user(std::string(kTextNoProfile)));
  // Held across the request: a refresh elsewhere waits, then merges the pair this one saved.
  auto lock = ProfileLock::acquire(store->home());
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto merged = store->merge_from_disk(secrets); !merged) return std::unexpected(std::move(merged.error()));
  if (secrets.refresh_token.empty()) return false;

  const auto sent = secrets.refresh_token.clone();
  auto pair = request_refresh(sent);
  if (!pair) {
    if (is_unauthorized(pair.error())) return false;
    return std::unexpected(ClientError::from(pair.error()));
  }
  secrets.refresh_token = pair->refresh_token.clone();
  secrets.access_token = pair->access_token.clone();
  if (auto saved = store->save_locked(secrets); !saved) {
    // The server has already retired `sent`: losing the new pair now would sign the device out.
    store->remember_unsaved(sent, pair->refresh_token, pair->access_token);
    store_token(std::move(pair->access_token));
    return std::unexpected(std::move(saved.error()));
  }
  store_token(std::move(pair->access_token));
  return true;
}

}  // namespace kestrove::client::api
