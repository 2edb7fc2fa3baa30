#pragma once
// A call handed to another thread (the window's main loop) and waited for
// within a bound. The function may hold references into the caller's frame,
// so once the caller has given up, a call that has not started never runs;
// one that has started is waited for to its end.
#include <chrono>
#include <functional>

#include "util/result.h"

namespace tevra {

// `post` hands its argument to the other thread, to be run there later (or
// dropped unrun). Fails with "the window's thread did not answer in time" when
// `fn` has not started within `limit`.
Status call_and_wait(const std::function<void(std::function<void()>)>& post, std::function<void()> fn,
                     std::chrono::milliseconds limit);

}  // namespace tevra
