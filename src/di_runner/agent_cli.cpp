/*
 * Finds the agent program on disk and runs it once to learn its version. find_claude_cli first
 * asks explicit_claude_path; only when no path was given does it build a folder list and try each
 * folder in turn. Both routes end in validate_claude_path, so a path handed out was absolute,
 * resolved and a regular file when checked. detect_agent_cli spawns the path it is given, drains
 * both output pipes, then reaps the child, with one deadline over both steps. Nothing is kept
 * between calls.
 */
#include "di_runner/agent_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "util/text.h"

extern char** environ;

namespace tevra {

namespace {

constexpr std::size_t kMaxVersionOutput = 64 * 1024;

// The environment of the agent: ours without the OAuth client secrets.
std::vector<std::string> agent_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Without an '=' find answers npos, and the whole entry counts as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.starts_with("TEVRA_") && name.ends_with("_CLIENT_SECRET")) continue;
    out.emplace_back(entry);
  }
  return out;
}

// Keeps the first 100 characters; invalid UTF-8 becomes U+FFFD.
std::string version_text(const std::string& raw) {
  // The replacement comes first because trimming and the stepping below need well-formed text;
  // trimmed is a view into lossy.
  const std::string lossy = utf8_lossy(raw);
  const std::string_view trimmed = trim_unicode_whitespace(lossy);
  const auto* t = reinterpret_cast<const uint8_t*>(trimmed.data());
  const auto tn = static_cast<int32_t>(trimmed.size());
  int32_t j = 0;
  // U8_FWD_1 moves j over one whole code point, so the cut can't split a sequence: 150 two-byte
  // characters stop at count 100 with j = 200.
  for (int count = 0; j < tn && count < 100; ++count) U8_FWD_1(t, j, tn);
  return std::string(trimmed.substr(0, static_cast<std::size_t>(j)));
}

}  // namespace

Result<std::filesystem::path> validate_claude_path(std::string_view text) {
  // The system reads a path up to its first NUL: another file than the one named would be checked and run.
  if (text.find('\0') != std::string_view::npos) return fail(kAgentPathInvalid);
  const std::filesystem::path path{std::string(text)};
  const std::string name = path.filename().string();
  // The name is checked before links are resolved: a link called claude passes even when its
  // target has another name, and the answer then carries the target's name.
  if (!is_valid_utf8(name) || name != kAgentProgramName || !path.is_absolute()) return fail(kAgentPathInvalid);
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(kAgentPathInvalid);
  if (!std::filesystem::is_regular_file(canonical, ec) || ec) return fail(kAgentPathInvalid);
  return canonical;
}

// The outer optional tells whether a path was given at all, the inner Result whether it is usable.
// Callers must keep the two apart, since only "not given" may lead to a search.
std::optional<Result<std::filesystem::path>> explicit_claude_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (!is_valid_utf8(*text)) return Result<std::filesystem::path>(fail(kAgentPathInvalid));
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return validate_claude_path(trimmed);
}

Result<std::filesystem::path> find_claude_cli(const std::optional<std::string>& claude_path) {
  if (auto explicit_path = explicit_claude_path(claude_path)) return std::move(*explicit_path);
  std::vector<std::filesystem::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      const auto colon = rest.find(':');
      // The last piece has no colon, and substr up to npos takes what is left: "/a:/b" gives "/a",
      // then "/b". An empty piece gives the relative candidate "claude", which
      // validate_claude_path refuses, so the current folder is not searched that way.
      folders.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  if (const char* home = std::getenv("HOME"); home && is_valid_utf8(home) && std::filesystem::path(home).is_absolute()) {
    folders.push_back(std::filesystem::path(home) / ".local/bin");
    folders.push_back(std::filesystem::path(home) / ".npm-global/bin");
    folders.push_back(std::filesystem::path(home) / ".bun/bin");
  }
  // The order of the list is the priority. A candidate's own error is dropped, because a folder
  // without the program is the normal case.
  for (const auto& folder : folders) {
    auto found = validate_claude_path((folder / std::string(kAgentProgramName)).string());
    if (found) return found;
  }
  return fail(kAgentNotInstalled);
}

Result<std::string> detect_agent_cli(const std::filesystem::path& agent, std::chrono::milliseconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // a write end would hold back the end of output. The copies that dup2 makes as 1 and 2 don't
  // carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(kAgentNotInstalled);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(kAgentNotInstalled);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill(-pid) below
  // reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);

  const std::string program = agent.string();
  std::vector<std::string> env = agent_environment();
  std::vector<char*> envp;
  // envp points into the strings of env, so env must stay unchanged until posix_spawn has
  // returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  std::string arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail(kAgentNotInstalled);
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  bool out_open = true;
  bool err_open = true;
  bool timed_out = false;
  char buffer[4096];
  while (out_open || err_open) {
    // The cast drops fractions: with 0.6 ms left the count is 0 and the time is up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll passes over a descriptor of -1, so a stream that has ended no longer wakes the loop.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    // An interrupted poll goes on with both revents still 0: nothing is read, and the next turn
    // works out the time left afresh.
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      // A closed write end may show up as POLLHUP without POLLIN; the read then returns 0 and
      // marks the stream as ended.
      if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        (k == 0 ? out_open : err_open) = false;
      } else if (k == 0 && output.size() < kMaxVersionOutput) {
        // With 65000 bytes held and 4096 read, only 536 are added. Reading goes on past the cap so
        // that the child can't block on a full pipe.
        output.append(buffer, std::min(static_cast<std::size_t>(n), kMaxVersionOutput - output.size()));
      }
      // Standard error, and output past the read limit, are drained and dropped.
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);

  int status = 0;
  // Closed pipes don't prove that the child has ended, so its exit is awaited separately, under
  // the same deadline.
  while (!timed_out) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return fail(kAgentNotInstalled);
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(kAgentNoVersion);
  }
  // A death by signal or a non-zero exit code voids the output, even if some text arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(kAgentNoVersion);
  return version_text(output);
}

}  // namespace tevra
