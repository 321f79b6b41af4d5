// The engine object's exports over a real core: opened from a configuration buffer, called with C arguments,
// read back from the buffers they answer with.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core_state.h"
#include "handles/handles.h"
#include "kestrove_ffi.h"
#include "kestrove_ffi_core_fixture.h"
#include "ops/objects.h"
#include "records/account.h"
#include "records/engine.h"
#include "values/core_error_codec.h"
#include "values/top_level.h"

namespace kestrove::ffi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using coreapi::CoreError;

// No test releases a buffer it has passed as an argument; only the buffers that come back, as
// results or errors, are given back here.
CoreBuffer buffer_of(const Bytes& bytes) { return buffer::copy_of(bytes); }
// A string that is a whole argument travels as bare bytes. Inside a record, an option or a
// sequence it is preceded by a four-byte big-endian length instead, so "ab" there is 0 0 0 2 and
// then the two letters.
CoreBuffer text(std::string_view value) { return values::encode_string(value); }

// The bytes of a result buffer, which is given back.
Bytes take(CoreBuffer buffer) {
  // The bytes are copied before the release because the pointer leads into the storage that is
  // being given back. An empty buffer with a null pointer gives an empty vector.
  Bytes out(buffer.data, buffer.data + buffer.len);
  buffer::release(buffer);
  return out;
}
// Reads the whole buffer as characters and expects no length prefix. That fits the message of a
// code 2 failure and a plain string result, but not the encoded CoreError of a code 1 failure.
std::string take_text(CoreBuffer buffer) {
  const auto bytes = take(buffer);
  return std::string(bytes.begin(), bytes.end());
}

// Goes through the same codec as the exports, so comparing with it checks that an answer is that
// value, not that the layout is right. Tests that pin the layout spell the bytes out.
template <class T>
Bytes encoded(const T& value) {
  return take(values::encode(value));
}

// The data word is the address of the waiting loop's atomic. It holds 0 until the callback has
// run, then 1 if the future is ready or 2 for any other code, which makes the loop poll again.
void on_poll(std::uint64_t data, std::int8_t code) {
  reinterpret_cast<std::atomic<int>*>(data)->store(code == KESTROVE_FFI_FUTURE_READY ? 1 : 2);
}

