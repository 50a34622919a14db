# add_unit_tests(<target> <library>): one GoogleTest program from tests/*_test.cpp
# of the calling directory, linked to <library>, each test with a CTest TIMEOUT.
function(add_unit_tests target library)
  if(NOT HARNEX_BUILD_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${library} test_support GTest::gtest_main project_warnings)
  target_compile_definitions(${target} PRIVATE
    TEST_CHILD_PATH="$<TARGET_FILE:test_child>")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()
