/*
 * Builds outbox rows in memory before insertion; the mount builder starts from the plain one and
 * then sets kind, unit and extra together, so these three agree.
 */
#include "store/model/outbox_row.h"

#include "kestrove/core/fatal.h"
#include "kestrove/core/node.h"

namespace kestrove::sync::outbox {

OutboxRow OutboxRow::make(const core::Id16& folder, const core::Id16& node, OpKind kind,
                          std::int64_t created_ms) {
  if (kind == OpKind::CreateMount) core::fatal("OutboxRow::make: a mount row needs its unit (make_mount)");
  OutboxRow row;
  row.folder_id = folder;
  row.node_id = node;
  row.kind = kind;
  row.created_ms = created_ms;
  return row;
}

OutboxRow OutboxRow::make_mount(const core::Id16& folder, const core::Id16& node, const core::Id16& unit,
                                std::int64_t created_ms) {
  // make refuses CreateMount, so the row starts as CreateFolder and takes its real kind on the
  // next line.
  OutboxRow row = make(folder, node, OpKind::CreateFolder, created_ms);
  row.kind = OpKind::CreateMount;
  row.mount_unit = unit;
  row.extra = core::node::extra::encode({core::ExtraMount{unit}});
  return row;
}

}  // namespace kestrove::sync::outbox