// Awaits a future of one family to its end: polls until ready, completes, frees; the status is the caller's.
template <class Poll, class Complete, class Free>
auto await_future(std::uint64_t future, Poll poll, Complete complete, Free free, CoreCallStatus* status) {
  // The callback writes to this local through its address. Each round waits for a nonzero value
  // before going on, so the function does not return while a poll's callback is still outstanding.
  std::atomic<int> ready{0};
  while (ready.load() != 1) {
    // The reset has to come before the poll, since the callback may run inside the poll call
    // itself. Resetting afterwards could wipe out that answer and leave the inner loop waiting for
    // good.
    ready = 0;
    poll(future, on_poll, reinterpret_cast<std::uint64_t>(&ready));
    while (ready.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // A void result cannot be held in a variable, so that family needs a branch of its own. In both
  // branches the future is completed first and freed last, because the result and the status are
  // read out of it.
  if constexpr (std::is_void_v<decltype(complete(future, status))>) {
    complete(future, status);
    free(future);
  } else {
    auto result = complete(future, status);
    free(future);
    return result;
  }
}
// The returned buffer belongs to the caller even when the status reports a failure, which is why
// tests that expect an error still pass it to release.
CoreBuffer await_buffer(std::uint64_t future, CoreCallStatus* status) {
  return await_future(future, kestrove_ffi_future_poll_buffer, kestrove_ffi_future_complete_buffer,
                      kestrove_ffi_future_free_buffer, status);
}
// Booleans cross in this family as 0 or 1, and the tests also expect 0 from a call that failed.
// The status has to be read to tell "false" from "failed".
std::int8_t await_i8(std::uint64_t future, CoreCallStatus* status) {
  return await_future(future, kestrove_ffi_future_poll_i8, kestrove_ffi_future_complete_i8,
                      kestrove_ffi_future_free_i8, status);
}
void await_void(std::uint64_t future, CoreCallStatus* status) {
  await_future(future, kestrove_ffi_future_poll_void, kestrove_ffi_future_complete_void, kestrove_ffi_future_free_void,
               status);
}

// Gives each test a fresh fixture and a core opened on it. The core_ handle is the reference the
// fixture class owns, and calls go through further references made by core().
class CoreExports : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_core_new();
    // A fatal failure here skips the test body, but TearDown still runs, so TearDown has to cope
    // with a core that was not opened.
    ASSERT_NE(fixture_, nullptr);
    core_ = open();
    ASSERT_NE(core_, 0u);
  }
  void TearDown() override {
    // The handle is 0 if opening failed or if a test gave up the last reference itself. The core
    // is closed before the fixture is freed, because it was opened on that fixture's directories
    // and database.
    if (core_ != 0) {
      CoreCallStatus status{};
      kestrove_ffi_fn_free_synccore(core_, &status);
    }
    kestrove_test_core_free(fixture_);
  }

  // Writes the configuration field by field and waits for the constructor's future. The bytes
  // carry no field names, so the order of the writes is the format, and moving or dropping one
  // shifts the meaning of those after it.
  std::uint64_t open() {
    buffer::Sink config;
    values::Codec<std::string>::write(config, kestrove_test_core_home(fixture_));
    values::Codec<std::string>::write(config, kestrove_test_core_db_path(fixture_));
    values::Codec<std::string>::write(config, kestrove_test_core_temp_dir(fixture_));
    // The key goes in as a sequence: a four-byte count and then the raw bytes. The count must
    // equal the length of the span appended next, or the fields after it are read from the wrong
    // place.
    values::write_count(config, 32);
    config.append(std::span(kestrove_test_core_kek(fixture_), 32));
    values::Codec<std::string>::write(config, "app");
    config.push(0);
    values::Codec<std::string>::write(config, "");
    const std::uint64_t future = kestrove_ffi_fn_constructor_synccore_open(config.take());
    // The same wait as await_future, written out for the u64 family that carries object handles.
    // The reset before each poll matters here for the same reason.
    std::atomic<int> ready{0};
    while (ready.load() != 1) {
      ready = 0;
      kestrove_ffi_future_poll_u64(future, on_poll, reinterpret_cast<std::uint64_t>(&ready));
      while (ready.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    CoreCallStatus status{};
    const std::uint64_t core = kestrove_ffi_future_complete_u64(future, &status);
    kestrove_ffi_future_free_u64(future);
    // An EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one. The caller notices a failed open by the handle 0.
    EXPECT_EQ(status.code, 0);
    if (status.code != 0) buffer::release(status.error_buf);
    return core;
  }

  // Makes a new reference for a single method call. The tests never free these afterwards and call
  // this again for the next call, while core_ stays valid until TearDown. The handle value is the
  // same as core_; only the number of references differs.
  std::uint64_t core() {
    CoreCallStatus status{};
    return kestrove_ffi_fn_clone_synccore(core_, &status);
  }
  // The number of operations queued and not yet sent. Tests of refused calls compare it with 0 to
  // show that the refusal came before anything was recorded.
  std::uint64_t unsent() {
    CoreCallStatus status{};
    const auto count = kestrove_ffi_fn_method_synccore_unsent_count(core(), &status);
    EXPECT_EQ(status.code, 0);
    return count;
  }
  // Reaches past the exports to the engine state behind the handle, for things a test must set or
  // count directly. The reference is good only while core_ keeps the object alive.
  coreapi::engine::SyncCore::State& state() {
    return (*handles::Ref<SyncCoreObject>::borrow(core_, "test"))->state();
  }

  KestroveTestCore* fixture_ = nullptr;
  // Zero stands for "no open core", both before SetUp has finished and after a test has closed the
  // core itself.
  std::uint64_t core_ = 0;
};

TEST_F(CoreExports, AQueuedFileIsReadBackThroughTheSurface) {
  const std::string root = kestrove_test_core_root_id(fixture_);
  const std::string path = kestrove_test_core_content(fixture_, "nieuw.txt", "inhoud");
  CoreCallStatus status{};
  const Bytes created = take(kestrove_ffi_fn_method_synccore_create_file_item(core(), text(root), text("nieuw.txt"),
                                                                              text(path), 0, &status));
  ASSERT_EQ(status.code, 0);
  // The record holds the op id and then exactly the item as item() answers it.
  values::Reader in(created);
  // The reads share one reader and advance through the record, so the order matters: the operation
  // id comes first, and the next string is the item's id, the first field of the item that
  // follows.
  const auto op_id = values::Codec<std::string>::read(in);
  ASSERT_TRUE(op_id.has_value());
  const auto item_id = values::Codec<std::string>::read(in);
  ASSERT_TRUE(item_id.has_value());
  const Bytes item = take(kestrove_ffi_fn_method_synccore_item(core(), text(*item_id), &status));
  ASSERT_EQ(status.code, 0);
  // item() answers an optional, so its bytes start with a 1 for "present" before the item itself.
  // The creation record holds the item without that byte.
  Bytes expected = {1};
  // Skips the operation id: four length bytes plus its characters. With an id of 36 characters the
  // item would start at offset 40, and everything from there to the end is the item.
  expected.insert(expected.end(), created.begin() + 4 + static_cast<std::ptrdiff_t>(op_id->size()), created.end());
  EXPECT_EQ(item, expected);
  EXPECT_EQ(unsent(), 1u);

  // The same item by its operation.
  EXPECT_EQ(take(kestrove_ffi_fn_method_synccore_item_by_op(core(), text(*op_id), &status)), expected);
  EXPECT_EQ(status.code, 0);
}

// Every argument that fails to decode ends the call before the operation runs: nothing is queued or changed.
TEST_F(CoreExports, ArgumentsThatDoNotDecodeStopTheCall) {
  const std::string root = kestrove_test_core_root_id(fixture_);
  const std::string file = kestrove_test_core_file_id(fixture_);
  const std::string path = kestrove_test_core_content(fixture_, "x.txt", "x");
  // The byte 0xFF cannot occur in UTF-8, while the 0x61 before it is a plain letter. The bytes
  // arrive intact and are wrong only as text.
  const Bytes not_utf8 = {0x61, 0xFF};
  struct Case {
    const char* what;
    std::function<void(CoreCallStatus*)> call;
    std::int8_t code;
    std::string message;  // code 2: the message; code 1: empty, the error is InvalidName
  };
  // The lambdas build their arguments when they are called, so each case gets its own core
  // reference and its own buffers. They capture the local ids and the path by reference and must
  // not outlive this test.
  const std::vector<Case> cases = {
      {"dedupe byte 2",
       [&](CoreCallStatus* s) {
         buffer::release(kestrove_ffi_fn_method_synccore_create_file_item(core(), text(root), text("a"), text(path),
                                                                          2, s));
       },
       2, "Failed to convert arg 'dedupe':\nunexpected byte for Boolean"},
      {"present byte 2",
       [&](CoreCallStatus* s) { kestrove_ffi_fn_method_synccore_mark_materialized(core(), text(file), 2, s); }, 2,
       "Failed to convert arg 'present':\nunexpected byte for Boolean"},
      {"policy with a byte more",
       [&](CoreCallStatus* s) {
         // Byte by byte: 1 for present, 0 0 0 2 for a valid policy tag, and then one 0 too many.
         // The value itself decodes; the call is refused because an argument must use up its whole
         // buffer.
         kestrove_ffi_fn_method_synccore_set_policy(core(), text(file), buffer_of({1, 0, 0, 0, 2, 0}), s);
       },
       2, "Failed to convert arg 'policy':\njunk data left in buffer after lifting (count: 1)"},
      {"policy tag 3",
       [&](CoreCallStatus* s) {
         // The same layout with the tag 3, which no policy has. Tag 2 is accepted, as the policy
         // test below shows.
         kestrove_ffi_fn_method_synccore_set_policy(core(), text(file), buffer_of({1, 0, 0, 0, 3}), s);
       },
       2, "Failed to convert arg 'policy':\nInvalid Policy enum value: 3"},
      {"name not UTF-8",
       [&](CoreCallStatus* s) {
         // The name is a whole argument here, so its two bytes go in without a length. Bad text is
         // the operation's own error, code 1, and not a decoding failure with a message.
         buffer::release(kestrove_ffi_fn_method_synccore_create_folder_item(core(), text(root), buffer_of(not_utf8), s));
       },
       1, ""},
      {"new name not UTF-8",
       [&](CoreCallStatus* s) {
         // An optional name: 1 for present, the length 2, then the two bytes. The framing is
         // correct, so this too ends as InvalidName, unlike the cut-off name in the next case.
         Bytes name = {1, 0, 0, 0, 2, 0x61, 0xFF};
         buffer::release(kestrove_ffi_fn_method_synccore_rename(core(), text(file), 1, buffer_of({0}),
                                                                buffer_of(name), s));
       },
       1, ""},
      {"new name malformed",
       [&](CoreCallStatus* s) {
         // Present, with a length of 9 and nothing behind it. The message speaks of the first
         // missing byte, 0 available of 1 needed, and not of all nine.
         buffer::release(kestrove_ffi_fn_method_synccore_rename(core(), text(file), 1, buffer_of({0}),
                                                                buffer_of({1, 0, 0, 0, 9}), s));
       },
       2, "Failed to convert arg 'new_name':\nnot enough bytes remaining in buffer (0 < 1)"},
  };
  CoreCallStatus status{};
  // A snapshot taken before the refused calls and compared at the end, so that a change to the
  // item shows even if no operation was queued for it.
  const Bytes item_before = take(kestrove_ffi_fn_method_synccore_item(core(), text(file), &status));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new status for each case, so that a code left by an earlier one cannot pass for this
    // one's.
    CoreCallStatus failed{};
    c.call(&failed);
    // This must hold before the error buffer is read, because the code decides its format: plain
    // text for code 2, an encoded CoreError for code 1.
    ASSERT_EQ(failed.code, c.code);
    if (c.code == 2) {
      EXPECT_EQ(take_text(failed.error_buf), c.message);
    } else {
      const auto error = values::decode<CoreError>(failed.error_buf);
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), CoreError::Kind::InvalidName);
    }
  }
  EXPECT_EQ(unsent(), 0u);
  EXPECT_EQ(take(kestrove_ffi_fn_method_synccore_item(core(), text(file), &status)), item_before);
}

