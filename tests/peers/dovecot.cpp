#include "peers/dovecot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ctime>
#include <fstream>
#include <sstream>
#include <utime.h>

#include "peers/failure_log.h"
#include "peers/peer_port.h"
#include "peers/test_ca.h"

namespace tevra::peers {

namespace fs = std::filesystem;

namespace {

std::string failed(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// One folder of the tree, given away after its owner's own change: it is listed first, then each
// entry changed, and one that went meanwhile (moved to cur/, expunged, a folder dropped) is passed over.
Status chown_folder(const fs::path& folder, int uid, int gid, const std::function<void(const fs::path&)>& listed) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("list " + folder.string() + ": " + ec.message());
  for (const fs::path& entry : entries) {
    if (listed) listed(entry);
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || ::lchown(entry.c_str(), uid, gid) != 0) {
      if (errno == ENOENT) continue;
      return fail(failed("chown", entry));
    }
    if (S_ISDIR(st.st_mode)) TRY(chown_folder(entry, uid, gid, listed));
  }
  return {};
}

}  // namespace

Status chown_tree(const fs::path& root, int uid, int gid, const std::function<void(const fs::path&)>& listed) {
  if (::chown(root.c_str(), uid, gid) != 0) return fail(failed("chown", root));
  return chown_folder(root, uid, gid, listed);
}

namespace {
constexpr int kNobody = 65534;

// The listener on `port`, in a file of its own that each start attempt writes afresh.
std::string listener_config(std::uint16_t port) {
  return "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
         "  inet_listener imaps {\n    port = " + std::to_string(port) + "\n    ssl = yes\n  }\n}\n";
}

enum class Listening { yes, port_taken, no };

// Waits until this instance greets on `port` with its own greeting (`token`) while it runs.
// Dovecot ends at once when its port is taken, saying so in its log after `log_from`.
Listening await_greeting(ChildProcess& child, std::uint16_t port, const std::string& token, const fs::path& log,
                         std::size_t log_from) {
  Listening state = Listening::no;
  wait_until(
      [&] {
        if (!child.running()) {
          const std::string text = read_file(log);
          const bool taken =
              text.size() > log_from && text.find("Address already in use", log_from) != std::string::npos;
          state = taken ? Listening::port_taken : Listening::no;
          return true;
        }
        auto line = read_greeting(port, Tls::yes, std::chrono::seconds(5));
        if (line && line->find(token) != std::string::npos && child.running()) {
          state = Listening::yes;
          return true;
        }
        return false;
      },
      std::chrono::seconds(30));
  return state;
}
}  // namespace

