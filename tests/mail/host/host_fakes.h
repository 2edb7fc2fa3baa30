#pragma once
// Account tasks that record what the host does with them, for the host tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mail/host/mail_host.h"

namespace tevra::test {

class FakeAccountTask : public AccountTask {
 public:
  explicit FakeAccountTask(AccountTaskInputs inputs, bool stuck) : inputs(std::move(inputs)), stuck_(stuck) {}

  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled = true;
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    ++waits;
    // A stuck task never ends; a well-behaved one ends once cancelled.
    return cv_.wait_for(lock, limit, [&] { return cancelled && !stuck_; });
  }

  AccountTaskInputs inputs;
  bool cancelled = false;
  int waits = 0;

 private:
  bool stuck_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// A factory that keeps every task it made (safe to use from several threads).
struct TaskRecorder {
  std::vector<std::shared_ptr<FakeAccountTask>> tasks;
  bool stuck = false;
  std::mutex mutex;

  MailHostServices services(std::chrono::milliseconds join_limit = std::chrono::milliseconds(2000)) {
    return MailHostServices{.account_tasks =
                                [this](AccountTaskInputs in) {
                                  auto task = std::make_shared<FakeAccountTask>(std::move(in), stuck);
                                  std::lock_guard lock(mutex);
                                  tasks.push_back(task);
                                  return std::static_pointer_cast<AccountTask>(task);
                                },
                            .join_limit = join_limit};
  }
  std::vector<std::string> started_ids() const {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t->inputs.account_id);
    return out;
  }
};

}  // namespace tevra::test
