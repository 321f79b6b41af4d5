// The engine's values as the records of the core API (kestrove/coreapi/engine/records.h). Every conversion is
// total: it takes the engine value over (moving its texts), keeps the order of every list and reads nothing but
// its argument. Pure functions, any thread.
#pragma once

#include <optional>

#include "kestrove/coreapi/engine/records.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/feed.h"
#include "kestrove/sync/items.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/model/status.h"
#include "kestrove/sync/ops.h"
#include "kestrove/sync/queue.h"
#include "kestrove/sync/sync.h"

namespace kestrove::coreapi::engine {

CorePauseReason pause_reason_of(sync::model::PauseReason reason);
CoreTamper tamper_of(const sync::model::Tamper& tamper);
Policy policy_of(sync::engine::ContentPolicy policy);
std::optional<sync::engine::ContentPolicy> content_policy_of(const std::optional<Policy>& policy);
CoreItemState item_state_of(sync::engine::ItemState state);
CoreOpState op_state_of(sync::outbox::OpState state);
CoreMoveOutcome move_outcome_of(sync::model::MoveOutcome outcome);
CoreOpKind op_kind_of(sync::outbox::OpKind kind, const std::optional<core::Id16>& mount_unit);
CoreSplitState split_state_of(sync::model::SplitState state);

CoreItem item_of(sync::engine::Item item);
// The anchor is the feed's anchor text as the engine gives it.
CoreChangeBatch change_batch_of(sync::engine::FeedBatch batch);
CoreChange change_of(const sync::engine::ItemChange& change);
CoreFolderStatus folder_status_of(sync::model::FolderStatus status);
CoreFolder folder_of(sync::engine::FolderSummaryLocal folder);
CoreVersion version_of(const sync::engine::VersionInfo& version);
CorePendingOp pending_op_of(sync::engine::PendingOp op);
CoreOpResult op_result_of(sync::model::OpResult result);
CoreOpOutcome op_outcome_of(sync::engine::OpOutcome outcome);
CoreMoveNotice move_notice_of(sync::model::MoveNotice notice);
CorePullReport pull_report_of(sync::engine::PullReport report);
CorePushReport push_report_of(sync::engine::PushReport report);
CoreSyncReport sync_report_of(sync::engine::SyncReport report);

}  // namespace kestrove::coreapi::engine
