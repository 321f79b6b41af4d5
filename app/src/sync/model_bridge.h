// The shared status layer's records as the app model holds them. The model keeps its own copies of the records
// its views read (model/status_stand_in.h); the sync controller converts once, when it publishes. Pure functions.
#pragma once

#include "kestrove/appshared/attention/attention.h"
#include "kestrove/appshared/notices/invites.h"
#include "kestrove/appshared/signout/stop_sending.h"
#include "kestrove/appshared/status/sync_status.h"
#include "model/app_model.h"

namespace kestrove::app::sync::bridge {

model::SyncStatus to_model(const appshared::status::SyncStatus& status);
model::BlockInfo to_model(const appshared::status::BlockInfo& block);
model::UploadProgress to_model(const appshared::status::UploadProgress& progress);
model::CoreOpKind to_model(const kern::records::CoreOpKind& kind);
model::CoreSplitState to_model(const kern::records::CoreSplitState& state);
model::PendingInvite to_model(const appshared::notices::PendingInvite& invite);
model::SplitWatch to_model(const appshared::sharing::SplitWatch& watch);
model::ShareJobLine to_model(const appshared::sharing::ShareJobLine& line);
model::ShareJobIssue to_model(const appshared::sharing::ShareJobIssue& issue);
model::AttentionItem to_model(const appshared::attention::AttentionItem& item);
model::DomainState to_model(appshared::attention::DomainState state);

appshared::attention::DomainState to_shared(model::DomainState state);
appshared::notices::PendingInvite to_shared(const model::PendingInvite& invite);
kern::records::CoreOpKind to_shared(const model::CoreOpKind& kind);
appshared::signout::StopChoice to_shared(const model::StopChoice& choice);

}  // namespace kestrove::app::sync::bridge
