/*
 * Turns the text of a refused request's reply into an ApiFailure. A body that read_error_body
 * cannot read falls back to a failure made from the status alone; a readable one becomes a
 * ChainConflict or a Server failure.
 */
#include "kestrove/client/api/error_body.h"

#include <array>

namespace kestrove::client::api {
namespace {

constexpr std::array<std::string_view, 4> kKeys = {"error", "message", "reason", "head"};

// An explicit null gives an empty optional. A head that is present but malformed fails the whole
// body, so failure_from_reply then keeps just the status.
core::JsonResult<std::optional<HeadJson>> read_optional_head(const core::JsonDocument& document,
                                                             const nlohmann::json& value) {
  if (value.is_null()) return std::optional<HeadJson>{};
  auto head = read_head_json(document, value);
  if (!head) return std::unexpected(std::move(head.error()));
  return std::optional<HeadJson>(std::move(*head));
}

}  // namespace

core::JsonResult<ErrorBody> read_error_body(const core::JsonDocument& document, const nlohmann::json& value) {
  ErrorBody body;
  core::RecordReader in(document, value, "ErrorBody", kKeys);
  in.required(0, body.error, core::read_text);
  in.absent_default(1, body.message, core::read_text);
  in.absent_default(2, body.reason, core::read_optional_text);
  in.absent_default(3, body.head, read_optional_head);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return body;
}

ApiFailure failure_from_reply(std::uint16_t status, std::string_view body) {
  auto parsed = core::read_json(body, read_error_body);
  if (!parsed) return status_failure(status);
  // Without a head, chain_conflict stays an ordinary Server failure that carries the server's own
  // texts.
  if (parsed->error == "chain_conflict" && parsed->head) {
    // A head whose hash is not 32 bytes is no usable position: the refusal is reported as it came.
    if (auto anchor = parsed->head->anchor()) return ApiFailure::ChainConflict{*anchor};
  }
  return ApiFailure::Server{std::move(parsed->error), std::move(parsed->message), std::move(parsed->reason), status};
}

}  // namespace kestrove::client::api
