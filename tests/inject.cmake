# Fault injection into the installed programs: every system call of a good
# run is failed in turn under strace, and what each run left behind is
# checked (scripts/inject runs it). The checks themselves have unit tests.
find_package(nlohmann_json REQUIRED)

add_library(inject_core STATIC
  "${CMAKE_CURRENT_LIST_DIR}/inject/strace_record.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/inject/fault_table.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/inject/invariants.cpp")
target_include_directories(inject_core PUBLIC "${CMAKE_CURRENT_LIST_DIR}/inject")

add_executable(fault_inject
  "${CMAKE_CURRENT_LIST_DIR}/inject/main.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/inject/run_pool.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/inject/scenarios.cpp")
target_link_libraries(fault_inject PRIVATE inject_core test_support gateway_settings
                                           nlohmann_json::nlohmann_json)
add_dependencies(fault_inject station-id-sync nodelist-upload)

add_executable(inject_test "${CMAKE_CURRENT_LIST_DIR}/inject/inject_test.cpp")
target_link_libraries(inject_test PRIVATE inject_core GTest::gtest_main)
gtest_discover_tests(inject_test)
