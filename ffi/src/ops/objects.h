// The core objects that cross the C surface as handles, with their handle traits: tag, fingerprint and the
// message of a wrong handle. The declaration table names them by the short names below.
#pragma once

#include "handles/handles.h"
#include <memory>

#include "kestrove/coreapi/account/enrollment.h"
#include "kestrove/coreapi/account/login.h"
#include "kestrove/coreapi/account/password_change.h"
#include "kestrove/coreapi/account/recovery.h"
#include "kestrove/coreapi/account/recovery_code_reset.h"
#include "kestrove/coreapi/cancel/cancel_token.h"
#include "kestrove/coreapi/engine/sync_core.h"
#include "kestrove/coreapi/engine/watch_handle.h"
#include "values/signature.h"

namespace kestrove::ffi {
using CancelToken = coreapi::cancel::CancelToken;
// The block holds one of the engine object's shared references; the core's own modules may hold more.
using SyncCoreObject = std::shared_ptr<coreapi::engine::SyncCore>;
using LoginObject = std::shared_ptr<coreapi::account::Login>;
using EnrollmentObject = std::shared_ptr<coreapi::account::Enrollment>;
using RecoveryObject = std::shared_ptr<coreapi::account::Recovery>;
using PasswordChangeObject = std::shared_ptr<coreapi::account::PasswordChange>;
using RecoveryCodeResetObject = std::shared_ptr<coreapi::account::RecoveryCodeReset>;
// The block holds the application's hold on one watch; destroying the last reference stops the watch.
using WatchHandleObject = std::shared_ptr<coreapi::engine::WatchHandle>;
}  // namespace kestrove::ffi

namespace kestrove::ffi::handles {

template <>
struct Traits<CancelToken> {
  static constexpr Tag kTag = Tag::CancelToken;
  static constexpr std::uint32_t kSig = values::sig("CancelToken");
  static constexpr const char* kWrongHandle = "the handle names no live CancelToken";
};

template <>
struct Traits<SyncCoreObject> {
  static constexpr Tag kTag = Tag::SyncCore;
  static constexpr std::uint32_t kSig = values::sig("SyncCore");
  static constexpr const char* kWrongHandle = "the handle names no live SyncCore";
};

template <>
struct Traits<LoginObject> {
  static constexpr Tag kTag = Tag::Login;
  static constexpr std::uint32_t kSig = values::sig("Login");
  static constexpr const char* kWrongHandle = "the handle names no live Login";
};

template <>
struct Traits<EnrollmentObject> {
  static constexpr Tag kTag = Tag::Enrollment;
  static constexpr std::uint32_t kSig = values::sig("Enrollment");
  static constexpr const char* kWrongHandle = "the handle names no live Enrollment";
};

template <>
struct Traits<RecoveryObject> {
  static constexpr Tag kTag = Tag::Recovery;
  static constexpr std::uint32_t kSig = values::sig("Recovery");
  static constexpr const char* kWrongHandle = "the handle names no live Recovery";
};

template <>
struct Traits<PasswordChangeObject> {
  static constexpr Tag kTag = Tag::PasswordChange;
  static constexpr std::uint32_t kSig = values::sig("PasswordChange");
  static constexpr const char* kWrongHandle = "the handle names no live PasswordChange";
};

template <>
struct Traits<RecoveryCodeResetObject> {
  static constexpr Tag kTag = Tag::RecoveryCodeReset;
  static constexpr std::uint32_t kSig = values::sig("RecoveryCodeReset");
  static constexpr const char* kWrongHandle = "the handle names no live RecoveryCodeReset";
};

template <>
struct Traits<WatchHandleObject> {
  static constexpr Tag kTag = Tag::WatchHandle;
  static constexpr std::uint32_t kSig = values::sig("WatchHandle");
  static constexpr const char* kWrongHandle = "the handle names no live WatchHandle";
};

}  // namespace kestrove::ffi::handles
