/*
 * Starts programs in process groups of their own, exchanges data with them and ends them.
 * ChildProcess suits long-running peers whose output goes to a log, while run_command runs one
 * program to its end over the pipes that spawn_piped sets up. Both ways build arguments and
 * environment before fork, and signal the negative pid so that the child's helpers are reached
 * too. The rest covers temporary folders, candidate ports and reading and writing whole files.
 */
#include "peers/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace tevra::peers {

namespace fs = std::filesystem;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TempDir TempDir::create(const std::string& prefix, const std::string& base) {
  const char* env = std::getenv("TMPDIR");
  // `base` wins, then a TMPDIR that is set and not empty, then /tmp.
  const std::string root = !base.empty() ? base : env && *env ? env : "/tmp";
  std::string pattern = root + "/tevra-" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X's inside the string itself, so `pattern` holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return TempDir(fs::path(pattern));
}

TempDir::~TempDir() {
  // A moved-from TempDir has an empty path and must not delete the folder its successor now owns.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Returns 0 when no socket could be opened or bound, so a caller can tell failure from a port.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

namespace {

// Drops inherited entries whose name appears in `extra`, then appends the new ones, so a name is
// not left with both its old and its new value. With TMPDIR in `extra`, an inherited "TMPDIR=/x"
// is skipped and only the given value is passed on.
std::vector<std::string> merged_env(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The pointers lead into the strings of `v`, which must stay alive and unchanged until exec. The
// closing null is the end mark that the exec calls require.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return fail("no program");
  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_env(options.env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  const std::string log = options.log ? options.log->string() : "/dev/null";
  const std::string cwd = options.cwd ? options.cwd->string() : "";
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  // Child and parent both call setpgid, so the group exists whichever runs first and a kill(-pid)
  // soon after start finds it. A program that can't be executed is no error of start(): the child
  // exits with 127, which running() then notices.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Opened before chdir, so a relative log path counts from the parent's folder, not from `cwd`.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(c_args[0], c_args.data(), c_env.data());
    ::execvpe(c_args[0], c_args.data(), c_env.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return ChildProcess(pid);
}

// Also reaps the child once it has ended. Clearing pid_ then keeps stop() from signalling a number
// the system may have given to another process; the exit status is dropped, so a later stop()
// returns -1.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  // Taking the pid out first makes a second call, such as the destructor's after an explicit
  // stop(), return -1 without signalling.
  const pid_t pid = std::exchange(pid_, -1);
  ::kill(-pid, SIGTERM);
  int status = -1;
  const auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);  // helpers the child left behind in its group
      // This is the raw wait status, not an exit code: on Linux exit(3) gives 768, and death by
      // SIGTERM gives 15.
      return status;
    }
    sleep_ms(10);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

Result<PipedChild> spawn_piped(const std::vector<std::string>& argv,
                               const std::vector<std::pair<std::string, std::string>>& extra_env, ChildStderr err) {
  if (argv.empty()) return fail("no program");
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on 0, 1 and 2 stay
  // open. Without it the child would hold the write end of its own stdin and never see its end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return fail("pipe failed");
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_env(extra_env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return fail("fork failed");
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    if (err == ChildStderr::to_stdout) ::dup2(out_pipe[1], 2);
    ::execvpe(c_args[0], c_args.data(), c_env.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The caller now owns both descriptors and must close them and reap the pid, since PipedChild
  // has no destructor.
  return PipedChild{.pid = pid, .in_fd = in_pipe[1], .out_fd = out_pipe[0]};
}

Result<CommandOutput> run_command(const std::vector<std::string>& argv, const std::string& input,
                                  std::chrono::milliseconds timeout,
                                  const std::vector<std::pair<std::string, std::string>>& extra_env) {
  if (argv.empty()) return fail("no program");
  auto child = spawn_piped(argv, extra_env, ChildStderr::to_stdout);
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->pid;
  int in_fd = child->in_fd;
  const int out_fd = child->out_fd;
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  // With nothing to send, closing stdin at once lets a program that reads to the end of its input
  // go on.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  CommandOutput result;
  const auto end = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  // One loop serves both directions, and stdin is non-blocking: writing all input first could
  // deadlock with a child that is stuck on a full output pipe.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const int n = ::poll(fds, in_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long>(left.count(), 200)));
    if (n < 0 && errno != EINTR) break;
    if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // After a write error other than EAGAIN the rest of the input is given up, but the loop goes
      // on collecting output.
      if (w < 0 && errno != EAGAIN) written = input.size();
      if (written >= input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t r = ::read(out_fd, buf, sizeof buf);
      // Zero means that the last holder of the output pipe's write end has closed it, which is the
      // normal way out of the loop.
      if (r <= 0) break;
      result.output.append(buf, static_cast<std::size_t>(r));
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_fd);
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) return fail(argv[0] + " timed out; output: " + result.output);
  // Follows the shell's convention for signals: a child killed by SIGSEGV (11) is reported as 139.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result.exit_code != 0)
    return fail(argv[0] + " exited with " + std::to_string(result.exit_code) + ": " + result.output);
  return result;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // The error code is not looked at, because a missing folder makes the open fail and the check on
  // `f` below reports it.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) return fail("cannot write " + path.string());
  return {};
}

// A file that can't be opened reads as an empty string, not as an error; callers that poll a log
// rely on this before the log exists.
std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tevra::peers