TEST_F(CoreExports, AFailedQueryAnswersItsErrorAndTheEmptyBuffer) {
  CoreCallStatus status{};
  // The failing call still returns a buffer by value. It is empty with a null pointer, so there is
  // nothing to give back; the error travels in the status.
  const CoreBuffer none = kestrove_ffi_fn_method_synccore_item(core(), text("not-an-id"), &status);
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(none.len, 0u);
  EXPECT_EQ(none.data, nullptr);
  const auto error = values::decode<CoreError>(status.error_buf);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), CoreError::Kind::NotFound);

  // A policy set through the surface is the one the item then answers with.
  const std::string file = kestrove_test_core_file_id(fixture_);
  CoreCallStatus set{};
  // Present, then the tag 2 as four big-endian bytes. The read below expects this to come back as
  // AlwaysLocal.
  kestrove_ffi_fn_method_synccore_set_policy(core(), text(file), buffer_of({1, 0, 0, 0, 2}), &set);
  ASSERT_EQ(set.code, 0);
  CoreCallStatus read{};
  EXPECT_EQ(take(kestrove_ffi_fn_method_synccore_effective_policy(core(), text(file), &read)),
            encoded(coreapi::engine::Policy::AlwaysLocal));
  EXPECT_EQ(read.code, 0);
}

