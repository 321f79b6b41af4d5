// One folder action over the caller's parts that asks nothing and drops every note: its context and its steps.
// One action's; not for sharing between threads.
#pragma once

#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/chain/share/share.h"
#include "kestrove/client/chain/steps.h"

namespace kestrove::client::chain::share {

struct QuietAction {
  explicit QuietAction(const ActionParts& parts)
      : context{parts.api, quiet, Confirm{Confirm::Defer{}}, parts.random, parts.clock},
        steps(context, parts.unlocked, parts.views) {}
  QuietAction(const QuietAction&) = delete;
  QuietAction& operator=(const QuietAction&) = delete;

  Quiet quiet;
  WriteContext context;
  Steps steps;
};

}  // namespace kestrove::client::chain::share
