// The block operations of the server interface: asking whether the server holds a content block, uploading and
// downloading one, and letting a folder take over blocks another folder holds. A block is one sealed content
// chunk, named by its 32-byte block id; it travels as raw bytes ("application/octet-stream"), never as JSON.
//
// Each operation is one request over the given Api; nothing is retried here. Plain functions; any thread that
// may use the Api.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/client/api/api.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/id16.h"

namespace kestrove::client::api {

// The connection text of a block whose reply body broke off.
inline constexpr std::string_view kBlockIncomplete = "het blok kwam niet volledig binnen";

// The largest block body we read: the largest sealed chunk there can be. A longer body is not read to its end
// and counts as an unreadable reply, so a server cannot make us hold more than one legitimate block.
inline constexpr std::size_t kMaxBlockReply = core::chunk::kMaxSealed;

// "/api/v1/folders/{folder}/blocks/{block}": the folder as lower-case UUID text, the block id as 64
// lower-case hexadecimal digits in byte order.
std::string block_path(const core::Id16& folder, const core::BlockId& block);

// HEAD of the block: true for 2xx, false for 404; any other status fails with the mapping for a status without
// an error body. No body is read.
[[nodiscard]] ApiResult<bool> has_block(Api& api, const core::Id16& folder, const core::BlockId& block);
// PUT of the content unchanged (not copied), as "application/octet-stream"; the reply body is not read.
[[nodiscard]] ApiResult<void> put_block(Api& api, const core::Id16& folder, const core::BlockId& block,
                                        std::span<const std::uint8_t> content);
// GET of the block: every byte of the reply body as received. A body that breaks off fails with
// kBlockIncomplete, one longer than `max_size` as an unreadable reply.
[[nodiscard]] ApiResult<std::vector<std::uint8_t>> get_block(Api& api, const core::Id16& folder,
                                                             const core::BlockId& block,
                                                             std::size_t max_size = kMaxBlockReply);
// POST /api/v1/folders/{target}/blocks/adopt with {"chunks": [ids in the order given], "from": source}: the
// target folder takes over blocks that the source folder holds. A 405 refusal becomes ApiFailure::unsupported().
[[nodiscard]] ApiResult<void> adopt_blocks(Api& api, const core::Id16& source, const core::Id16& target,
                                           std::span<const core::BlockId> blocks);

}  // namespace kestrove::client::api
