# The provisioning playbook (ansible/) against a simulated fleet of gateways,
# and ansible-lint on it. Only in the native, unsanitized build: the fleet
# runs the packaged programs of this build, and the playbook does not depend
# on how they were compiled.
if(CMAKE_CROSSCOMPILING OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  return()
endif()

find_program(fleet_bash bash REQUIRED)
set(fleet_environment
    "FLEET_BUILD=${PROJECT_BINARY_DIR}"
    "FLEET_NETSERVER=$<TARGET_FILE:netserver-sim>"
    "FLEET_STAND_INS=${PROJECT_BINARY_DIR}/stage/lib"
    "FLEET_PACKAGE=${PROJECT_BINARY_DIR}/layout-packages/${PROJECT_NAME}-${PROJECT_VERSION}-${GW_PACKAGE_ARCHITECTURE}.tar.gz"
    "FLEET_SETTINGS_FILE=${GATEWAY_ROOT}${GW_SETTINGS_FILE}"
    "FLEET_DEFAULTS_FILE=${GATEWAY_ROOT}${GW_DEFAULTS_FILE}"
    "FLEET_FW_PRINTENV=${GATEWAY_ROOT}${GW_FW_PRINTENV}"
    "FLEET_FW_ENV_CONFIG=${GATEWAY_ROOT}${GW_FW_ENV_CONFIG}"
    "FLEET_SD_DIR=${GATEWAY_ROOT}${GW_SD_DIR}"
    "FLEET_INTERNAL_DB_BASE=${GATEWAY_ROOT}${GW_INTERNAL_DB_BASE}"
    "FLEET_NODE_NAME=${GW_NS_NODE_NAME}")

add_test(NAME fleet.provision COMMAND "${fleet_bash}" "${CMAKE_CURRENT_LIST_DIR}/fleet_test.sh" 8)
set_tests_properties(fleet.provision PROPERTIES FIXTURES_REQUIRED "stage;package" SKIP_RETURN_CODE 77
                                                TIMEOUT 900 ENVIRONMENT "${fleet_environment}")

add_test(NAME fleet.lint COMMAND "${fleet_bash}" "${CMAKE_CURRENT_LIST_DIR}/fleet/lint.sh"
                                 "${PROJECT_SOURCE_DIR}/ansible" "${PROJECT_BINARY_DIR}/fleet-lint")
set_tests_properties(fleet.lint PROPERTIES SKIP_RETURN_CODE 77)

find_program(fleet_python python3)
if(fleet_python)
  add_test(NAME fleet.gateway_output COMMAND "${fleet_python}" -B "${CMAKE_CURRENT_LIST_DIR}/fleet/gateway_output_test.py")
endif()