TEST_F(CoreExports, OnceRevokedNothingStallsAScanAndTheEngineIsNotAsked) {
  // Revocation is set directly on the state, so the test needs no server that withdraws the
  // device.
  state().note_revoked();
  // Taken after the revocation, so that any use of the engine up to this point is already counted
  // and only the query below could raise it.
  const auto uses = state().engine_use_count();
  CoreCallStatus status{};
  // Four zero bytes are the count of an empty sequence: a successful answer with no units in it,
  // not an error.
  EXPECT_EQ(take(kestrove_ffi_fn_method_synccore_units_stalling_scan(core(), &status)), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(state().engine_use_count(), uses);
}

TEST_F(CoreExports, TheLastReferenceClosesTheCore) {
  // The count is taken as a baseline and compared relatively, so the test does not depend on how
  // many cores are live at that moment.
  const auto live = handles::live(handles::Tag::SyncCore);
  CoreCallStatus status{};
  // A clone returns the same handle value and adds a reference. Two frees are therefore needed:
  // the first leaves the live count as it was, the second lowers it by one.
  EXPECT_EQ(kestrove_ffi_fn_clone_synccore(core_, &status), core_);
  kestrove_ffi_fn_free_synccore(core_, &status);
  EXPECT_EQ(handles::live(handles::Tag::SyncCore), live);
  kestrove_ffi_fn_free_synccore(core_, &status);
  EXPECT_EQ(handles::live(handles::Tag::SyncCore), live - 1);
  EXPECT_EQ(status.code, 0);
  // Both references are gone, so the handle is cleared to keep TearDown from freeing it a third
  // time.
  core_ = 0;
}

TEST_F(CoreExports, AConfigurationThatDoesNotDecodeFailsAtTheFirstPoll) {
  // The length 1 and the letter h make a complete first string. The second string then needs its
  // four length bytes and finds none, which gives the "0 < 4" in the message.
  const std::uint64_t future = kestrove_ffi_fn_constructor_synccore_open(buffer_of({0, 0, 0, 1, 'h'}));
  std::atomic<int> ready{0};
  // A single poll without a waiting loop, on purpose: the callback must have run by the time poll
  // returns. Decoding fails before there is any work to wait for.
  kestrove_ffi_future_poll_u64(future, on_poll, reinterpret_cast<std::uint64_t>(&ready));
  EXPECT_EQ(ready.load(), 1);
  CoreCallStatus status{};
  // Completing a failed future gives the handle 0 and fills in the status. The future still has to
  // be freed afterwards.
  EXPECT_EQ(kestrove_ffi_future_complete_u64(future, &status), 0u);
  kestrove_ffi_future_free_u64(future);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'config':\nnot enough bytes remaining in buffer (0 < 4)");
}

// The sync calls, splits, moves and key decisions run as futures of their result's family. An id that is not
// one of the core's ends each of them with NotFound (code 1), and nothing is queued.
TEST_F(CoreExports, EveryAsynchronousEngineCallRefusesAnIdThatIsNotTheCoresThroughItsFuture) {
  CoreCallStatus token_status{};
  // The test holds this reference until the end and hands a clone to the call that takes a token.
  const std::uint64_t token = kestrove_ffi_fn_constructor_canceltoken_new(&token_status);
  ASSERT_EQ(token_status.code, 0);
  struct Case {
    const char* what;
    std::function<void(CoreCallStatus*)> call;
  };
  // Every entry passes "x", which is not an id of this core, with other arguments that decode. The
  // refusal therefore comes from looking up the id, and each entry waits in the family its call
  // answers in.
  const std::vector<Case> cases = {
      {"pull_now", [&](CoreCallStatus* s) { buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_pull_now(core(), text("x")), s)); }},
      {"push_now", [&](CoreCallStatus* s) { buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_push_now(core(), text("x")), s)); }},
      {"make_shareable", [&](CoreCallStatus* s) { buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_make_shareable(core(), text("x")), s)); }},
      {"move_across",
       [&](CoreCallStatus* s) {
         // The clone reports into a status of its own, so that the status under test is written by
         // the move alone.
         CoreCallStatus c{};
         buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_move_across(core(), text("x"), text("y"), buffer_of({0}),
                                                                                  kestrove_ffi_fn_clone_canceltoken(token, &c)),
                                      s));
       }},
      {"changed_key", [&](CoreCallStatus* s) { buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_changed_key(core(), text("x")), s)); }},
      {"retry_mount", [&](CoreCallStatus* s) { EXPECT_EQ(await_i8(kestrove_ffi_fn_method_synccore_retry_mount(core(), text("x")), s), 0); }},
      {"sharer_owns_unit", [&](CoreCallStatus* s) { EXPECT_EQ(await_i8(kestrove_ffi_fn_method_synccore_sharer_owns_unit(core(), text("x")), s), 0); }},
      {"confirm_owner", [&](CoreCallStatus* s) { await_void(kestrove_ffi_fn_method_synccore_confirm_owner(core(), text("x"), text("F")), s); }},
      {"trust_changed_key", [&](CoreCallStatus* s) { await_void(kestrove_ffi_fn_method_synccore_trust_changed_key(core(), text("x"), text("F")), s); }},
      {"unblock", [&](CoreCallStatus* s) { await_void(kestrove_ffi_fn_method_synccore_unblock(core(), text("x"), 1), s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreCallStatus status{};
    c.call(&status);
    ASSERT_EQ(status.code, 1);
    const auto error = values::decode<CoreError>(status.error_buf);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), CoreError::Kind::NotFound);
  }
  EXPECT_EQ(unsent(), 0u);
  kestrove_ffi_fn_free_canceltoken(token, &token_status);
}

