#include "peers/radicale.h"

#include "peers/test_ca.h"

namespace tevra::peers {

namespace {
std::filesystem::path collection(const std::filesystem::path& root, const std::string& user,
                                 const std::string& name) {
  return root / "collections" / "collection-root" / user / name;
}
}  // namespace

Result<std::unique_ptr<Radicale>> Radicale::start() {
  if (!std::filesystem::exists("/usr/bin/radicale")) return fail("radicale is not installed");
  const TestCa& ca = TestCa::shared();
  auto dir = TempDir::create("radicale");
  const auto& root = dir.path();
  std::uint16_t port = free_loopback_port();
  TRY(write_file(root / "users", "alice:alice-pw\nbob:bob-pw\n"));
  std::string config = "[server]\nhosts = 127.0.0.1:" + std::to_string(port) +
                       "\nssl = True\ncertificate = " + ca.server_cert.string() + "\nkey = " + ca.server_key.string() +
                       "\n\n[auth]\ntype = htpasswd\nhtpasswd_filename = " + (root / "users").string() +
                       "\nhtpasswd_encryption = plain\ndelay = 0\n\n[rights]\ntype = owner_only\n\n"
                       "[storage]\nfilesystem_folder = " +
                       (root / "collections").string() + "\n\n[web]\ntype = none\n\n[logging]\nlevel = warning\n";
  TRY(write_file(root / "config", config));
  std::filesystem::create_directories(root / "collections" / "collection-root");
  std::unique_ptr<Radicale> r(new Radicale(std::move(dir), port));
  auto child = ChildProcess::start({"/usr/bin/radicale", "--config", (r->dir_.path() / "config").string()},
                                   {.log = r->dir_.path() / "log"});
  if (!child) return fail("radicale did not start: " + child.error());
  r->process_.emplace(std::move(*child));
  if (!wait_for_port(port, std::chrono::seconds(15))) {
    return fail("radicale did not listen: " + read_file(r->dir_.path() / "log"));
  }
  return r;
}

Radicale::~Radicale() {
  if (process_) process_->stop();
}

Status Radicale::add_calendar(const std::string& user, const std::string& name, const std::string& props) {
  auto path = collection(dir_.path(), user, name);
  std::filesystem::create_directories(path);
  return write_file(path / ".Radicale.props", props);
}

Status Radicale::add_event(const std::string& user, const std::string& calendar, const std::string& file,
                           const std::string& ics) {
  return write_file(collection(dir_.path(), user, calendar) / file, ics);
}

}  // namespace tevra::peers
