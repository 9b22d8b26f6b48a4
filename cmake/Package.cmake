# One static library per package: every .cpp beside the CMakeLists.txt belongs to it.
function(taskoro_package name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
endfunction()

# Where the set-up test of a CTest run records the database servers it started
# (tests/support/db).
set(TASKORO_TEST_DB_SERVERS_FILE ${CMAKE_BINARY_DIR}/test-db-servers.txt)

# A GoogleTest executable whose cases CTest runs one by one.
#   taskoro_test(name SOURCES a.cpp ... DEPS lib ... [LABELS unit|db|e2e|threads] [DB_SERVERS])
# threads: end-to-end tests of the transport and server, which the sanitizer run takes too (with
# the unit tests). DB_SERVERS: the cases use the MariaDB and PostgreSQL servers of the run.
function(taskoro_test name)
  cmake_parse_arguments(T "DB_SERVERS" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} taskoro_test_support GTest::gmock
                                        GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(properties LABELS ${T_LABELS})
  if(T_DB_SERVERS)
    list(APPEND properties FIXTURES_REQUIRED db_servers ENVIRONMENT
         TASKORO_TEST_DB_SERVERS=${TASKORO_TEST_DB_SERVERS_FILE})
  endif()
  gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
  set_property(GLOBAL APPEND PROPERTY taskoro_${T_LABELS}_tests ${name})
endfunction()

# One target per label that builds its test executables (unit_tests, threads_tests, ...), so
# that the test command can build and run the quick ones before the rest.
function(taskoro_label_targets)
  foreach(label unit db e2e threads)
    get_property(tests GLOBAL PROPERTY taskoro_${label}_tests)
    add_custom_target(${label}_tests)
    if(tests)
      add_dependencies(${label}_tests ${tests})
    endif()
  endforeach()
endfunction()