// Arguments of the asynchronous calls that do not decode end the future at its first poll with code 2 and the
// argument's name; a name that is well formed but not UTF-8 is the move's InvalidName.
TEST_F(CoreExports, AsynchronousArgumentsThatDoNotDecodeEndTheFutureWithTheirName) {
  const std::string file = kestrove_test_core_file_id(fixture_);
  const std::string folder = kestrove_test_core_folder_id(fixture_);
  CoreCallStatus s{};
  const std::uint64_t token = kestrove_ffi_fn_constructor_canceltoken_new(&s);

  // The token calls report into s, and each move or unblock gets a status of its own, so the codes
  // checked below come from the call being tested.
  CoreCallStatus status{};
  await_void(kestrove_ffi_fn_method_synccore_unblock(core(), text(kestrove_test_core_unit_id(fixture_)), 2), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'trust_new_key':\nunexpected byte for Boolean");

  // The optional name claims nine bytes and has none. Unlike the unblock above, this future
  // belongs to the buffer family, so its result is released even though the call failed.
  CoreCallStatus malformed{};
  buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_move_across(core(), text(file), text(folder),
                                                                           buffer_of({1, 0, 0, 0, 9}),
                                                                           kestrove_ffi_fn_clone_canceltoken(token, &s)),
                               &malformed));
  ASSERT_EQ(malformed.code, 2);
  EXPECT_EQ(take_text(malformed.error_buf),
            "Failed to convert arg 'new_name':\nnot enough bytes remaining in buffer (0 < 1)");

  CoreCallStatus not_utf8{};
  // The name here is framed correctly, present with length 2, and only its second byte is not
  // UTF-8. Decoding passes and the move itself refuses it.
  buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_move_across(core(), text(file), text(folder),
                                                                           buffer_of({1, 0, 0, 0, 2, 0x61, 0xFF}),
                                                                           kestrove_ffi_fn_clone_canceltoken(token, &s)),
                               &not_utf8));
  ASSERT_EQ(not_utf8.code, 1);
  const auto error = values::decode<CoreError>(not_utf8.error_buf);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), CoreError::Kind::InvalidName);
  EXPECT_EQ(unsent(), 0u);
  kestrove_ffi_fn_free_canceltoken(token, &s);
}

// The calls on the fixture's own unit: its report, its row among the units, the key decisions of a unit that
// waits for nothing, and a mount never tried.
TEST_F(CoreExports, TheUnitsReportsAndDecisionsCrossInTheirEncodings) {
  const std::string unit = kestrove_test_core_unit_id(fixture_);
  // One status serves the whole sequence. It is checked after each call, so a failure is caught at
  // the call that caused it.
  CoreCallStatus status{};
  const Bytes pull = take(await_buffer(kestrove_ffi_fn_method_synccore_pull_now(core(), text(unit)), &status));
  ASSERT_EQ(status.code, 0);
  {
    // The report starts with the id of its unit. Falling back to an empty string turns a failed
    // read into a plain mismatch instead of a read from an empty optional.
    values::Reader in(pull);
    EXPECT_EQ(values::Codec<std::string>::read(in).value_or(""), unit);
  }
  const Bytes push = take(await_buffer(kestrove_ffi_fn_method_synccore_push_now(core(), text(unit)), &status));
  ASSERT_EQ(status.code, 0);
  {
    values::Reader in(push);
    EXPECT_EQ(values::Codec<std::string>::read(in).value_or(""), unit);
  }
  const Bytes folders = take(await_buffer(kestrove_ffi_fn_method_synccore_folders(core()), &status));
  ASSERT_EQ(status.code, 0);
  {
    values::Reader in(folders);
    // A sequence starts with its count, which must be read before the first row. The check for at
    // least one row comes before the read, so an empty list fails as such.
    const auto count = in.count();
    ASSERT_TRUE(count.has_value());
    ASSERT_GE(*count, 1u);
    EXPECT_EQ(values::Codec<std::string>::read(in).value_or(""), unit);
  }
  const Bytes report = take(await_buffer(kestrove_ffi_fn_method_synccore_sync_all(core()), &status));
  ASSERT_EQ(status.code, 0);
  // Each sequence takes four bytes for its count even when it is empty, so six of them make at
  // least 24 bytes.
  EXPECT_GE(report.size(), 24u);  // six sequences

  // Absent: one 0 byte.
  EXPECT_EQ(take(await_buffer(kestrove_ffi_fn_method_synccore_changed_key(core(), text(unit)), &status)), (Bytes{0}));
  EXPECT_EQ(status.code, 0);
  // This and the mount retry answer "false" as 0. The status check after each one is what
  // separates that from a failed call.
  EXPECT_EQ(await_i8(kestrove_ffi_fn_method_synccore_sharer_owns_unit(core(), text(unit)), &status), 0);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(await_i8(kestrove_ffi_fn_method_synccore_retry_mount(core(), text(unit)), &status), 0);
  EXPECT_EQ(status.code, 0);
  await_void(kestrove_ffi_fn_method_synccore_unblock(core(), text(unit), 0), &status);
  EXPECT_EQ(status.code, 0);
  await_void(kestrove_ffi_fn_method_synccore_confirm_owner(core(), text(unit), text("")), &status);
  ASSERT_EQ(status.code, 1);
  // Only the code matters here, so the error is released without being decoded. It still has to be
  // given back.
  buffer::release(status.error_buf);
}

