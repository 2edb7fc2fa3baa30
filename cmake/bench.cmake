# Benchmarks: each bench/*_bench.cpp is a Google Benchmark program (built, not run by tests).
find_package(benchmark QUIET)
if(benchmark_FOUND)
  file(GLOB TEVRA_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
  foreach(s IN LISTS TEVRA_BENCH_SOURCES)
    get_filename_component(name ${s} NAME_WE)
    add_executable(${name} ${s})
    target_link_libraries(${name} PRIVATE tevra_core benchmark::benchmark)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE TEVRA_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TEVRA_BENCH_BINARY_DIR="${CMAKE_BINARY_DIR}")
  endforeach()
endif()
