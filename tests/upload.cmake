# Whole-program tests of the installed nodelist-upload, each in its own
# private mount and network namespace.
find_package(nlohmann_json REQUIRED)
add_executable(upload_program_test "${CMAKE_CURRENT_LIST_DIR}/upload_program_test.cpp")
target_link_libraries(upload_program_test PRIVATE test_support gateway_settings
                                                  nlohmann_json::nlohmann_json util
                                                  GTest::gtest_main)
add_dependencies(upload_program_test nodelist-upload)
gtest_discover_tests(upload_program_test PROPERTIES FIXTURES_REQUIRED stage)
