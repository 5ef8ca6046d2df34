# Fault and abuse tests of the installed nodelist-upload, each in its own
# private mount and network namespace.
add_executable(faults_test "${CMAKE_CURRENT_LIST_DIR}/faults_test.cpp")
target_link_libraries(faults_test PRIVATE test_support gateway_settings handles
                                          nlohmann_json::nlohmann_json GTest::gtest_main)
add_dependencies(faults_test nodelist-upload)
gtest_discover_tests(faults_test PROPERTIES FIXTURES_REQUIRED stage)
