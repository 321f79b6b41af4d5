// How the recovery hands its pending enrolment to an Enrollment.
#pragma once

#include <memory>

#include "kestrove/client/account/enroll.h"
#include "kestrove/coreapi/account/enrollment.h"

namespace kestrove::coreapi::account {

struct EnrollmentAccess {
  // The object over `pending`, with its recovery code's display text and check; no I/O, cannot fail.
  static std::shared_ptr<Enrollment> from_pending(client::account::PendingEnrollment pending, const Environment& env);
};

}  // namespace kestrove::coreapi::account
