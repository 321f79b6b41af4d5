/*
 * Tests a store that serves an account's keys and tokens from a sealed profile file shared between
 * processes under a lock. Reading the refresh token begins a refresh: the lock then stays with the
 * store until the thread that began it finishes, or until adopting a newer pair or dropping a
 * guard ends it. The tests look from three sides: through the store, at the file through the
 * fixture, and at the lock through a separate attempt to take it. Later tests cover failed writes,
 * a login replaced on disk, and the mapping of errors.
 */
#include "kestrove/client/key_store.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace kestrove::client {
namespace {

using namespace test_session;
using namespace std::chrono_literals;

// ASSERT macros need a function that returns void, so a failed open is recorded with its error
// text and value() then throws. No test goes on with a missing store.
std::shared_ptr<ProfileKeyStore> open_store(const ProfileHome& home, ProfileKeyStore::Options options = {}) {
  auto store = ProfileKeyStore::open(home.root(), key_of(7), core::system_random(), std::move(options));
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text);
  return store.value();
}

// The span only views the text and owns nothing, so the text must outlive the call it is passed
// to.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether another holder (a separate open of "profiel.lock") could take the profile lock right now.
bool lock_is_free(const fs::path& home) {
  // The outer result tells whether the attempt itself worked, the inner one whether the lock was
  // obtained. A lock taken here is let go when `taken` is destroyed on return, so the probe does
  // not disturb later calls.
  auto taken = ProfileLock::try_acquire(home);
  return taken.has_value() && taken->has_value();
}

TEST(ProfileKeyStoreOpen, RefusesAMissingProfileAndAWrongKey) {
  ProfileHome home;
  auto wrong = ProfileKeyStore::open(home.root(), key_of(8), core::system_random());
  ASSERT_FALSE(wrong.has_value());
  // A wrong key gives the same text as a damaged profile, so a caller cannot tell the two apart by
  // it.
  EXPECT_EQ(wrong.error().text, key_store::kDamaged);

  fs::remove(home.root() / "profiel.json");
  auto missing = ProfileKeyStore::open(home.root(), key_of(7), core::system_random());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, key_store::kNoProfile);
}

TEST(ProfileKeyStoreGet, ServesEachNameFromTheFile) {
  ProfileHome home;
  auto store = open_store(home);
  EXPECT_TRUE(store->same_kek(key_of(7)));
  EXPECT_FALSE(store->same_kek(key_of(8)));

  auto secret = store->get("writer-secret");
  // A get has two layers: the outer result is an error when reading failed, the inner optional is
  // empty when the name has no value. Both must be checked before the value is used.
  ASSERT_TRUE(secret.has_value() && secret->has_value());
  EXPECT_EQ((*secret)->view().size(), 32u);
  EXPECT_EQ((*secret)->view()[0], 0x05);
  auto wrapped = store->get("wrapped-account-secret");
  ASSERT_TRUE(wrapped.has_value() && wrapped->has_value());
  EXPECT_EQ((*wrapped)->size(), 3u);
  // An empty certificate is a present, empty value; an empty token is absent.
  auto cert = store->get("writer-cert");
  ASSERT_TRUE(cert.has_value() && cert->has_value());
  EXPECT_TRUE((*cert)->empty());
  // This rewrites the file behind the back of the open store, so the next get shows what is on
  // disk.
  home.set_tokens("", "");
  auto access = store->get("access-token");
  ASSERT_TRUE(access.has_value());
  EXPECT_FALSE(access->has_value());
  // A later change on disk is seen at once: nothing is cached.
  home.set_tokens("access-9", "");
  access = store->get("access-token");
  ASSERT_TRUE(access.has_value() && access->has_value());
  EXPECT_EQ(text_of(**access), "access-9");
  // Unknown names are absent, not an error.
  auto other = store->get("Access-Token");
  // Names are compared with case: "Access-Token" is not "access-token".
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
  // The key needs no file.
  fs::remove(home.root() / "profiel.json");
  auto kek = store->get("account-kek");
  ASSERT_TRUE(kek.has_value() && kek->has_value());
  EXPECT_EQ((*kek)->view()[31], 7);
  auto gone = store->get("writer-cert");
  // A vanished file is an error, not an absent value, so a caller cannot mistake it for an empty
  // profile. An open store reports kProfileGone here, where opening without a file reports
  // kNoProfile.
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text, key_store::kProfileGone);
  EXPECT_TRUE(lock_is_free(home.root()));
}

