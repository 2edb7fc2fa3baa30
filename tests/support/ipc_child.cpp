#include "support/ipc_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "util/json_read.h"

extern char** environ;

namespace tevra::test {

namespace {
std::filesystem::path binary_path() {
  const char* build = std::getenv("TEVRA_BUILD_DIR");
  return std::filesystem::path(build != nullptr ? build : TEVRA_TEST_BINARY_DIR) / "tevra-ipc";
}
}  // namespace

Result<std::unique_ptr<IpcChild>> IpcChild::start(const std::vector<std::pair<std::string, std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = binary_path().string();
  char* argv[] = {bin.data(), nullptr};

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return fail("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  std::unique_ptr<IpcChild> child(new IpcChild());
  child->pid_ = pid;
  child->in_fd_ = in_pipe[1];
  child->out_fd_ = out_pipe[0];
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
  const long id = next_id_++;
  Json request = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
  const std::string line = request.dump() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(in_fd_, line.data() + done, line.size() - done);
    if (n <= 0) return fail("exited");
    done += static_cast<std::size_t>(n);
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if ((*it)["id"] != id) continue;
      Json answer = std::move(*it);
      answers_.erase(it);
      if (answer.contains("ok")) return answer["ok"];
      return fail(answer.value("err", std::string("no answer")));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timeout");
    if (!pump(std::min(left, std::chrono::milliseconds(200)))) return fail("exited");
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
