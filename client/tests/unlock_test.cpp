/*
 * Checks that a saved profile gives back its account, writer and secrets for the right password or
 * key, and that each kind of failure is reported as the right error. Every test builds its own
 * Fixture, which seals a new profile in a temporary directory and keeps the account and keys it
 * was made from, so that results can be compared with them. Failures are provoked by changing one
 * part of a copied profile, or the key. The last test also saves through an unlocked value and
 * opens the profile again.
 */
#include "kestrove/client/unlock.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/core/password.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "correct paard batterij nietje";

// A profile sealed under the password's key, with the cheapest parameters the derivation accepts.
struct Fixture {
  core::AccountSecret account = core::AccountSecret::generate(core::system_random());
  core::SecretKey32 kek;
  core::SecretKey32 auth;
  Profile profile;

  Fixture() {
    core::KdfParams params = core::KdfParams::for_new_account(core::system_random());
    // The costs have to be lowered before the keys are derived and before the parameters are
    // encoded below; otherwise the profile would describe another derivation than the one that
    // made kek.
    params.memory = core::KdfParams::kMinMemoryKib;
    params.iterations = core::KdfParams::kMinIterations;
    auto keys = core::password::derive_password_keys(kPassword, params);
    EXPECT_TRUE(keys.has_value());
    kek = keys->kek.clone();
    auth = keys->auth.clone();
    profile.server = "https://sync.kestrove.test";
    profile.email = "ana@example.nl";
    profile.user_id = core::Id16::random(core::system_random());
    profile.writer_id = core::Id16::random(core::system_random());
    profile.kdf_params = params.encode();
    // Needs the user id set above, because the wrapped secret is bound to it and opens for that id
    // only.
    profile.wrapped_account_secret = core::account::wrap(account, core::account::WrapLabel::AccountSecret,
                                                         profile.user_id, kek, core::system_random());
    Secrets secrets;
    std::ranges::fill(secrets.writer_secret.fill(), 0x33);
    secrets.refresh_token = core::SecretBuffer::from_text("ververs");
    // Saving comes last: it seals the secrets under kek into profile.sealed, the field that the
    // tests below damage.
    EXPECT_TRUE(profile.save(home.path(), kek, secrets, core::system_random()).has_value());
  }

  // Although declared last, it exists before the constructor's body runs, so the save there can
  // use its path.
  kestrove::test::TempDir home;
};

TEST(Unlock, ThePasswordOpensAccountWriterAndSecrets) {
  Fixture f;
  auto opened = keys::unlock_with_auth(f.profile, kPassword);
  ASSERT_TRUE(opened.has_value());
  const Unlocked& unlocked = opened->unlocked;
  EXPECT_TRUE(core::equal(opened->auth, f.auth));
  EXPECT_EQ(unlocked.user_id, f.profile.user_id);
  EXPECT_EQ(unlocked.writer_id, f.profile.writer_id);
  EXPECT_FALSE(unlocked.trust_new_key);
  EXPECT_EQ(unlocked.secrets.refresh_token.text(), "ververs");
  // The writer's key must come from the stored writer secret, the 0x33 bytes of the fixture, and
  // not be made anew.
  EXPECT_TRUE(core::equal(unlocked.writer.seed(), unlocked.secrets.writer_secret));
  EXPECT_EQ(unlocked.public_keys(), f.account.public_keys(f.profile.user_id));
  ASSERT_NE(unlocked.profile_kek(), nullptr);
  EXPECT_TRUE(core::equal(*unlocked.profile_kek(), f.kek));

  auto plain = keys::unlock(f.profile, kPassword);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->public_keys(), unlocked.public_keys());
}

