# Benchmarks: each bench/*_bench.cpp is a Google Benchmark program (built, not run by tests).
find_package(benchmark QUIET)
if(benchmark_FOUND)
  file(GLOB TEVRA_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
  set(first "")
  foreach(s IN LISTS TEVRA_BENCH_SOURCES)
    get_filename_component(name ${s} NAME_WE)
    add_executable(${name} ${s})
    # The peers they start report a failing test's logs through GoogleTest, which stays idle here.
    target_link_libraries(${name} PRIVATE tevra_core benchmark::benchmark GTest::gtest)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    # The peers built into a benchmark (the IMAP proxy, the SMTP peer) find their scripts by the test name.
    target_compile_definitions(${name} PRIVATE TEVRA_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TEVRA_BENCH_BINARY_DIR="${CMAKE_BINARY_DIR}" TEVRA_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    # The benchmarks share their flags, so the first one's precompiled header serves them all.
    if(first)
      tevra_precompile_reuse(${name} ${first})
    else()
      tevra_precompile(${name} <benchmark/benchmark.h>)
      set(first ${name})
    endif()
  endforeach()
endif()
