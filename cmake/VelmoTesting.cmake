# velmo_add_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [RUN_SERIAL])
#
# RUN_SERIAL: the tests run alone (their bounds are times, or they share
# fixed names such as a namespace topology).
#
# One GoogleTest program; each of its tests becomes a CTest test. Labels used
# by CI:
#   concurrency  run again under TSan
#   parser       parsers of outside input (ASan+UBSan)
#   root         needs root, TUN devices or network namespaces (skips itself otherwise)
#   interop      talks to a peer implementation that we don't build
#   install      runs the scripts' package installs alone, no code of ours (release only)
#   hardening    hardening-check on the programs (only in trees with the default flags)
find_package(GTest REQUIRED)
include(GoogleTest)

# Build only what a label needs (the TSan stage builds velmo_concurrency_tests).
add_custom_target(velmo_concurrency_tests)

function(velmo_add_test name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(velmo_concurrency_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS)
  # gtest_discover_tests flattens a property list, so a test would keep only
  # its first label; set the properties again once the tests are discovered.
  set(serial "")
  if(T_RUN_SERIAL)
    set(serial " RUN_SERIAL TRUE")
  endif()
  set(properties ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${properties}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\" TIMEOUT ${T_TIMEOUT}${serial})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
endfunction()
