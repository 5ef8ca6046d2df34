# Checks of the installed tree (the stage), for the native and the cross
# build alike: readelf reads the target's ELF files, and the programs of the
# copied tree run through the emulator in a cross build.
if(CMAKE_READELF)
  set(layout_readelf "${CMAKE_READELF}")
else()
  find_program(layout_readelf NAMES readelf REQUIRED)
endif()
find_program(layout_bash bash REQUIRED)
set(layout_script "${CMAKE_CURRENT_LIST_DIR}/layout_test.sh")
set(layout_stage "${PROJECT_BINARY_DIR}/stage")
# The sanitizer build's programs may also need the sanitizers' runtimes.
set(layout_sanitized 0)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(layout_sanitized 1)
endif()

foreach(check IN ITEMS dynamic moved moved-station-id-sync)
  add_test(NAME layout.${check}
           COMMAND "${layout_bash}" "${layout_script}" ${check} "${layout_stage}" "${layout_readelf}"
                   ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(layout.${check} PROPERTIES FIXTURES_REQUIRED stage SKIP_RETURN_CODE 77
                                                  ENVIRONMENT "LAYOUT_SANITIZED=${layout_sanitized}")
endforeach()
