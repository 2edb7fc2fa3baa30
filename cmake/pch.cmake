# Precompiled headers: Boost.Asio and the standard library take about half the compile time of a
# typical source, GoogleTest as much again in a test. Only outside headers go in, so editing the
# project's own headers never rebuilds a precompiled one. nlohmann/json and fmt stay out: in a
# precompiled header they cost every source that does not use them more than they save the others.
# One header serves the core, one every test program, one the benchmarks.
option(TEVRA_PCH "precompile the heavy library headers" ON)

set(TEVRA_PCH_COMMON
  <algorithm> <array> <atomic> <charconv> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <expected> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant>
  <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/executor_work_guard.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>)

function(tevra_precompile target)
  if(TEVRA_PCH)
    target_precompile_headers(${target} PRIVATE ${TEVRA_PCH_COMMON} ${ARGN})
  endif()
endfunction()

function(tevra_precompile_reuse target from)
  if(TEVRA_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
