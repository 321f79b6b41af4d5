// A scripted StopBackend: pending operations, item sizes, and a copy that writes a chosen number of bytes
// while reporting another, all set by the test; it records every call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/signout/stop_sending.h"

namespace kestrove::appshared::signout::fakes {

struct ScriptedCopy {
  std::uint64_t bytes = 0;                    // written to the destination
  std::optional<std::uint64_t> reported;      // what the core says it wrote; `bytes` when absent
  std::optional<kern::error::Error> failure;  // fail instead of copying
};

class FakeStopBackend : public StopBackend {
 public:
  std::expected<std::vector<CorePendingOp>, kern::error::Error> ops;
  std::map<std::string, std::uint64_t> sizes;
  std::map<std::string, ScriptedCopy> copies;  // by op id; an op not listed fails with Storage("spool_missing")
  std::optional<CoreError> cancel_failure;

  std::vector<std::string> copied;
  std::vector<std::string> cancelled;

  std::expected<std::vector<CorePendingOp>, kern::error::Error> pending_ops() override { return ops; }
  std::optional<std::uint64_t> expected_size(std::string_view item_id) override {
    const auto found = sizes.find(std::string(item_id));
    if (found == sizes.end()) return std::nullopt;
    return found->second;
  }
  std::expected<std::uint64_t, kern::error::Error> copy_op_content(std::string_view op_id,
                                                                   const std::filesystem::path& dest) override {
    copied.emplace_back(op_id);
    const auto found = copies.find(std::string(op_id));
    if (found == copies.end()) return std::unexpected(CoreError::storage("spool_missing"));
    const auto& copy = found->second;
    if (copy.failure) return std::unexpected(*copy.failure);
    // Like the core: the copy is a new file; anything at the target is refused.
    if (std::filesystem::symlink_status(dest).type() != std::filesystem::file_type::not_found) {
      return std::unexpected(CoreError::storage("io"));
    }
    std::ofstream(dest, std::ios::binary | std::ios::trunc) << std::string(copy.bytes, 'k');
    return copy.reported.value_or(copy.bytes);
  }
  std::expected<void, kern::error::Error> cancel_op(std::string_view op_id) override {
    cancelled.emplace_back(op_id);
    if (cancel_failure) return std::unexpected(*cancel_failure);
    return {};
  }
};

inline CorePendingOp pending(std::string op_id, CoreOpKind kind, std::string item, CoreOpState state,
                             std::optional<std::string> error = std::nullopt) {
  CorePendingOp op;
  op.op_id = std::move(op_id);
  op.kind = std::move(kind);
  op.item = std::move(item);
  op.state = state;
  op.error = std::move(error);
  return op;
}

}  // namespace kestrove::appshared::signout::fakes