// A move whose token was cancelled before it began answers Cancelled and queues nothing.
TEST_F(CoreExports, AMoveWithACancelledTokenQueuesNothing) {
  CoreCallStatus s{};
  const std::uint64_t token = kestrove_ffi_fn_constructor_canceltoken_new(&s);
  // The cancel works on a clone, and the test keeps its own reference. Both name the same token,
  // which is why the clone given to the move is already cancelled.
  kestrove_ffi_fn_method_canceltoken_cancel(kestrove_ffi_fn_clone_canceltoken(token, &s), &s);
  CoreCallStatus status{};
  buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_move_across(
                                   core(), text(kestrove_test_core_file_id(fixture_)),
                                   text(kestrove_test_core_folder_id(fixture_)), buffer_of({0}),
                                   kestrove_ffi_fn_clone_canceltoken(token, &s)),
                               &status));
  ASSERT_EQ(status.code, 1);
  const auto error = values::decode<CoreError>(status.error_buf);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), CoreError::Kind::Cancelled);
  EXPECT_EQ(unsent(), 0u);
  kestrove_ffi_fn_free_canceltoken(token, &s);
}

// The sharing actions as futures: a role that does not decode ends the share at its first poll with its name;
// an id that is not the core's is NotFound; the unit's member list and this account's fingerprint cross encoded.
TEST_F(CoreExports, TheSharingActionsCrossAsFutures) {
  const std::string unit = kestrove_test_core_unit_id(fixture_);
  CoreCallStatus status{};
  // The role is a four-byte big-endian tag. The value 3 has no role, while the share in the table
  // below uses 2, which decodes and so lets the call get as far as the unknown id.
  await_void(kestrove_ffi_fn_method_synccore_share(core(), text(unit), text("b@example.org"), buffer_of({0, 0, 0, 3}),
                                                   text("F")),
             &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(take_text(status.error_buf), "Failed to convert arg 'role':\nInvalid Role enum value: 3");

  const std::vector<std::pair<const char*, std::function<void(CoreCallStatus*)>>> refused = {
      {"share", [&](CoreCallStatus* s) {
         await_void(kestrove_ffi_fn_method_synccore_share(core(), text("x"), text("b@example.org"),
                                                          buffer_of({0, 0, 0, 2}), text("F")), s);
       }},
      {"unshare", [&](CoreCallStatus* s) { await_void(kestrove_ffi_fn_method_synccore_unshare(core(), text("x"), text("u")), s); }},
      {"rotate", [&](CoreCallStatus* s) { await_void(kestrove_ffi_fn_method_synccore_rotate(core(), text("x")), s); }},
      {"members", [&](CoreCallStatus* s) { buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_members(core(), text("x")), s)); }},
  };
  for (const auto& [what, call] : refused) {
    SCOPED_TRACE(what);
    CoreCallStatus failed{};
    call(&failed);
    ASSERT_EQ(failed.code, 1);
    const auto error = values::decode<CoreError>(failed.error_buf);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), CoreError::Kind::NotFound);
  }

  // The status still carries the code 2 from the refused role, and its message buffer has been
  // released. Starting afresh keeps both out of the next checks.
  status = CoreCallStatus{};
  const std::string own = take_text(await_buffer(kestrove_ffi_fn_method_synccore_own_fingerprint(core()), &status));
  // The streamed message is evaluated only when the assertion fails, so the error buffer is not
  // touched after a success.
  ASSERT_EQ(status.code, 0) << take_text(status.error_buf);
  EXPECT_FALSE(own.empty());
  // The fixture's unit is not one the loopback server holds for it: the member list answers the core's refusal,
  // encoded as a CoreError (never an unexpected failure).
  status = CoreCallStatus{};
  buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_members(core(), text(unit)), &status));
  ASSERT_EQ(status.code, 1);
  // Which error it is does not matter to the test, only that the buffer decodes as one.
  const auto refusal = values::decode<CoreError>(status.error_buf);
  EXPECT_TRUE(refusal.has_value());
}

