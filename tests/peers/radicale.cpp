/*
 * Runs a Radicale server out of a temporary folder that holds its users, config, log and storage.
 * start() writes the files, launches the program and takes the port from the log. Calendars and
 * events then go into the storage folder as plain files, not through the server, and the
 * destructor stops the process before the folder is removed.
 */
#include "peers/radicale.h"

#include <regex>

#include "peers/failure_log.h"
#include "peers/test_ca.h"

namespace tevra::peers {

namespace {
// Must match the filesystem_folder that start() puts in the config, plus Radicale's own
// "collection-root" level: <root>/collections/collection-root/alice/work.
std::filesystem::path collection(const std::filesystem::path& root, const std::string& user,
                                 const std::string& name) {
  return root / "collections" / "collection-root" / user / name;
}

// Radicale binds port 0 to a port of its own and names it in its log once it listens.
Result<std::uint16_t> logged_port(const std::filesystem::path& log, ChildProcess& child) {
  static const std::regex listening(R"(Listening on '\[?127\.0\.0\.1\]?:(\d+)')");
  std::smatch m;
  std::string text;
  bool ended = false;
  const bool found = wait_until(
      [&] {
        // `m` keeps iterators into `text`, so both live outside the lambda and `text` must not
        // change between the match and the use of m[1].
        text = read_file(log);
        if (std::regex_search(text, m, listening)) return true;
        ended = !child.running();
        return ended;
      },
      std::chrono::seconds(30));
  if (found && !ended) return static_cast<std::uint16_t>(std::stoi(m[1].str()));
  return fail(ended ? "radicale ended before it listened" : "radicale named no port in time");
}
}  // namespace

Result<std::unique_ptr<Radicale>> Radicale::start() {
  if (!std::filesystem::exists("/usr/bin/radicale")) return fail("radicale is not installed");
  const TestCa& ca = TestCa::shared();
  auto dir = TempDir::create("radicale");
  const auto& root = dir.path();
  TRY(write_file(root / "users", "alice:alice-pw\nbob:bob-pw\n"));
  std::string config = "[server]\nhosts = 127.0.0.1:0"
                       "\nssl = True\ncertificate = " + ca.server_cert.string() + "\nkey = " + ca.server_key.string() +
                       "\n\n[auth]\ntype = htpasswd\nhtpasswd_filename = " + (root / "users").string() +
                       "\nhtpasswd_encryption = plain\ndelay = 0\n\n[rights]\ntype = owner_only\n\n"
                       "[storage]\nfilesystem_folder = " +
                       (root / "collections").string() + "\n\n[web]\ntype = none\n\n[logging]\nlevel = info\n";
  TRY(write_file(root / "config", config));
  std::filesystem::create_directories(root / "collections" / "collection-root");
  // From here on `root` refers to a moved-from path, so later lines go through r->dir_. Port 0
  // stands in until the log names the real one.
  std::unique_ptr<Radicale> r(new Radicale(std::move(dir), 0));
  auto child = ChildProcess::start({"/usr/bin/radicale", "--config", (r->dir_.path() / "config").string()},
                                   {.log = r->dir_.path() / "log"});
  if (!child) return fail("radicale did not start: " + child.error());
  // Handing the child to `r` before waiting means that a failure below still stops it through
  // ~Radicale.
  r->process_.emplace(std::move(*child));
  auto port = logged_port(r->dir_.path() / "log", *r->process_);
  if (!port) return fail(port.error() + ": " + file_tail(r->dir_.path() / "log"));
  r->port_ = *port;
  return r;
}

Radicale::~Radicale() {
  // Stopping first lets the server finish its log before the tail is shown; dir_ is deleted only
  // after this body. process_ is empty if the launch failed.
  if (process_) process_->stop();
  show_tail_on_failure("Radicale's log", dir_.path() / "log");
}

Status Radicale::add_calendar(const std::string& user, const std::string& name, const std::string& props) {
  auto path = collection(dir_.path(), user, name);
  std::filesystem::create_directories(path);
  return write_file(path / ".Radicale.props", props);
}

Status Radicale::add_event(const std::string& user, const std::string& calendar, const std::string& file,
                           const std::string& ics) {
  // write_file creates absent folders, so an event for a calendar never added lands in a folder
  // without .Radicale.props; call add_calendar first.
  return write_file(collection(dir_.path(), user, calendar) / file, ics);
}

}  // namespace tevra::peers