TEST(ProfileKeyStoreWrite, RefusesWhatOnlyALoginChanges) {
  ProfileHome home;
  auto store = open_store(home);
  // Every write seals the file with a fresh nonce, so even storing the same values changes its
  // text. Equal text afterwards therefore proves that nothing was written, not just that the
  // contents match.
  const std::string before = home.file_text();
  EXPECT_EQ(store->put("writer-secret", bytes("x")).error().text, key_store::kOnlyAtLogin);
  EXPECT_EQ(store->put("account-kek", bytes("x")).error().text, key_store::kOnlyAtLogin);
  EXPECT_EQ(store->remove("account-kek").error().text, key_store::kOnlyAtLogin);
  EXPECT_EQ(store->remove("writer-cert").error().text, key_store::kOnlyAtLogin);
  // The byte 0xff cannot occur in UTF-8, and a token has to be valid text to be stored.
  const std::uint8_t not_utf8[] = {0x61, 0xff};
  EXPECT_EQ(store->put("access-token", not_utf8).error().text, key_store::kTokenNotString);
  EXPECT_EQ(home.file_text(), before);

  ASSERT_TRUE(store->put("access-token", bytes("access-5")).has_value());
  EXPECT_EQ(text_of(home.secrets().access_token), "access-5");
  ASSERT_TRUE(store->remove("refresh-token").has_value());
  // Removing a token leaves an empty string in the file, which a get reports as absent.
  EXPECT_TRUE(home.secrets().refresh_token.empty());
  EXPECT_TRUE(lock_is_free(home.root()));
}

TEST(ProfileKeyStoreRefresh, ReadingTheRefreshTokenKeepsTheLockUntilFinished) {
  ProfileHome home;
  auto store = open_store(home);
  // The lock outlives this call on purpose: if it were released between reading the token and
  // storing its successor, another process could read and send the same token.
  auto refresh = store->get("refresh-token");
  ASSERT_TRUE(refresh.has_value() && refresh->has_value());
  EXPECT_EQ(text_of(**refresh), "refresh-0");
  EXPECT_TRUE(store->holds_lock());
  EXPECT_FALSE(lock_is_free(home.root()));
  // Calls of the same store run under the held lock; they neither wait nor release it.
  auto access = store->get("access-token");
  ASSERT_TRUE(access.has_value() && access->has_value());
  EXPECT_FALSE(lock_is_free(home.root()));

  // A second program waits: with a short wait it gives up with the busy text.
  auto other = open_store(home, {.lock_wait = 120ms, .lock_retry = 20ms});
  const auto waited_from = std::chrono::steady_clock::now();
  auto blocked = other->get("access-token");
  ASSERT_FALSE(blocked.has_value());
  // Only the lower bound is checked, since a busy machine may take longer. The steady clock keeps
  // changes to the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, 120ms);
  EXPECT_EQ(blocked.error().text, "De lokale toestand is niet te lezen of te schrijven (profielslot bezet).");

  store->finish_refresh(
      ProfileKeyStore::NewPair{core::SecretBuffer::from_text("access-1"), core::SecretBuffer::from_text("refresh-1")});
  EXPECT_FALSE(store->holds_lock());
  EXPECT_TRUE(lock_is_free(home.root()));
  EXPECT_EQ(text_of(home.secrets().access_token), "access-1");
  EXPECT_EQ(text_of(home.secrets().refresh_token), "refresh-1");

  // The pending pair spares the session layer's rewrite once; the second identical put writes.
  const std::string written = home.file_text();
  ASSERT_TRUE(store->put("access-token", bytes("access-1")).has_value());
  ASSERT_TRUE(store->put("refresh-token", bytes("refresh-1")).has_value());
  EXPECT_EQ(home.file_text(), written);
  // The two puts above used up what the finished refresh had left pending, so this one reaches the
  // file although the token is the same.
  ASSERT_TRUE(store->put("access-token", bytes("access-1")).has_value());
  EXPECT_NE(home.file_text(), written);  // resealed with a fresh nonce
}