// The content fetch as a future: a version or a progress argument that does not decode ends it at its first poll
// with its name; a token cancelled first answers Cancelled and writes nothing; no progress object is one 0 byte.
TEST_F(CoreExports, TheContentFetchCrossesWithItsTokenAndOptionalProgress) {
  const std::string file = kestrove_test_core_file_id(fixture_);
  // The target lies in the fixture's temporary directory, so the check that nothing was written
  // looks at a path no other part of this test fills.
  const std::string dest = std::string(kestrove_test_core_temp_dir(fixture_)) + "/opgehaald.bin";
  CoreCallStatus s{};
  const std::uint64_t token = kestrove_ffi_fn_constructor_canceltoken_new(&s);
  struct Case {
    const char* what;
    Bytes version;
    Bytes progress;
    std::string message;
  };
  // The version's tag must be 0 or 1, so a lone 2 is refused. The progress value says "present"
  // and should then hold an eight-byte handle, but only two bytes remain, hence "2 < 8".
  const std::vector<Case> cases = {
      {"version tag 2", {2}, {0}, "Failed to convert arg 'version':\nunexpected tag byte for Option"},
      {"progress cut short", {0}, {1, 0, 0}, "Failed to convert arg 'progress':\nnot enough bytes remaining in buffer (2 < 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreCallStatus status{};
    buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_fetch_content(core(), text(file), buffer_of(c.version),
                                                                               text(dest), kestrove_ffi_fn_clone_canceltoken(token, &s),
                                                                               buffer_of(c.progress)),
                                 &status));
    ASSERT_EQ(status.code, 2);
    EXPECT_EQ(take_text(status.error_buf), c.message);
  }

  // The token stays cancelled from here on, so the cases that need a live one have to come before
  // this line.
  kestrove_ffi_fn_method_canceltoken_cancel(kestrove_ffi_fn_clone_canceltoken(token, &s), &s);
  CoreCallStatus cancelled{};
  buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_fetch_content(core(), text(file), buffer_of({0}), text(dest),
                                                                             kestrove_ffi_fn_clone_canceltoken(token, &s),
                                                                             buffer_of({0})),
                               &cancelled));
  ASSERT_EQ(cancelled.code, 1);
  const auto error = values::decode<CoreError>(cancelled.error_buf);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), CoreError::Kind::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(dest));

  CoreCallStatus unknown{};
  // The same cancelled token is passed with an unknown id, and the answer is NotFound and not
  // Cancelled. The id is therefore checked before the token.
  buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_fetch_content(core(), text("x"), buffer_of({0}), text(dest),
                                                                             kestrove_ffi_fn_clone_canceltoken(token, &s),
                                                                             buffer_of({0})),
                               &unknown));
  ASSERT_EQ(unknown.code, 1);
  EXPECT_EQ(values::decode<CoreError>(unknown.error_buf)->kind(), CoreError::Kind::NotFound);
  kestrove_ffi_fn_free_canceltoken(token, &s);
}

// The link, transfer and stop-sharing actions as futures: an id that is not the core's is NotFound, nothing else
// happens; an optional argument that does not decode ends the link's future at its first poll with its name; a
// password too short is the core's refusal, checked before any id is looked up.
TEST_F(CoreExports, TheLinkTransferAndStopSharingActionsCrossAsFutures) {
  const std::string unit = kestrove_test_core_unit_id(fixture_);
  // Where an entry passes the real unit, something else in it is unknown: the node "x" in the
  // second link_create and the user "u" in the transfer. The others pass an unknown id directly.
  const std::vector<std::pair<const char*, std::function<void(CoreCallStatus*)>>> refused = {
      {"link_create", [&](CoreCallStatus* s) {
         buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_link_create(core(), text("x"), buffer_of({0}),
                                                                                  buffer_of({0}), buffer_of({0})), s));
       }},
      {"link_create of a node", [&](CoreCallStatus* s) {
         // An optional node id: 1 for present, the length 1, then the letter x.
         buffer::release(await_buffer(
             kestrove_ffi_fn_method_synccore_link_create(core(), text(unit), buffer_of({1, 0, 0, 0, 1, 'x'}),
                                                         buffer_of({0}), buffer_of({0})), s));
       }},
      {"link_list", [&](CoreCallStatus* s) { buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_link_list(core(), text("x")), s)); }},
      {"link_revoke", [&](CoreCallStatus* s) { await_void(kestrove_ffi_fn_method_synccore_link_revoke(core(), text("x")), s); }},
      {"transfer", [&](CoreCallStatus* s) { await_void(kestrove_ffi_fn_method_synccore_transfer(core(), text(unit), text("u")), s); }},
      {"stop_sharing", [&](CoreCallStatus* s) { await_void(kestrove_ffi_fn_method_synccore_stop_sharing(core(), text("x")), s); }},
  };
  for (const auto& [what, call] : refused) {
    SCOPED_TRACE(what);
    CoreCallStatus failed{};
    call(&failed);
    ASSERT_EQ(failed.code, 1);
    const auto error = values::decode<CoreError>(failed.error_buf);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), CoreError::Kind::NotFound);
  }

  CoreCallStatus status{};
  buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_link_create(core(), text(unit), buffer_of({2}),
                                                                           buffer_of({0}), buffer_of({0})),
                               &status));
  ASSERT_EQ(status.code, 2);
  // Only the argument's name is looked for, so the wording around it may change without breaking
  // this test.
  EXPECT_NE(take_text(status.error_buf).find("'node_id'"), std::string::npos);

  status = CoreCallStatus{};
  // The password is present with length 3 and reads "abc". The unit is a real one, so the short
  // password is the only thing left to refuse.
  buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_link_create(
                                   core(), text(unit), buffer_of({0}), buffer_of({1, 0, 0, 0, 3, 'a', 'b', 'c'}),
                                   buffer_of({0})),
                               &status));
  ASSERT_EQ(status.code, 1);
  const auto short_password = values::decode<CoreError>(status.error_buf);
  ASSERT_TRUE(short_password.has_value());
  EXPECT_EQ(short_password->kind(), CoreError::Kind::PasswordTooShort);
}

}  // namespace
}  // namespace kestrove::ffi

