# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged programs component,
# before each package is made from it:
# - each program's debug information goes into <program>.debug
#   (objcopy --only-keep-debug), the program is stripped and given a
#   debuglink to that file; the .debug files make the separate archive
#   <package>-debug.tar.gz, laid out as usr/lib/debug/<prefix>/bin/ (where
#   gdb looks for them once it is unpacked at / or named with
#   "set debug-file-directory <folder>/usr/lib/debug");
# - each stripped program's size is printed;
# - the .deb also gets what a Debian package carries beside its files: the
#   copyright, a changelog, and lintian's overrides with their reasons.
cmake_minimum_required(VERSION 3.25)

set(prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB stage_roots LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(stage "")
foreach(root IN LISTS stage_roots)
  if(IS_DIRECTORY "${root}${prefix}/bin")
    set(stage "${root}")
  endif()
endforeach()
if(NOT stage)
  message(FATAL_ERROR "package_debug: no ${prefix}/bin below ${CPACK_TEMPORARY_DIRECTORY}")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "package_debug: '${command}' failed: ${status}")
  endif()
endfunction()

set(debug_root "${CPACK_TOPLEVEL_DIRECTORY}/debug")
set(debug_dir "${debug_root}/usr/lib/debug${prefix}/bin")
file(REMOVE_RECURSE "${debug_root}")
file(MAKE_DIRECTORY "${debug_dir}")
foreach(program IN LISTS CPACK_GW_PROGRAMS)
  set(file "${stage}${prefix}/bin/${program}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "package_debug: ${program} is not in the package")
  endif()
  run("${CPACK_GW_OBJCOPY}" --only-keep-debug "${file}" "${debug_dir}/${program}.debug")
  # What dh_strip does to a program: the symbol table and the debug sections
  # go (the dynamic symbols stay), and the build's notes and comments too.
  run("${CPACK_GW_STRIP}" --remove-section=.comment --remove-section=.note "${file}")
  run("${CPACK_GW_OBJCOPY}" "--add-gnu-debuglink=${debug_dir}/${program}.debug" "${file}")
  file(SIZE "${file}" size)
  math(EXPR kib "(${size} + 1023) / 1024")
  message(STATUS "stripped ${program}: ${size} bytes (${kib} KiB)")
endforeach()

set(debug_archive "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}-debug.tar.gz")
run("${CMAKE_COMMAND}" -E chdir "${debug_root}" "${CMAKE_COMMAND}" -E tar czf "${debug_archive}" usr)
message(STATUS "debug information: ${debug_archive}")

if(CPACK_GENERATOR STREQUAL "DEB")
  set(doc "${stage}/usr/share/doc/${CPACK_DEBIAN_PACKAGE_NAME}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY_FILE "${CPACK_GW_DEBIAN_DIR}/copyright" "${doc}/copyright")
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE "${doc}/changelog"
       "${CPACK_DEBIAN_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
       "  * Package of the programs component, made by CPack from the build tree.\n\n"
       " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
  run(gzip -9nf "${doc}/changelog")
  set(overrides "${stage}/usr/share/lintian/overrides")
  file(MAKE_DIRECTORY "${overrides}")
  file(COPY_FILE "${CPACK_GW_DEBIAN_DIR}/lintian-overrides" "${overrides}/${CPACK_DEBIAN_PACKAGE_NAME}")
  file(CHMOD_RECURSE "${stage}/usr" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