TEST(ProfileKeyStoreRefresh, EveryPathWithoutARefreshReleasesTheLock) {
  ProfileHome home;
  auto store = open_store(home);
  // No stored refresh token: nothing begins.
  home.set_tokens("access-0", "");
  auto none = store->get("refresh-token");
  ASSERT_TRUE(none.has_value());
  // With no token to send, the caller has no refresh to finish, so this get must release the lock
  // itself.
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(lock_is_free(home.root()));

  // A refresh ended without an outcome writes nothing.
  home.set_tokens("access-0", "refresh-0");
  const std::string before = home.file_text();
  ASSERT_TRUE(store->get("refresh-token").has_value());
  EXPECT_FALSE(lock_is_free(home.root()));
  store->finish_refresh(std::nullopt);
  EXPECT_TRUE(lock_is_free(home.root()));
  EXPECT_EQ(home.file_text(), before);

  // A guard dropped while armed releases it too (the refresh was abandoned half-way).
  std::vector<std::string> notes;
  ASSERT_TRUE(store->get("refresh-token").has_value());
  {
    // The guard does not begin the refresh, the get above did; it only sees to its end. The inner
    // block makes its destructor run before the lock and the notes are checked.
    RefreshGuard guard(*store, [&](key_store::Level, std::string_view text) { notes.emplace_back(text); });
  }
  EXPECT_TRUE(lock_is_free(home.root()));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "verversing afgebroken; het profielslot wordt losgelaten");
}

ProfileKeyStore::NewPair pair_of(std::string_view access, std::string_view refresh) {
  return {core::SecretBuffer::from_text(access), core::SecretBuffer::from_text(refresh)};
}

// Reading "refresh-token" through this helper begins a refresh like any other get, so the caller
// must end it on the same thread. On a failed read it returns an empty string, so a failed check
// does not go on to dereference a missing value.
std::string stored(ProfileKeyStore& store, std::string_view name) {
  auto value = store.get(name);
  EXPECT_TRUE(value.has_value() && value->has_value());
  return value && *value ? text_of(**value) : std::string();
}

TEST(ProfileKeyStoreRefresh, OnlyTheThreadThatBeganARefreshIsHandedItsTokenAndEndsIt) {
  ProfileHome home;
  auto store = open_store(home);
  EXPECT_EQ(stored(*store, "refresh-token"), "refresh-0");  // this thread's refresh
  // `read` is atomic because this thread looks at it while the other one runs. `still_held` and
  // `seen` can be plain, as they are read only after join().
  std::atomic<bool> read = false;
  bool still_held = false;
  std::string seen;
  std::thread other([&] {
    // Another thread can neither end the refresh nor get its token: its read waits for the refresh's end.
    store->abandon_refresh();
    store->finish_refresh(std::nullopt);
    // Had either call above ended the refresh, the lock would be gone by now and this would be
    // false.
    still_held = store->holds_lock();
    EXPECT_EQ(stored(*store, "access-token"), "access-0");  // other names are served at once
    seen = stored(*store, "refresh-token");
    read = true;
    // The read above began a refresh of this thread's own, so it must be ended here; the main
    // thread could not do it and the lock would stay held.
    store->finish_refresh(std::nullopt);
  });
  // The pause gives the other thread time to reach its waiting read. If that thread is slow, the
  // check below still holds, so timing cannot make it fail wrongly.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(read.load());
  store->finish_refresh(pair_of("access-1", "refresh-1"));
  other.join();
  EXPECT_TRUE(still_held);
  // The waiting read got the successor, not the spent "refresh-0" that was on disk when it started
  // to wait.
  EXPECT_EQ(seen, "refresh-1");
  EXPECT_FALSE(store->holds_lock());
  EXPECT_TRUE(lock_is_free(home.root()));
}

