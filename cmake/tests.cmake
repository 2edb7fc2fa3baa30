# Tests are found by name: *_test.cpp (label unit), *_itest.cpp (label integration).
# The files of one folder under tests/ become one program, so each module's tests
# build and run on their own. Scripts *_itest.py and *_e2e.py run with python3.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB_RECURSE TEVRA_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tests/support/*.cpp ${CMAKE_SOURCE_DIR}/tests/peers/*.cpp)
add_library(tevra_test_support STATIC ${TEVRA_TEST_SUPPORT_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(tevra_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tevra_test_support PUBLIC tevra_core GTest::gtest GTest::gmock)
target_compile_definitions(tevra_test_support PUBLIC
  TEVRA_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TEVRA_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
# Test code itself is mostly set-up and checks: -O1 compiles it about a quarter faster than -O2; the
# core it exercises keeps the build's own optimisation.
target_compile_options(tevra_test_support PUBLIC -O1)
# Every test program compiles with the support library's flags, so all share its precompiled header.
tevra_precompile(tevra_test_support <gtest/gtest.h> <gmock/gmock.h>)

function(tevra_add_test_group pattern label prefix timeout)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${pattern})
  list(FILTER files EXCLUDE REGEX "/tests/(fuzz|support|peers)/")
  set(dirs "")
  foreach(f IN LISTS files)
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND dirs ${d})
    list(APPEND files_${prefix}_${d} ${f})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d IN LISTS dirs)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${d})
    string(REPLACE "/" "_" name "${rel}")
    set(target ${prefix}_${name})
    add_executable(${target} ${files_${prefix}_${d}})
    target_link_libraries(${target} PRIVATE tevra_test_support GTest::gtest_main)
    tevra_program(${target})
    tevra_precompile_reuse(${target} tevra_test_support)
    # The program's own tests watch the whole program for minutes of fixed windows (a folder's
    # delays, the pace of its retries): their limit leaves room for a busy machine.
    set(limit ${timeout})
    if(label STREQUAL "integration" AND rel STREQUAL "app")
      set(limit 1500)
    endif()
    # One variable: the discovery script would split a list of them into separate properties.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label} TIMEOUT ${limit} ENVIRONMENT "TEVRA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()

tevra_add_test_group("*_test.cpp" unit unit 120)
tevra_add_test_group("*_itest.cpp" integration itest 300)

# Debian's own interpreter: the test peers (aiosmtpd, radicale) are its packages.
find_program(TEVRA_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
foreach(kind itest e2e)
  file(GLOB_RECURSE scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_${kind}.py)
  foreach(s IN LISTS scripts)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${s})
    string(REGEX REPLACE "\\.py$" "" name "${rel}")
    string(REPLACE "/" "." name "${name}")
    add_test(NAME ${name} COMMAND ${TEVRA_PYTHON} ${s})
    if(kind STREQUAL "itest")
      set(label integration)
    else()
      set(label e2e)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 600
      ENVIRONMENT "TEVRA_BUILD_DIR=${CMAKE_BINARY_DIR};TEVRA_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests")
    # A real window renders and runs the page: it takes a core of its own beside the program's.
    if(kind STREQUAL "e2e")
      set_tests_properties(${name} PROPERTIES PROCESSORS 2)
    endif()
  endforeach()
endforeach()

# The web app's component tests (Vitest, happy-dom); scripts/build-ui installed their packages.
find_program(TEVRA_NPM npm)
if(TEVRA_NPM AND EXISTS ${CMAKE_SOURCE_DIR}/ui/node_modules/.bin/vitest)
  add_test(NAME ui.vitest COMMAND ${TEVRA_NPM} --prefix ${CMAKE_SOURCE_DIR}/ui run --silent test)
  set_tests_properties(ui.vitest PROPERTIES LABELS unit TIMEOUT 300 PROCESSORS 2)
endif()

# Includes run from the program's assembly down to the subsystems, never back up, and no two folders
# include each other.
add_test(NAME layout.include_direction COMMAND ${TEVRA_PYTHON} ${CMAKE_SOURCE_DIR}/tests/tools/include_direction_check.py)
set_tests_properties(layout.include_direction PROPERTIES LABELS unit TIMEOUT 120)
# The session's connection header refuses to compile outside the session layer, however it is reached.
add_test(NAME layout.session_wire_guard COMMAND ${TEVRA_PYTHON} ${CMAKE_SOURCE_DIR}/tests/tools/session_wire_guard_check.py)
set_tests_properties(layout.session_wire_guard PROPERTIES LABELS unit TIMEOUT 600
  ENVIRONMENT "TEVRA_BUILD_DIR=${CMAKE_BINARY_DIR}")
