// The shared status layer's records as the app model holds them, where the model's record has a shape of its own
// (model/status_records.h; the others the model uses as they are); the sync controller converts once, when it
// publishes. Pure functions.
#pragma once

#include "kestrove/appshared/attention/attention.h"
#include "kestrove/appshared/notices/invites.h"
#include "kestrove/appshared/status/sync_status.h"
#include "model/app_model.h"

namespace kestrove::app::sync::bridge {

model::ShareJobIssue to_model(const appshared::sharing::ShareJobIssue& issue);
model::AttentionItem to_model(const appshared::attention::AttentionItem& item);

}  // namespace kestrove::app::sync::bridge
