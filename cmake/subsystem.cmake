# One static library per runtime folder: every .cpp in the folder, headers
# reached as "folder/name.h" from runtime/.
function(abl_subsystem name)
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    # A folder whose subsystem has not landed yet still gives a library to link.
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/abl_${name}_empty.cpp)
    file(WRITE ${_empty} "")
    set(_sources ${_empty})
  endif()
  add_library(abl_${name} STATIC ${_sources})
  target_include_directories(abl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/runtime)
  target_link_libraries(abl_${name} PUBLIC Threads::Threads)
endfunction()

# One test binary per folder under tests/: every .cpp in it, registered in ctest
# under the label "unit". Extra libraries come after the name. The tests that
# start threads are named after CONCURRENCY as a gtest filter ("Suite.*:Other.*",
# "*" for the whole suite): the ThreadSanitizer build registers only those,
# under the label "concurrency", and builds no suite without them.
function(abl_test_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 _suite "" "CONCURRENCY" "")
  if(ABL_TSAN AND NOT _suite_CONCURRENCY)
    return()
  endif()
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    return()  # a suite whose tests have not landed yet
  endif()
  add_executable(abl_tests_${name} ${_sources})
  target_include_directories(abl_tests_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(abl_tests_${name} PRIVATE ${_suite_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test names carry the suite ("core.LogPrintf.x"): `ctest -R ^core\.` runs one suite.
  if(ABL_TSAN)
    gtest_discover_tests(abl_tests_${name}
      TEST_PREFIX "${name}."
      TEST_FILTER "${_suite_CONCURRENCY}"
      PROPERTIES LABELS concurrency
      DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(abl_tests_${name}
      TEST_PREFIX "${name}."
      PROPERTIES LABELS unit
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
