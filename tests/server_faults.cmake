# Whole-program tests of the installed nodelist-upload against small servers
# of the tests' own, each in its own private mount and network namespace.
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)
add_executable(server_faults_test "${CMAKE_CURRENT_LIST_DIR}/server_faults_test.cpp")
target_link_libraries(server_faults_test PRIVATE test_support gateway_settings
                                                 nlohmann_json::nlohmann_json Threads::Threads
                                                 GTest::gtest_main)
add_dependencies(server_faults_test nodelist-upload)
gtest_discover_tests(server_faults_test PROPERTIES FIXTURES_REQUIRED stage)
