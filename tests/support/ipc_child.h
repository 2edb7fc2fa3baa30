#pragma once
// The real tevra-ipc program as a child process with pipes: requests go in one line each, answers
// and event lines are read back with bounded waits. The child runs in its own process group and is
// killed (SIGKILL) by the destructor if it is still running.
//
//   auto ipc = test::IpcChild::start({{"XDG_DATA_HOME", dir}});
//   auto r = (*ipc)->call("mail_counts", Json::object(), 60s);
//   (*ipc)->kill_now();                        // SIGKILL, as a crash would
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tevra::test {

class IpcChild {
 public:
  // Environment pairs are added to (or replace) the test's own. The program's standard error goes
  // to `stderr_file` when given (for tests of what it logs), else to the test's own.
  static Result<std::unique_ptr<IpcChild>> start(const std::vector<std::pair<std::string, std::string>>& env,
                                                 const std::optional<std::filesystem::path>& stderr_file = {});
  ~IpcChild();
  IpcChild(const IpcChild&) = delete;
  IpcChild& operator=(const IpcChild&) = delete;

  // Sends one request and waits for its answer: the "ok" value, or the "err" text ("timeout" when
  // none came within `limit`, "exited" when the program ended).
  Result<Json> call(const std::string& cmd, Json args, std::chrono::milliseconds limit);
  // Sends one request without waiting for its answer: its id, or none when the program is gone.
  std::optional<long> send(const std::string& cmd, Json args);
  // Waits for the first answer to any of the requests `ids` (sent by send()): its id and what call()
  // would have returned; the id none and the text "timeout" or "exited" when none came.
  std::pair<std::optional<long>, Result<Json>> answer_of_any(const std::vector<long>& ids,
                                                             std::chrono::milliseconds limit);
  // Every event or channel line ({"event":…} / {"channel":…,"payload":…}) read so far.
  std::vector<Json> events();
  // Waits until an event line satisfies `match`; false after `limit`.
  bool wait_event(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit);
  void kill_now();
  // Closes the input and waits (bounded) for the program to end; its exit status or -1.
  int finish(std::chrono::milliseconds limit);
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  IpcChild() = default;
  // Reads what is available (waiting at most `wait`) and files the lines; false at end of output.
  bool pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  long next_id_ = 1;
  std::string buffer_;
  std::vector<Json> answers_;
  std::vector<Json> events_;
  bool ended_ = false;
};

}  // namespace tevra::test
