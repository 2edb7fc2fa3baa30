#pragma once
// Errors are values: `Result<T>` holds the answer or an error text.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace tevra {

template <class T, class E = std::string>
using Result = std::expected<T, E>;
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

namespace detail {
template <class T, class E>
decltype(auto) take_value(std::expected<T, E>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*r);
  }
}
}  // namespace detail

}  // namespace tevra

// Propagates the error of a Result-returning expression, else yields its value.
// The error converts to the caller's error type (a module error with a string
// conversion can be returned from a command body).
#define TRY(...)                                                      \
  ({                                                                  \
    auto _tevra_try = (__VA_ARGS__);                                  \
    if (!_tevra_try) return std::unexpected(std::move(_tevra_try).error()); \
    ::tevra::detail::take_value(std::move(_tevra_try));               \
  })

// The same inside a coroutine.
#define CO_TRY(...)                                                   \
  ({                                                                  \
    auto _tevra_try = (__VA_ARGS__);                                  \
    if (!_tevra_try) co_return std::unexpected(std::move(_tevra_try).error()); \
    ::tevra::detail::take_value(std::move(_tevra_try));               \
  })
