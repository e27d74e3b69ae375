# gtest_discover_tests for every suite. Cross-built suites list their tests
# under the emulator (Wine) when CTest runs, not during the build: the build
# then never starts Wine, and a changed suite is listed afresh at each run.
# A cold Wine start on a busy machine takes seconds, beyond the default 5 s
# for listing; a suite's own DISCOVERY_TIMEOUT, coming later, still wins.
function(nimbra_discover_tests target)
  if(CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${ARGN} DISCOVERY_MODE PRE_TEST)
  else()
    gtest_discover_tests(${target} ${ARGN})
  endif()
endfunction()
