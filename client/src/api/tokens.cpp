// The refresh exchange, and handing its pair to the caller (Api::refresh_into, Api::refresh_with_token).
#include <array>

#include "kestrove/client/api/api.h"

#include "api/curl_internal.h"
#include "api/endpoint_internal.h"

namespace kestrove::client::api {
namespace {

// The order matters: request_refresh asks its RecordReader for these keys by index, 0 for the
// access token and 1 for the refresh token.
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

// A failure that carries no server refusal, or one with another code, does not count as
// unauthorized.
bool is_unauthorized(const ApiFailure& failure) {
  const auto* refusal = failure.server();
  return refusal != nullptr && refusal->code == "unauthorized";
}

}  // namespace

namespace detail {

// Refuses an empty token and one with control characters, so neither can end up in a TokenPair.
core::JsonResult<core::SecretBuffer> read_token(const core::JsonDocument& document, const nlohmann::json& value) {
  auto token = read_secret_text(document, value);
  if (!token) return token;
  if (token->empty() || has_control_characters(token->text())) {
    return std::unexpected(core::JsonError{"a token must be a non-empty text without control characters"});
  }
  return token;
}

}  // namespace detail

ApiResult<TokenPair> Api::request_refresh(const core::SecretBuffer& refresh_token, const core::CancelFlag* stop) const {
  const auto body = refresh_body(refresh_token);
  // The tokens go straight into wiping storage; the tree never holds them.
  auto document = send_json_untokened(Method::Post, kRefreshPath, body.view(),
                                      detail::secret_reply(kTokenPairKeys), stop);
  if (!document) return std::unexpected(std::move(document.error()));
  TokenPair pair;
  // The result outlives the reader's block so that the document's strings are wiped whether or not
  // the record could be read.
  bool readable = false;
  {
    core::RecordReader in(*document, document->root(), "TokenPair", kTokenPairKeys);
    in.required(0, pair.access_token, detail::read_token);
    in.required(1, pair.refresh_token, detail::read_token);
    readable = in.finish().has_value();
  }
  document->wipe_strings();
  if (!readable) return std::unexpected(ApiFailure::unreadable());
  return pair;
}

// False means the server answered "unauthorized" to this refresh token, and the sink has not run.
// Other failures come back as errors.
ClientResult<bool> Api::refresh_into(const core::SecretBuffer& refresh_token, const TokenSink& sink,
                                     const core::CancelFlag* stop) {
  auto pair = request_refresh(refresh_token, stop);
  if (!pair) {
    if (is_unauthorized(pair.error())) return false;
    return std::unexpected(ClientError::from(pair.error()));
  }
  // The sink must see the pair before store_token, which moves the access token out of it. The new
  // access token is stored even when the sink fails, and the sink's error is reported after that.
  auto kept = sink(*pair, refresh_token);
  store_token(std::move(pair->access_token));
  if (!kept) return std::unexpected(std::move(kept.error()));
  return true;
}

// Returns an empty optional when the refresh token was refused, because the sink that fills
// `taken` is then not called.
ClientResult<std::optional<TokenPair>> Api::refresh_with_token(const core::SecretBuffer& refresh_token,
                                                               const core::CancelFlag* stop) {
  std::optional<TokenPair> taken;
  auto refreshed = refresh_into(
      refresh_token,
      [&](const TokenPair& pair, const core::SecretBuffer&) -> ClientResult<void> {
        // The sink only borrows the pair, and refresh_into moves the access token away afterwards,
        // so the caller gets clones.
        taken = TokenPair{pair.access_token.clone(), pair.refresh_token.clone()};
        return {};
      },
      stop);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  return taken;
}

}  // namespace kestrove::client::api
