# Run by CTest before the tests (see pb_add_test): lists a test program's
# suites and adds one CTest test per suite, "<target>.<suite>", which runs
# the suite's cases in one process. The listing is kept beside the program
# and made again only when the program is newer. Every case still sets up
# its own system root; a failed case is named in the suite's output.
#
# In: PB_TEST_PROGRAM, PB_TEST_PREFIX, PB_TEST_DIR, PB_TEST_LABELS,
#     PB_TEST_TIMEOUT, PB_TEST_SUITES_FILE, PB_CMAKE (CTest has no CMAKE_COMMAND).

# A failing test in place of a program's suites, in the label's runs.
function(pb_failing_stand_in name)
  add_test("${PB_TEST_PREFIX}${name}" "${PB_CMAKE}" -E false)
  set_tests_properties("${PB_TEST_PREFIX}${name}" PROPERTIES LABELS "${PB_TEST_LABELS}")
endfunction()

if(NOT EXISTS "${PB_TEST_PROGRAM}")
  # Not built in this build (the ThreadSanitizer phase builds only the
  # concurrency tests): left out by that phase's label filter.
  pb_failing_stand_in(NOT_BUILT)
  return()
endif()
if(NOT EXISTS "${PB_TEST_SUITES_FILE}" OR "${PB_TEST_PROGRAM}" IS_NEWER_THAN "${PB_TEST_SUITES_FILE}")
  execute_process(
    COMMAND "${PB_TEST_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${PB_TEST_DIR}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result
    TIMEOUT 120)
  if(NOT result EQUAL 0)
    # A program that cannot list its tests is a failed test, not a silent gap;
    # nothing is kept, so the next run lists it again.
    message(WARNING "${PB_TEST_PROGRAM} --gtest_list_tests failed (${result}): ${errors}")
    pb_failing_stand_in(listing)
    return()
  endif()
  set(content "")
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # A suite's line starts at the margin: "Suite." or "Suite.  # TypeParam = ...".
    if(line MATCHES "^([^ #][^ ]*)\\.")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND content
        "add_test([=[${PB_TEST_PREFIX}${suite}]=] \"${PB_TEST_PROGRAM}\" [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([=[${PB_TEST_PREFIX}${suite}]=] PROPERTIES WORKING_DIRECTORY \"${PB_TEST_DIR}\""
        " LABELS \"${PB_TEST_LABELS}\" TIMEOUT ${PB_TEST_TIMEOUT})\n")
    endif()
  endforeach()
  file(WRITE "${PB_TEST_SUITES_FILE}" "${content}")
endif()
include("${PB_TEST_SUITES_FILE}")