Result<std::unique_ptr<Dovecot>> Dovecot::start(const DovecotOptions& options) {
  const TestCa& ca = TestCa::shared();
  // As root, mail runs as nobody, which must reach the folder: /tmp is open to
  // everyone, a private $TMPDIR may not be.
  TempDir dir = TempDir::create("dovecot", ::geteuid() == 0 ? "/tmp" : "");
  // Mail processes must not run as root, and the logins run unprivileged: the
  // folder has to be reachable for both.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const bool root = ::geteuid() == 0;
  std::unique_ptr<Dovecot> dv(new Dovecot(std::move(dir), 0));
  dv->password = options.password;
  dv->mail_uid_ = root ? kNobody : static_cast<int>(::getuid());
  dv->mail_gid_ = root ? kNobody : static_cast<int>(::getgid());
  const fs::path d = dv->dir();
  const std::string self = root ? "root" : std::string(::getenv("USER") ? ::getenv("USER") : "nobody");
  const std::string login_user = root ? "dovenull" : self;
  fs::create_directories(d / "run");
  fs::create_directories(d / "state");
  fs::create_directories(d / "home" / dv->user);
  TRY(write_file(d / "users", dv->user + ":{PLAIN}" + dv->password + "\n"));

  std::string conf;
  conf += "base_dir = " + (d / "run").string() + "\n";
  conf += "state_dir = " + (d / "state").string() + "\n";
  // The greeting names this instance, so the readiness check tells its answer from another
  // server's on the same port.
  const std::string token = "tevra-test-" + d.filename().string();
  conf += "instance_name = " + token + "\nlogin_greeting = " + token + "\n";
  conf += "log_path = " + (d / "dovecot.log").string() + "\n";
  conf += "protocols = imap\nlisten = 127.0.0.1\nssl = required\nssl_min_protocol = TLSv1.2\n";
  conf += "ssl_cert = <" + ca.server_cert.string() + "\nssl_key = <" + ca.server_key.string() + "\n";
  conf += "default_internal_user = " + self + "\ndefault_login_user = " + login_user + "\n";
  if (root) conf += "default_internal_group = root\n";
  conf += "first_valid_uid = 1\nauth_mechanisms = plain login\ndisable_plaintext_auth = no\n";
  conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + (d / "users").string() +
          "\n}\n";
  conf += "userdb {\n  driver = static\n  args = uid=" + std::to_string(dv->mail_uid_) +
          " gid=" + std::to_string(dv->mail_gid_) + " home=" + (d / "home").string() + "/%u\n}\n";
  conf += "mail_location = maildir:~/Maildir\n";
  conf += "!include " + (d / "listener.conf").string() + "\n";
  conf += "service anvil {\n  chroot =\n}\n";
  conf += "namespace inbox {\n  inbox = yes\n  separator = /\n";
  if (options.special_use_folders)
    for (const auto& [name, use] : std::vector<std::pair<std::string, std::string>>{
             {"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Trash", "\\Trash"}, {"Junk", "\\Junk"}, {"Archive", "\\Archive"}})
      conf += "  mailbox " + name + " {\n    special_use = " + use + "\n    auto = subscribe\n  }\n";
  conf += "}\n";
  if (!options.capabilities.empty())
    conf += "protocol imap {\n  imap_capability = " + options.capabilities + "\n}\n";
  conf += options.extra_config;
  TRY(write_file(d / "dovecot.conf", conf));
  if (root) TRY(chown_tree(d / "home", dv->mail_uid_, dv->mail_gid_));

  // Dovecot can't report a port it chose: a free one is named, and another when someone took it
  // before Dovecot bound it.
  for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
    const std::uint16_t port = free_loopback_port();
    const std::size_t log_from = read_file(d / "dovecot.log").size();
    TRY(write_file(d / "listener.conf", listener_config(port)));
    auto child = ChildProcess::start({"/usr/sbin/dovecot", "-F", "-c", (d / "dovecot.conf").string()},
                                     ChildOptions{.log = d / "dovecot.stdout"});
    if (!child) return fail(child.error());
    const Listening state = await_greeting(*child, port, token, d / "dovecot.log", log_from);
    if (state == Listening::yes) {
      dv->port_ = port;
      dv->process_.emplace(std::move(*child));
      return dv;
    }
    child->stop();
    if (state != Listening::port_taken) break;
  }
  return fail("dovecot did not listen: " + file_tail(d / "dovecot.log") + file_tail(d / "dovecot.stdout"));
}

Dovecot::~Dovecot() {
  if (process_) process_->stop();
  show_tail_on_failure("Dovecot's log", dir() / "dovecot.log");
}

Result<std::string> Dovecot::doveadm(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{"/usr/bin/doveadm", "-c", (dir() / "dovecot.conf").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = TRY(run_command(argv, input, std::chrono::seconds(30)));
  return out.output;
}

Result<std::vector<std::uint32_t>> Dovecot::search(const std::string& mailbox,
                                                  const std::vector<std::string>& query) {
  std::vector<std::string> args{"search", "-u", user, "mailbox", mailbox};
  args.insert(args.end(), query.begin(), query.end());
  const std::string out = TRY(doveadm(args));
  // A line a message: its mailbox GUID and its UID.
  std::vector<std::uint32_t> uids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    uids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(space + 1))));
  }
  return uids;
}

Status Dovecot::save(const std::string& mailbox, const std::string& raw) {
  TRY(doveadm({"save", "-u", user, "-m", mailbox}, raw));
  return {};
}

Status Dovecot::add_messages(const std::string& mailbox, const std::vector<std::string>& raws,
                             std::optional<long> mtime) {
  fs::path box = dir() / "home" / user / "Maildir";
  if (mailbox != "INBOX") box /= "." + mailbox;
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(box / sub);
  for (const std::string& raw : raws) {
    const std::string name = std::to_string(::time(nullptr)) + ".T" + std::to_string(++file_counter_) + "." +
                             std::to_string(::getpid()) + ".tevra";
    const fs::path file = box / "new" / name;
    TRY(write_file(file, raw));
    if (mtime) {
      utimbuf t{static_cast<time_t>(*mtime), static_cast<time_t>(*mtime)};
      ::utime(file.c_str(), &t);
    }
  }
  if (::geteuid() == 0) TRY(chown_tree(dir() / "home", mail_uid_, mail_gid_));
  return {};
}

}  // namespace tevra::peers
