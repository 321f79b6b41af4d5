# How CTest orders and spreads the suite (cmake/test-schedule.cmake holds the figures).
#
# Most long tests wait (mounts, daemons, servers paused on purpose) and leave the cores idle, so scripts/test runs
# more tests at once than there are cores; the few that keep the cores busy take a lock so that they never run
# together. A fresh build folder has no timings of an earlier run, so without a cost CTest would start the longest
# tests in the order they were defined, and a one-minute test started last would end the run a minute late.
#
# The tests of gtest_discover_tests exist only once their program was built, so the figures are set by a script
# that every directory's CTestTestfile includes after its discovered tests (a name it does not know is passed
# over: a renamed test keeps running, only unordered).
function(kestrove_schedule_tests dir)
  set_property(DIRECTORY "${dir}" APPEND PROPERTY TEST_INCLUDE_FILES "${PROJECT_SOURCE_DIR}/cmake/test-schedule.cmake")
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    kestrove_schedule_tests("${subdir}")
  endforeach()
endfunction()