TEST(ProfileKeyStoreRefresh, APairThatCouldNotBeWrittenIsServedInsteadOfTheSpentTokensUntilWritten) {
  ProfileHome home;
  // The store keeps using this object after open, as flipping `collide` later changes how its
  // writes end. It is declared before the store so that it outlives it.
  CollidingRandom random;
  auto opened = ProfileKeyStore::open(home.root(), key_of(7), random);
  ASSERT_TRUE(opened.has_value());
  auto store = *opened;
  CollidingRandom::block_writes(home.root());
  // From here on writes fail while reads still work, until `collide` is cleared.
  random.collide = true;

  // This read begins the refresh, and the copy keeps the token that was handed out, "refresh-0",
  // to be passed along with the pair that replaces it.
  const auto spent = core::SecretBuffer::from_text(stored(*store, "refresh-token"));
  store->finish_refresh(pair_of("access-1", "refresh-1"), &spent);
  EXPECT_FALSE(store->holds_lock());
  EXPECT_TRUE(store->has_unsaved_pair());
  // The file still holds the spent token; a store that served it from there would send "refresh-0"
  // a second time.
  EXPECT_EQ(text_of(home.secrets().refresh_token), "refresh-0");
  EXPECT_EQ(stored(*store, "access-token"), "access-1");
  // A refresh from the unsaved pair sends its token, never the spent one; its own pair replaces it.
  EXPECT_EQ(stored(*store, "refresh-token"), "refresh-1");
  // The write fails again, so memory moves on to the second pair while the file stays at
  // "refresh-0".
  store->finish_refresh(pair_of("access-2", "refresh-2"));
  EXPECT_EQ(stored(*store, "access-token"), "access-2");
  EXPECT_EQ(text_of(home.secrets().refresh_token), "refresh-0");

  // Once writing works again the next read writes the pair.
  random.collide = false;
  // Reading just one token is enough to write both, as the file check below shows.
  EXPECT_EQ(stored(*store, "access-token"), "access-2");
  EXPECT_FALSE(store->has_unsaved_pair());
  EXPECT_EQ(text_of(home.secrets().access_token), "access-2");
  EXPECT_EQ(text_of(home.secrets().refresh_token), "refresh-2");

  // A file that has moved on to another refresh token ends an unsaved pair.
  random.collide = true;
  EXPECT_EQ(stored(*store, "refresh-token"), "refresh-2");
  store->finish_refresh(pair_of("access-3", "refresh-3"));
  random.collide = false;
  // The file goes from "refresh-2" to "refresh-9", so the waiting "refresh-3" no longer follows
  // from what is stored. Although writing works again, the pair is dropped rather than written
  // over the newer tokens.
  home.set_tokens("access-9", "refresh-9");
  EXPECT_EQ(stored(*store, "access-token"), "access-9");
  EXPECT_FALSE(store->has_unsaved_pair());
}

TEST(ProfileKeyStoreRefresh, AdoptsAPairAnotherProcessStored) {
  ProfileHome home;
  auto store = open_store(home);
  const auto in_memory = std::optional(core::SecretBuffer::from_text("access-0"));
  // Without the held lock the file is not consulted.
  home.set_tokens("access-7", "refresh-7");
  // The file already differs from memory here, so only the missing lock explains the empty answer.
  EXPECT_FALSE(store->adopt_refreshed(in_memory).has_value());

  ASSERT_TRUE(store->get("refresh-token").has_value());
  // The file says "access-7" and memory "access-0", so someone else has refreshed already.
  // Adopting that pair replaces the refresh and ends it, which frees the lock.
  auto adopted = store->adopt_refreshed(in_memory);
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(text_of(adopted->access_token), "access-7");
  EXPECT_EQ(text_of(adopted->refresh_token), "refresh-7");
  EXPECT_TRUE(lock_is_free(home.root()));

  // Same token on disk as in memory: nothing to adopt, the lock stays for the refresh.
  ASSERT_TRUE(store->get("refresh-token").has_value());
  EXPECT_FALSE(store->adopt_refreshed(std::optional(core::SecretBuffer::from_text("access-7"))).has_value());
  EXPECT_TRUE(store->holds_lock());
  // Nothing was adopted, so the refresh begun above is still open and has to be ended by hand.
  store->finish_refresh(std::nullopt);
}

