# Power-cut test of station-id-sync's defaults update: a driver that repeats
# the update is killed with SIGKILL at random moments, and the defaults file is
# checked after every kill.
add_executable(powercut_driver "${CMAKE_CURRENT_LIST_DIR}/powercut_driver.cpp")
target_link_libraries(powercut_driver PRIVATE idsync_core handles)

add_executable(powercut_test "${CMAKE_CURRENT_LIST_DIR}/powercut_test.cpp")
target_link_libraries(powercut_test PRIVATE idsync_core test_support qlibcext qlibc GTest::gtest_main)
target_compile_definitions(powercut_test PRIVATE
                           POWERCUT_DRIVER="$<TARGET_FILE:powercut_driver>")
add_dependencies(powercut_test powercut_driver)
gtest_discover_tests(powercut_test)
