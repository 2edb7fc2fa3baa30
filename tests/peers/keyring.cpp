/*
 * Runs a dbus-daemon of its own and, if asked, a gnome-keyring-daemon on that bus, both with their
 * files under one temporary directory. spawn() starts each daemon as leader of its own process
 * group, wait_for_name() polls the bus until it answers or the service has its name, and
 * stop_process_group() ends a group and reaps its leader. start() stores each path and pid in the
 * peer as soon as it has it, so that an early return leaves the destructor enough to clean up. The
 * keyring goes down before the bus it is connected to.
 */
#include "peers/keyring.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace tevra::test {

namespace {

using namespace std::chrono_literals;

// Starts `argv` in a session of its own with `env` added; `stdin_text` (when given) is written to its
// standard input, which is then closed.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string* stdin_text) {
  int fds[2] = {-1, -1};
  // Both ends are close-on-exec. The child keeps only the copy made on descriptor 0, so it doesn't
  // hold the write end open itself and sees the end of input once the parent closes it.
  if (stdin_text != nullptr && pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_text != nullptr) posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child leads a new session and so a new process group whose id is its pid;
  // stop_process_group() relies on this when it signals -pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view s(*e);
    bool overridden = false;
    // Names are compared with their "=", so "HOME=/x" replaces an inherited "HOME=" entry but
    // leaves "HOMEPAGE=" alone.
    for (const auto& o : env) overridden |= s.substr(0, s.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1);
    if (!overridden) env_strings.emplace_back(s);
  }
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  // The pointers go into the strings of env_strings, so they are taken only once that vector is
  // complete; growing it later could move the strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = -1;
  // Gives back an error number instead of setting errno; rc is kept so that the cleanup below runs
  // in both cases.
  int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (stdin_text != nullptr) {
    close(fds[0]);
    if (rc == 0) {
      (void)!write(fds[1], stdin_text->data(), stdin_text->size());
    }
    // Closing the last write end is what tells the child that its input is complete.
    close(fds[1]);
  }
  if (rc != 0) return fail("cannot start " + argv[0]);
  return pid;
}

// Also reaps the child, so it can return true only once for a pid; after that waitpid fails and
// the answer is false.
bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// True once `name` has an owner on the bus (bounded by `limit`).
bool wait_for_name(const std::string& address, const char* name, std::chrono::milliseconds limit) {
  // The limit is looked at only between rounds, so a slow bus call can overrun it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    GError* err = nullptr;
    // Fails as long as the daemon hasn't opened its socket; the error is freed below and the next
    // round tries again.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (c != nullptr) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      // A null name asks only whether the bus accepts connections.
      bool owned = (name == nullptr);
      if (!owned) {
        // Asking for the owner doesn't activate the service, so a true answer means that the
        // daemon itself has taken the name.
        GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
        if (r != nullptr) {
          gboolean has = FALSE;
          g_variant_get(r, "(b)", &has);
          owned = has;
          g_variant_unref(r);
        }
      }
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
      if (owned) {
        if (err) g_error_free(err);
        return true;
      }
    }
    if (err) g_error_free(err);
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

void stop_process_group(pid_t pid) {
  // A peer that was never started has pid -1. Negated, that would signal process 1, and 0 would
  // signal the caller's own group.
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited(pid)) {
      kill(-pid, SIGKILL);  // helpers the leader left behind
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The leader outlived the three seconds. SIGKILL can't be caught, so the blocking wait that
  // follows is for reaping it.
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

Result<std::unique_ptr<KeyringPeer>> KeyringPeer::start(bool with_keyring) {
  std::unique_ptr<KeyringPeer> peer(new KeyringPeer());
  // mkdtemp writes the chosen name over the X's, hence an array and not a pointer to a literal.
  char tmpl[] = "/tmp/tevra-keyring-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return fail("mkdtemp failed");
  peer->home_ = tmpl;
  std::error_code ec;
  for (const char* d : {"data", "run", "config"}) std::filesystem::create_directories(peer->home_ / d, ec);
  // The XDG rules want a runtime directory that only its owner can enter.
  std::filesystem::permissions(peer->home_ / "run", std::filesystem::perms::owner_all, ec);

  // A bus of our own with no service folders: nothing can be activated behind the test's back.
  auto socket = peer->home_ / "bus";
  {
    std::ofstream cfg(peer->home_ / "bus.conf");
    cfg << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  peer->bus_address_ = "unix:path=" + socket.string();
  // Without forking, the pid from spawn() stays that of the daemon, and the destructor signals the
  // right group. The keyring's --foreground does the same below.
  auto bus = spawn({"dbus-daemon", "--nofork", "--config-file=" + (peer->home_ / "bus.conf").string()}, {}, nullptr);
  if (!bus) return fail(bus.error());
  peer->bus_pid_ = *bus;
  if (!wait_for_name(peer->bus_address_, nullptr, 10s)) return fail("private bus did not come up");
  if (!with_keyring) return peer;

  std::string home = peer->home_.string();
  std::string password = "tevra-test";
  // --unlock reads the password from standard input up to its end, which spawn() provides by
  // closing the pipe. The HOME and XDG entries replace inherited ones and keep the user's own
  // keyring out of the test.
  auto keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_RUNTIME_DIR=" + home + "/run",
                        "XDG_CONFIG_HOME=" + home + "/config", "DBUS_SESSION_BUS_ADDRESS=" + peer->bus_address_},
                       &password);
  if (!keyring) return fail(keyring.error());
  peer->keyring_pid_ = *keyring;
  if (!wait_for_name(peer->bus_address_, "org.freedesktop.secrets", 10s)) return fail("gnome-keyring did not start");
  return peer;
}

KeyringPeer::~KeyringPeer() {
  stop_process_group(keyring_pid_);
  stop_process_group(bus_pid_);
  std::error_code ec;
  // Empty when the directory could not be made. It is removed last, after both daemons have
  // stopped using it.
  if (!home_.empty()) std::filesystem::remove_all(home_, ec);
}

}  // namespace tevra::test