TEST(ProfileKeyStoreIdentity, AReplacedLoginFailsEveryFileBackedCallAndThePins) {
  // Lambdas without captures convert to this plain function pointer.
  struct Change {
    std::string_view name;
    void (*apply)(Profile&);
  };
  const Change changes[] = {
      {"other user", [](Profile& p) { p.user_id = id_of("99999999-2222-4333-8444-555555555555"); }},
      {"other writer", [](Profile& p) { p.writer_id = id_of("99999999-2222-4333-8444-555555555555"); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    ProfileHome home;
    auto store = open_store(home);
    ASSERT_TRUE(store->saved_pins().has_value());
    EXPECT_EQ(store->saved_pins()->size(), 1u);
    // The secrets are read first and saved back unchanged, so the identity in the profile is all
    // that differs and the key still opens the file.
    Secrets secrets = home.secrets();
    change.apply(home.profile());
    home.save(secrets);
    EXPECT_EQ(store->get("access-token").error().text, key_store::kReplaced);
    EXPECT_EQ(store->get("refresh-token").error().text, key_store::kReplaced);
    EXPECT_EQ(store->put("access-token", bytes("a")).error().text, key_store::kReplaced);
    EXPECT_EQ(store->remove("refresh-token").error().text, key_store::kReplaced);
    EXPECT_EQ(store->saved_pins().error().text, key_store::kReplaced);
    // The refused read of the refresh token above must not leave a refresh open.
    EXPECT_TRUE(lock_is_free(home.root()));
  }
  // The pins of a profile moved to another server are not trusted either.
  ProfileHome home;
  auto store = open_store(home);
  Secrets secrets = home.secrets();
  home.profile().server = "https://elders.example";
  home.save(secrets);
  // Only the pins are checked after a change of server; this case says nothing about the tokens.
  EXPECT_EQ(store->saved_pins().error().text, key_store::kReplaced);
}

TEST(ProfileKeyStoreIdentity, NamesTheProfileByItsAddress) {
  Profile profile;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ana@example.nl", "ana"}, {"geen-apenstaart", "geen-apenstaart"}, {"@example.nl", "Kestrove"}, {"", "Kestrove"}};
  // The name is the part before the "@", or the whole text without one. When that part is empty,
  // as in "@example.nl", the fixed name takes its place; the address itself is kept as given.
  for (const auto& [email, name] : cases) {
    SCOPED_TRACE(email);
    profile.email = std::string(email);
    EXPECT_EQ(identity_of(profile).name, name);
    EXPECT_EQ(identity_of(profile).email, email);
  }
}

TEST(StorageError, KeepsTheKindOfTheClientError) {
  const struct {
    std::string_view name;
    ClientError error;
    StorageError expected;
  } cases[] = {
      {"a failing profile file", ClientError::local_io("Kon het profiel niet lezen.", core::IoKind::StorageFull),
       {"Kon het profiel niet lezen.", core::LocalFailure::of_io(core::IoKind::StorageFull)}},
      {"a local failure that came the server-call path",
       ClientError::from(ApiFailure{ApiFailure::Server{"keystore", "Kapot.", {}, 0, core::LocalFailure::storage(11)}}),
       {"Kapot.", core::LocalFailure::storage(11)}},
      {"a damaged profile", ClientError::profile_damaged(),
       {std::string(key_store::kDamaged), core::LocalFailure::storage()}},
      // The kind decides, never the wording.
      {"a user text worded like an I/O failure", ClientError::user("Kon niet."),
       {"Kon niet.", core::LocalFailure::storage()}},
  };
  // The text is carried over as it is. A local failure inside the error keeps its detail, such as
  // the 11 that came by the server-call path, and the other errors become a plain storage failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StorageError::of(c.error), c.expected);
  }
}

}  // namespace
}  // namespace kestrove::client
