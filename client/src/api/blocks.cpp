#include "kestrove/client/api/blocks.h"

#include <array>

#include "kestrove/client/api/folders.h"

#include "endpoint_internal.h"

namespace kestrove::client::api {
namespace {

// The engine's blocks are one 4 MiB chunk each; reserving that much up front spares the copies of a growing
// buffer for the common block, and costs nothing for pages that a smaller block never touches.
constexpr std::size_t kUsualBlock = (std::size_t{4} << 20) + core::chunk::kOverhead;

std::string hex(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

// The request of a block operation with this Api's URL and token. Requires: `token` outlives the request.
HttpRequest block_request(const Api& api, Method method, const std::string& path,
                          const std::optional<core::SecretBuffer>& token) {
  return HttpRequest{.method = method, .url = api.server_url() + path, .bearer = token ? &*token : nullptr};
}

}  // namespace

std::string block_path(const core::Id16& folder, const core::BlockId& block) {
  return folder_path(folder) + "/blocks/" + hex(block);
}

ApiResult<bool> has_block(Api& api, const core::Id16& folder, const core::BlockId& block) {
  const auto token = api.token();
  auto request = block_request(api, Method::Head, block_path(folder, block), token);
  request.discard_success_body = true;
  const auto reply = api.client().perform(request);
  if (reply.status == 0) return std::unexpected(connection(reply.error.value_or(TransportError::Other)));
  if (reply.success()) return true;
  if (reply.status == 404) return false;
  // A HEAD reply has no body: the status alone decides.
  return std::unexpected(status_failure(reply.status));
}

ApiResult<void> put_block(Api& api, const core::Id16& folder, const core::BlockId& block,
                          std::span<const std::uint8_t> content) {
  // An empty span may have no storage; the transfer needs a valid pointer to say "zero bytes".
  static constexpr std::uint8_t kNothing = 0;
  const auto token = api.token();
  auto request = block_request(api, Method::Put, block_path(folder, block), token);
  request.json_body = content.empty() ? std::span<const std::uint8_t>(&kNothing, 0) : content;
  request.octet_stream_body = true;
  request.discard_success_body = true;
  auto reply = check(api.client().perform(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

ApiResult<std::vector<std::uint8_t>> get_block(Api& api, const core::Id16& folder, const core::BlockId& block,
                                               std::size_t max_size) {
  const auto token = api.token();
  auto request = block_request(api, Method::Get, block_path(folder, block), token);
  // The body goes straight into the block we return: sealed content is no secret, so it needs neither the
  // wiping buffer of a reply nor a copy out of it.
  std::vector<std::uint8_t> content;
  content.reserve(std::min(kUsualBlock, max_size));
  bool too_long = false;
  request.on_chunk = [&](std::span<const std::uint8_t> chunk) {
    if (chunk.size() > max_size - content.size()) {
      too_long = true;
      return false;
    }
    content.insert(content.end(), chunk.begin(), chunk.end());
    return true;
  };
  auto reply = check(api.client().perform(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (too_long) return std::unexpected(ApiFailure::unreadable());
  if (!reply->body_complete) return std::unexpected(ApiFailure::connection(kBlockIncomplete));
  if (content.capacity() > 2 * content.size() + 4096) content.shrink_to_fit();
  return content;
}

ApiResult<void> adopt_blocks(Api& api, const core::Id16& source, const core::Id16& target,
                             std::span<const core::BlockId> blocks) {
  nlohmann::json chunks = nlohmann::json::array();
  for (const auto& block : blocks) chunks.push_back(hex(block));
  nlohmann::json body = nlohmann::json::object();
  body["chunks"] = std::move(chunks);
  body["from"] = detail::uuid(source);
  auto done = api.call_empty(Method::Post, folder_path(target) + "/blocks/adopt", body);
  if (!done) {
    const auto* server = done.error().server();
    if (server != nullptr && server->status == 405) return std::unexpected(ApiFailure::unsupported());
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace kestrove::client::api
