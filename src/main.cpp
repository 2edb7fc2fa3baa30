// The desktop program: builds the compiled-in application context on a thread of its own
// (8 MiB stack), then opens the window and runs the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "context/app_context.h"
#include "platform/linux/gui/run.h"

namespace {

struct ContextJob {
  std::optional<tevra::context::AppContext> context;
  std::string error;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = tevra::context::build_app_context(tevra::context::builtin_assets());
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, build_context, &job); rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_setname_np(thread, "gen-app-context");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed fatally during creation: %s\n", job.error.c_str());
    return 101;
  }
  try {
    return tevra::gui::run(*job.context, argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tevra: fatal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tevra: fatal error\n");
  }
  return 101;
}
