# Checks of the installed tree (the stage), of the install components and of
# the packages, for the native and the cross build alike: readelf reads the
# target's ELF files, and the programs of a copied or unpacked tree run
# through the emulator in a cross build.
if(CMAKE_READELF)
  set(layout_readelf "${CMAKE_READELF}")
else()
  find_program(layout_readelf NAMES readelf REQUIRED)
endif()
find_program(layout_bash bash REQUIRED)
set(layout_script "${CMAKE_CURRENT_LIST_DIR}/layout_test.sh")
set(layout_stage "${PROJECT_BINARY_DIR}/stage")
set(layout_packages "${PROJECT_BINARY_DIR}/layout-packages")
# The sanitizer build's programs may also need the sanitizers' runtimes.
set(layout_sanitized 0)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(layout_sanitized 1)
endif()
set(layout_environment
    "LAYOUT_SANITIZED=${layout_sanitized}"
    # The gateway (cross) build needs no C++ runtime, whatever the option says.
    "LAYOUT_STATIC_RUNTIME=$<OR:$<BOOL:${GW_STATIC_CXX_RUNTIME}>,$<BOOL:${CMAKE_CROSSCOMPILING}>>"
    "LAYOUT_INSTALL_STAND_INS=$<BOOL:${GW_INSTALL_STAND_INS}>"
    "LAYOUT_DEBUG_INFO=$<BOOL:${GW_DEBUG_INFO}>"
    "LAYOUT_CMAKE=${CMAKE_COMMAND}"
    "LAYOUT_CPACK=${CMAKE_CPACK_COMMAND}"
    "LAYOUT_BUILD=${PROJECT_BINARY_DIR}"
    "LAYOUT_SOURCE=${PROJECT_SOURCE_DIR}"
    "LAYOUT_PREFIX=${GW_PACKAGE_PREFIX}"
    "LAYOUT_PACKAGES=${layout_packages}"
    "LAYOUT_PACKAGE_NAME=${PROJECT_NAME}-${PROJECT_VERSION}-${GW_PACKAGE_ARCHITECTURE}"
    "LAYOUT_ARCH=${GW_PACKAGE_ARCHITECTURE}"
    "LAYOUT_ETH_INTERFACE=${GW_ETH_INTERFACE}")

# The stage holds the stand-ins too, also where a plain install leaves them
# out (the gateway build): the whole-program tests run on them.
add_test(NAME install_stage.stand-ins
         COMMAND "${CMAKE_COMMAND}" --install "${PROJECT_BINARY_DIR}" --prefix "${layout_stage}"
                 --component stand-ins)
set_tests_properties(install_stage.stand-ins PROPERTIES FIXTURES_SETUP stage DEPENDS install_stage)

# The packages, made once into layout-packages/ for the checks that unpack them.
add_test(NAME layout.package
         COMMAND "${layout_bash}" "${layout_script}" package "${layout_stage}" "${layout_readelf}")
set_tests_properties(layout.package PROPERTIES FIXTURES_SETUP package ENVIRONMENT "${layout_environment}")

foreach(check IN ITEMS dynamic symbols glibc components moved moved-station-id-sync unit package.lintian
                       package.moved package.moved-station-id-sync)
  set(fixtures stage)
  set(arguments ${check})
  if(check MATCHES "^package\\.(.*)")
    list(APPEND fixtures package)
    set(arguments ${CMAKE_MATCH_1} --from-package)
  endif()
  add_test(NAME layout.${check}
           COMMAND "${layout_bash}" "${layout_script}" ${arguments} "${layout_stage}" "${layout_readelf}"
                   ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(layout.${check} PROPERTIES FIXTURES_REQUIRED "${fixtures}" SKIP_RETURN_CODE 77
                                                  ENVIRONMENT "${layout_environment}")
endforeach()