namespace kestrove::ffi {
namespace {

// The repair, device, re-authentication and push calls as futures, on the fixture's device of the loopback server:
// ids that are not the core's are NotFound; the device list and a challenge cross encoded; a refused argument,
// an answer that is not JSON and a wrong code cross as the core's errors.
TEST_F(CoreExports, TheRepairDeviceReauthenticationAndPushCallsCrossAsFutures) {
  // Turns a status that should hold a code 1 failure into its error. It returns a value, so it can
  // only use EXPECT.
  const auto error_of = [](CoreCallStatus& status) {
    EXPECT_EQ(status.code, 1) << (status.code == 2 ? take_text(status.error_buf) : "");
    const auto error = values::decode<CoreError>(status.error_buf);
    EXPECT_TRUE(error.has_value());
    return error.value_or(CoreError::of(CoreError::Kind::Cancelled));
  };
  const std::vector<std::pair<const char*, std::function<CoreError()>>> refused = {
      {"repair_unit",
       [&] {
         CoreCallStatus s{};
         buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_repair_unit(core(), text("x")), &s));
         return error_of(s);
       }},
      {"revoke_device",
       [&] {
         CoreCallStatus s{};
         buffer::release(await_buffer(kestrove_ffi_fn_method_synccore_revoke_device(core(), text("X")), &s));
         return error_of(s);
       }},
      {"register_push",
       [&] {
         CoreCallStatus s{};
         await_void(kestrove_ffi_fn_method_synccore_register_push(core(), text("abc"), text("sandbox"), text("app"),
                                                                  text("mac")),
                    &s);
         return error_of(s);
       }},
      {"reauth_finish_webauthn",
       [&] {
         CoreCallStatus s{};
         await_void(kestrove_ffi_fn_method_synccore_reauth_finish_webauthn(core(), text("{")), &s);
         return error_of(s);
       }},
      {"reauth_finish_totp",
       [&] {
         CoreCallStatus s{};
         await_void(kestrove_ffi_fn_method_synccore_reauth_finish_totp(core(), text(" 123456\n")), &s);
         return error_of(s);
       }},
  };
  // Matched to the table above by position, so an entry added, removed or moved there needs the
  // same change here. The two internal errors differ only in their text.
  const CoreError expected[] = {CoreError::of(CoreError::Kind::NotFound), CoreError::of(CoreError::Kind::NotFound),
                                CoreError::internal("refused"), CoreError::internal("protocol"),
                                CoreError::of(CoreError::Kind::WrongCode)};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].first);
    EXPECT_EQ(refused[i].second(), expected[i]);
  }

  // One device, this one: a count of 1, its id text, its name, a date, no last-seen time, flagged as this device.
  CoreCallStatus status{};
  const Bytes listed = take(await_buffer(kestrove_ffi_fn_method_synccore_devices(core()), &status));
  ASSERT_EQ(status.code, 0) << take_text(status.error_buf);
  // Checked before the slices below: eight bytes for the count and the id's length, 36 for the id
  // and two at the end. A shorter answer would put those iterators outside the buffer.
  ASSERT_GT(listed.size(), 8u + 36u + 2u);
  // The count 1 followed by the length 36, each as four big-endian bytes.
  EXPECT_EQ(Bytes(listed.begin(), listed.begin() + 8), (Bytes{0, 0, 0, 1, 0, 0, 0, 36}));
  EXPECT_NE(std::string(listed.begin(), listed.end()).find("apparaat"), std::string::npos);
  // The 0 is the absent last-seen time and the 1 the flag for this device. They are the last two
  // bytes only because the list has a single device.
  EXPECT_EQ(Bytes(listed.end() - 2, listed.end()), (Bytes{0, 1}));

  // The account has TOTP only; the challenge is kept in the core, the wrong code spends it.
  status = CoreCallStatus{};
  const Bytes challenge = take(await_buffer(kestrove_ffi_fn_method_synccore_reauth_start(core()), &status));
  ASSERT_EQ(status.code, 0) << take_text(status.error_buf);
  EXPECT_EQ(challenge, encoded(records::ReauthChallenge{{records::Factor::Totp}, std::nullopt}));
  status = CoreCallStatus{};
  // Only the code is passed; no challenge goes back in. The TOTP entry in the table ran before
  // this test had started a challenge, and it is expected to give WrongCode as well.
  await_void(kestrove_ffi_fn_method_synccore_reauth_finish_totp(core(), text("000000")), &status);
  EXPECT_EQ(error_of(status), CoreError::of(CoreError::Kind::WrongCode));

  status = CoreCallStatus{};
  await_void(kestrove_ffi_fn_method_synccore_unregister_push(core()), &status);
  EXPECT_EQ(status.code, 0) << take_text(status.error_buf);

  // The repair report's layout: two counts, two flags.
  EXPECT_EQ(encoded(records::CoreRepairReport{1, 4294967295u, true, false}),
            (Bytes{0, 0, 0, 1, 255, 255, 255, 255, 1, 0}));
  // Two sequences one after the other: a count of 1 with the string "a" behind its own length,
  // then the bare count 0 of the empty one.
  EXPECT_EQ(encoded(records::CoreRevokeReport{{"a"}, {}}), (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kestrove::ffi
