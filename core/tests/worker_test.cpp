/*
 * Checks a thread wrapper that names its thread and joins it. The tests lean on the joining: what
 * a body wrote is read after a join, a destructor or a replacement has waited for it, so the plain
 * variables in the first test need no lock.
 */
#include "kestrove/core/worker.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

namespace kestrove::core {
namespace {

std::string this_thread_name() {
  // Linux thread names hold 15 bytes and a NUL, and the call fails with a buffer shorter than 16.
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

TEST(Worker, RunsItsBodyOnAThreadOfThatNameCutTo15Bytes) {
  struct Case {
    std::string given;
    std::string seen;
  };
  for (const Case& c :
       std::vector<Case>{{"event-watch", "event-watch"}, {"a-name-much-longer-than-fifteen", "a-name-much-lon"}}) {
    std::string seen;
    std::thread::id ran_on;
    {
      Worker worker(c.given, [&] {
        seen = this_thread_name();
        ran_on = std::this_thread::get_id();
      });
    }  // joined here: what the body wrote is there to read
    EXPECT_EQ(seen, c.seen);
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
}

TEST(Worker, IsJoinedByJoinAndByItsDestructorAndByBeingReplaced) {
  std::atomic<int> done{0};
  Worker first("first", [&] { done.fetch_add(1); });
  EXPECT_TRUE(first.joinable());
  first.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_FALSE(first.joinable());
  first.join();  // a second join does nothing

  Worker replaced("replaced", [&] { done.fetch_add(1); });
  replaced = Worker("replacing", [&] { done.fetch_add(1); });  // the first body is joined before the move
  // The replaced body has counted for certain, the replacing one may not have run yet: 2 or 3.
  EXPECT_GE(done.load(), 2);
  replaced.join();
  EXPECT_EQ(done.load(), 3);

  std::vector<Worker> many;
  for (int i = 0; i < 4; ++i) many.emplace_back("many", [&] { done.fetch_add(1); });
  many.clear();
  EXPECT_EQ(done.load(), 7);
}

TEST(WorkerDeathTest, AnExceptionLeavingTheBodyStopsTheProgramWithTheThreadsName) {
  // Runs in a child process, where the destructor's join keeps the statement from ending before
  // the body throws.
  EXPECT_DEATH({ Worker worker("doomed", [] { throw std::runtime_error("kapot"); }); },
               "worker thread `doomed` let an exception out: kapot");
}

}  // namespace
}  // namespace kestrove::core
