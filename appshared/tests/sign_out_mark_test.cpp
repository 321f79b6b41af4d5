/*
 * Checks the mark that records an unfinished sign-out as an empty file in a directory.
 * finish_if_interrupted calls the clearing callback only when the mark is there, and removes the
 * mark only when the callback returns true, so a failed clearing can be tried again.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "kestrove/appshared/signout/sign_out_mark.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::signout {
namespace {

TEST(SignOutMark, FinishIfInterruptedHasThreeAnswers) {
  struct Case {
    const char* name;
    bool mark;
    bool clearing_works;
    Finish answer;
    bool called;
    bool mark_after;
  };
  const Case cases[] = {
      {"no mark", false, true, Finish::Nothing, false, false},
      {"mark, clearing fails", true, false, Finish::StillOpen, true, true},
      {"mark, clearing works", true, true, Finish::Finished, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir group("signout");
    if (c.mark) {
      ASSERT_TRUE(set(group.path()).has_value());
      ASSERT_TRUE(is_set(group.path()));
      // The mark has no content; its existence alone carries the meaning.
      EXPECT_EQ(std::filesystem::file_size(mark_path(group.path())), 0u);
    }
    bool called = false;
    const auto answer = finish_if_interrupted(group.path(), [&] {
      called = true;
      return c.clearing_works;
    });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(called, c.called);
    EXPECT_EQ(is_set(group.path()), c.mark_after);
  }
}

TEST(SignOutMark, ClearIgnoresAMissingMarkAndSetFailsInAMissingDirectory) {
  test::TempDir group("signout");
  clear(group.path());
  EXPECT_FALSE(is_set(group.path()));
  // set does not create the directory it is given; it reports an error.
  EXPECT_FALSE(set(group / "missing").has_value());
}

}  // namespace
}  // namespace kestrove::appshared::signout
