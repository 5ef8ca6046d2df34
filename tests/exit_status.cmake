# The exit statuses of the three programs in one table (installed
# nodelist-upload and station-id-sync, and netserver-sim).
add_executable(exit_status_test "${CMAKE_CURRENT_LIST_DIR}/exit_status_test.cpp")
target_link_libraries(exit_status_test PRIVATE test_support GTest::gtest_main)
add_dependencies(exit_status_test nodelist-upload station-id-sync netserver-sim)
gtest_discover_tests(exit_status_test PROPERTIES FIXTURES_REQUIRED stage)
