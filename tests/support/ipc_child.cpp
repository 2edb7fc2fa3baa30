#include "support/ipc_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "peers/process.h"
#include "util/json_read.h"

namespace tevra::test {

namespace {
std::filesystem::path binary_path() {
  const char* build = std::getenv("TEVRA_BUILD_DIR");
  return std::filesystem::path(build != nullptr ? build : TEVRA_TEST_BINARY_DIR) / "tevra-ipc";
}
}  // namespace

Result<std::unique_ptr<IpcChild>> IpcChild::start(const std::vector<std::pair<std::string, std::string>>& env,
                                                  const std::optional<std::filesystem::path>& stderr_file) {
  // The child inherits standard error: pointed at the file for the moment of the fork.
  int saved_stderr = -1;
  if (stderr_file) {
    const int fd = ::open(stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot open " + stderr_file->string());
    saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  auto spawned = peers::spawn_piped({binary_path().string()}, env, peers::ChildStderr::inherit);
  if (saved_stderr >= 0) {
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
  }
  if (!spawned) return std::unexpected(spawned.error());
  std::unique_ptr<IpcChild> child(new IpcChild());
  child->pid_ = spawned->pid;
  child->in_fd_ = spawned->in_fd;
  child->out_fd_ = spawned->out_fd;
  ::signal(SIGPIPE, SIG_IGN);
  return child;
}

IpcChild::~IpcChild() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool IpcChild::pump(std::chrono::milliseconds wait) {
  if (ended_) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[65536];
  const ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
    const std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    if (parsed->contains("event") || parsed->contains("channel")) {
      events_.push_back(std::move(*parsed));
    } else {
      answers_.push_back(std::move(*parsed));
    }
  }
  return true;
}

Result<Json> IpcChild::call(const std::string& cmd, Json args, std::chrono::milliseconds limit) {
  const auto id = send(cmd, std::move(args));
  if (!id) return fail("exited");
  return answer_of_any({*id}, limit).second;
}

std::optional<long> IpcChild::send(const std::string& cmd, Json args) {
  const long id = next_id_++;
  Json request = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
  const std::string line = request.dump() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(in_fd_, line.data() + done, line.size() - done);
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return id;
}

std::pair<std::optional<long>, Result<Json>> IpcChild::answer_of_any(const std::vector<long>& ids,
                                                                     std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      const Json& got = (*it)["id"];
      if (!got.is_number_integer() || std::find(ids.begin(), ids.end(), got.get<long>()) == ids.end()) continue;
      const long id = got.get<long>();
      Json answer = std::move(*it);
      answers_.erase(it);
      if (answer.contains("ok")) return {id, answer["ok"]};
      return {id, fail(answer.value("err", std::string("no answer")))};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {std::nullopt, fail("timeout")};
    if (!pump(std::min(left, std::chrono::milliseconds(200)))) return {std::nullopt, fail("exited")};
  }
}

std::vector<Json> IpcChild::events() {
  while (pump(std::chrono::milliseconds(0)) && !ended_) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
  return events_;
}

bool IpcChild::wait_event(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t checked = 0;
  for (;;) {
    for (; checked < events_.size(); ++checked)
      if (match(events_[checked])) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!pump(std::chrono::milliseconds(200))) return false;
  }
}

void IpcChild::kill_now() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int IpcChild::finish(std::chrono::milliseconds limit) {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pump(std::chrono::milliseconds(50));
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
  }
  kill_now();
  return -1;
}

}  // namespace tevra::test
