// The device pane's calls over a bindings core: records converted field by field, the code handed over as the
// typed text, refusals passed on unchanged.
#include <gtest/gtest.h>

#include "settings/kern_devices_core.h"
#include "unscripted_core.h"

namespace kestrove::app::settings {
namespace {

namespace records = kern::records;
using kern::error::CoreError;

// Answers the calls the wrapper makes with fixed records. `repair_unit` is not overridden, so it
// falls to UnscriptedCore.
struct Core : testing::UnscriptedCore {
  // Mutable because the bindings' calls are const, and the finish call has to record what it was
  // given.
  mutable std::vector<std::string> codes;
  kern::Result<std::vector<records::CoreDevice>> devices() const override {
    // The fourth field has no counterpart in Device, so the expected result goes from 17 straight
    // to true.
    return std::vector<records::CoreDevice>{{"w-1", "Laptop", 17, std::nullopt, true}};
  }
  kern::Result<records::CoreRevokeReport> revoke_device(const std::string& id) const override {
    // The two lists differ in length and content, so a conversion that swapped them would fail the
    // comparison.
    if (id == "w-2") return records::CoreRevokeReport{{"f1"}, {"f2", "f3"}};
    return std::unexpected(kern::Error(CoreError::of(CoreError::Kind::StepUpRequired)));
  }
  kern::Result<std::vector<records::CoreFolder>> folders() const override {
    // Only the id is filled in, since `folder_ids` passes on nothing else.
    records::CoreFolder a;
    a.folder_id = "u1";
    records::CoreFolder b;
    b.folder_id = "u2";
    return std::vector<records::CoreFolder>{a, b};
  }
  kern::Result<records::ReauthChallenge> reauth_start() const override {
    return records::ReauthChallenge{{records::Factor::WebAuthn}, std::string("{}")};
  }
  kern::Result<void> reauth_finish_totp(const records::SecretText& code) const override {
    // Copies the text into a string of its own, because `code` is only a reference for the length
    // of the call.
    codes.emplace_back(code.text());
    return {};
  }
};

TEST(KernDevicesCore, RecordsAndRefusalsPassThrough) {
  auto core = std::make_shared<Core>();
  KernDevicesCore devices(core);
  const auto listed = devices.devices();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<Device>{{"w-1", "Laptop", 17, true}}));
  EXPECT_EQ(*devices.revoke_device("w-2"), (RevokeReport{{"f1"}, {"f2", "f3"}}));
  // Any id but "w-2" is refused; the wrapper must return that same error, since the model chooses
  // its next step by the kind.
  EXPECT_EQ(devices.revoke_device("w-3").error(), kern::Error(CoreError::of(CoreError::Kind::StepUpRequired)));
  EXPECT_EQ(*devices.folder_ids(), (std::vector<std::string>{"u1", "u2"}));
  const auto challenge = devices.reauth_start();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->factors, (std::vector<records::Factor>{records::Factor::WebAuthn}));
  EXPECT_EQ(challenge->webauthn_request_json, "{}");
  // The code goes in as a SecretBuffer and reaches the core as SecretText; the recorded string
  // shows that the text came through unchanged.
  EXPECT_TRUE(devices.reauth_finish_totp(core::SecretBuffer::from_text("123456")));
  EXPECT_EQ(core->codes, (std::vector<std::string>{"123456"}));
  EXPECT_EQ(devices.repair_unit("u1").error(), kern::Error(CoreError::of(CoreError::Kind::NotFound)));
}

}  // namespace
}  // namespace kestrove::app::settings
