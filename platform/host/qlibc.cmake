# Host stand-ins of the gateway's configuration-table libraries: the table and
# its operations in libqlibc.so.2, the file parser in libqlibcext.so.2, which
# needs the first (as on the gateway). Included by platform/CMakeLists.txt.
gw_add_stand_in(qlibc SOURCES "${CMAKE_CURRENT_LIST_DIR}/qlibc_table.cpp")
target_link_libraries(qlibc PUBLIC platform_headers PRIVATE handles)
target_include_directories(qlibc PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
set_target_properties(qlibc PROPERTIES VERSION 2.0.0 SOVERSION 2)

gw_add_stand_in(qlibcext SOURCES "${CMAKE_CURRENT_LIST_DIR}/qlibc_parser.cpp")
target_link_libraries(qlibcext PUBLIC qlibc PRIVATE handles)
set_target_properties(qlibcext PROPERTIES VERSION 2.0.0 SOVERSION 2)

if(BUILD_TESTING)
  add_executable(qlibc_test "${CMAKE_CURRENT_LIST_DIR}/qlibc_test.cpp")
  target_link_libraries(qlibc_test PRIVATE qlibcext qlibc test_support GTest::gtest_main)
  gtest_discover_tests(qlibc_test)
endif()
