# Whole-program tests of the installed station-id-sync, each in its own
# private mount and network namespace.
add_executable(idsync_program_test "${CMAKE_CURRENT_LIST_DIR}/idsync_program_test.cpp")
target_link_libraries(idsync_program_test PRIVATE test_support gateway_settings GTest::gtest_main)
add_dependencies(idsync_program_test station-id-sync)
gtest_discover_tests(idsync_program_test PROPERTIES FIXTURES_REQUIRED stage)
