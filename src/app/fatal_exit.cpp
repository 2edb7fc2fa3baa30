/*
 * Turns fatal failures into one stderr line and an exit code: a context job runs on a joined
 * pthread that leaves any exception text in a struct on the caller's stack, while the program's
 * body runs on the calling thread inside its own handlers.
 */
#include "app/fatal_exit.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace tevra {

namespace {

struct ContextJob {
  const std::function<void()>* job;
  std::optional<std::string> error;  // set when the job failed
};

// An exception that leaves a thread's entry function ends the process, so both handlers turn it
// into text for the waiting caller.
void* run_job(void* data) {
  auto* context = static_cast<ContextJob*>(data);
  try {
    (*context->job)();
  } catch (const std::exception& e) {
    context->error = e.what();
  } catch (...) {
    context->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

std::optional<int> run_context_job(const std::function<void()>& job) {
  ContextJob context{&job, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  // pthread_create returns its error number and does not set errno, hence strerror(rc) below.
  const int rc = pthread_create(&thread, &attr, run_job, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return kFatalExitCode;
  }
  // Linux takes at most 15 characters for a thread name, and this one has exactly 15.
  pthread_setname_np(thread, "gen-app-context");
  // The thread works through pointers to `context` and `job`, so this frame must not end before it
  // does; the join also makes `error` readable here without a lock.
  pthread_join(thread, nullptr);
  if (context.error) {
    std::fprintf(stderr, "the generated application context failed fatally during creation: %s\n",
                 context.error->c_str());
    return kFatalExitCode;
  }
  return std::nullopt;
}

int run_guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tevra: fatal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tevra: fatal error\n");
  }
  return kFatalExitCode;
}

}  // namespace tevra
