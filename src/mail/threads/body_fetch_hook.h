#pragma once
// The seam through which opening a thread starts the background fetch of its
// missing bodies. The mail reading side manages one of these as an application
// state; without it a thread opens with what is stored and nothing is fetched.
#include <functional>
#include <string>

namespace tevra {

struct ThreadBodyFetchHook {
  // Must return at once; runs the fetch elsewhere and ignores a thread already being fetched.
  std::function<void(const std::string& account_id, const std::string& thread_id)> start;
};

}  // namespace tevra
