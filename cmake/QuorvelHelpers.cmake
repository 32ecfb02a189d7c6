# quorvel_library(<target> SOURCES ... DEPS ...)
# A component library: headers under include/, sources under src/.
function(quorvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PRIVATE -Wall -Wextra)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quorvel_test(<target> [BACKENDS] SOURCES ... DEPS ...)
# A GoogleTest executable; its cases are discovered when ctest runs.
# BACKENDS: its cases also run on the server backends (quorvel/tests/backends.hpp),
# so they get the PostgreSQL server of the ctest fixture and the vesk stand-in.
function(quorvel_test name)
  if(NOT QUORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "BACKENDS" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  # ctest's default limit is 1500 s: a test of a wait that must end gives its own.
  set(timeout "")
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  if(ARG_BACKENDS)
    target_link_libraries(${name} PRIVATE veskdb_test_server quorvel_storage_postgres)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/quorvel/tests
      ${PROJECT_SOURCE_DIR}/quorvel-storage-postgres/tests ${PROJECT_SOURCE_DIR}/quorvel-storage-postgres/src)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES FIXTURES_REQUIRED postgres_server ${timeout}
                 ENVIRONMENT "QUORVEL_PG_TEST_SERVER=${CMAKE_BINARY_DIR}/pg_test_server/server.json")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES ${timeout} ENVIRONMENT "QUORVEL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  endif()
endfunction()