TEST(Unlock, TellsAWrongPasswordFromADamagedProfile) {
  Fixture f;
  Profile altered_seal = f.profile;
  altered_seal.sealed.back() ^= 0x01;
  Profile unreadable_params = f.profile;
  // One byte short, so the record no longer decodes. The next copy decodes well, but its single
  // iteration is refused by the derivation.
  unreadable_params.kdf_params.pop_back();
  Profile refused_params = f.profile;
  core::KdfParams weak = *core::KdfParams::decode(f.profile.kdf_params);
  weak.iterations = 1;
  refused_params.kdf_params = weak.encode();
  Profile other_user = f.profile;
  // The wrapped account secret is bound to the user id, so with one bit changed it fails to open
  // exactly as it would under a wrong key.
  other_user.user_id.bytes[0] ^= 0x01;

  struct Case {
    std::string_view name;
    // A reference, so the altered copies above must outlive the table.
    const Profile& profile;
    std::string_view password;
    ClientError expected;
  };
  // The wrapped account secret decides about the password and the seal about damage: with both
  // wrong, the password is reported. The last password is split in two literals because the f of
  // "fout" is a hex digit and would otherwise become part of the \xfe escape.
  const Case cases[] = {
      {"wrong password", f.profile, "fout", ClientError::wrong_password()},
      {"wrong password, altered seal", altered_seal, "fout", ClientError::wrong_password()},
      {"right password, altered seal", altered_seal, kPassword, ClientError::profile_damaged()},
      {"parameters that do not decode", unreadable_params, kPassword, ClientError::profile_damaged()},
      {"parameters the derivation refuses", refused_params, kPassword, ClientError::profile_damaged()},
      {"secret bound to another user", other_user, kPassword, ClientError::wrong_password()},
      {"ill-formed password", f.profile, "\xff\xfe" "fout", ClientError::wrong_password()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unlocked = keys::unlock(c.profile, c.password);
    ASSERT_FALSE(unlocked.has_value());
    EXPECT_EQ(unlocked.error(), c.expected);
  }
}

// No password is typed on this path, so there is none to blame: a key one bit off gives the same
// error as an altered seal.
TEST(UnlockWithKek, AKeyThatDoesNotFitIsDamageNeverAWrongPassword) {
  Fixture f;
  auto unlocked = keys::unlock_with_kek(f.profile, f.kek);
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_EQ(unlocked->public_keys(), f.account.public_keys(f.profile.user_id));

  // Changes a clone, since f.kek is needed unaltered for the last check.
  core::SecretKey32 other = f.kek.clone();
  other.fill()[0] ^= 0x01;
  EXPECT_EQ(keys::unlock_with_kek(f.profile, other).error(), ClientError::profile_damaged());
  Profile altered_seal = f.profile;
  altered_seal.sealed[10] ^= 0x01;
  EXPECT_EQ(keys::unlock_with_kek(altered_seal, f.kek).error(), ClientError::profile_damaged());
}

TEST(Unlocked, OnlyAValueHoldingTheProfileKeyCanSaveTheProfile) {
  Fixture f;
  auto unlocked = keys::unlock_with_kek(f.profile, f.kek);
  ASSERT_TRUE(unlocked.has_value());
  // Changes only the value in memory; the profile gets the new token with the save on the next
  // line.
  unlocked->secrets.access_token = core::SecretBuffer::from_text("nieuw");
  ASSERT_TRUE(unlocked->save_profile(f.profile, f.home.path(), core::system_random()).has_value());
  auto reopened = keys::unlock_with_kek(f.profile, f.kek);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->secrets.access_token.text(), "nieuw");

  // Assembled from parts, as the engine does: no key, so no save.
  Unlocked assembled = Unlocked::create(unlocked->account.clone(), unlocked->writer.clone(), f.profile.user_id,
                                        f.profile.writer_id, unlocked->secrets.clone());
  EXPECT_EQ(assembled.profile_kek(), nullptr);
  EXPECT_EQ(assembled.public_keys(), unlocked->public_keys());
  // Taken before the refused save, to show that it leaves the profile exactly as it was. The
  // unlock after it must still find the token from the earlier save.
  const Profile before = f.profile;
  EXPECT_FALSE(assembled.save_profile(f.profile, f.home.path(), core::system_random()).has_value());
  EXPECT_EQ(f.profile, before);
  auto still = keys::unlock_with_kek(f.profile, f.kek);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->secrets.access_token.text(), "nieuw");
}

}  // namespace
}  // namespace kestrove::client
