#include "peers/scripted_imap.h"

#include <sstream>

#include "peers/failure_log.h"
#include "peers/peer_port.h"
#include "peers/test_ca.h"

namespace tevra::peers {

namespace fs = std::filesystem;

Result<std::unique_ptr<ScriptedImap>> ScriptedImap::start(const std::string& script_json,
                                                          const ScriptedOptions& options) {
  const TestCa& ca = TestCa::shared();
  std::unique_ptr<ScriptedImap> s(new ScriptedImap(TempDir::create("scripted-imap")));
  const fs::path d = s->dir_.path();
  TRY(write_file(d / "script.json", script_json));
  std::vector<std::string> argv{"/usr/bin/python3", std::string(TEVRA_TEST_SOURCE_DIR) + "/tests/peers/scripted_imap.py",
                                "--script", (d / "script.json").string(), "--port-file", (d / "port").string(),
                                "--log", (d / "received.log").string()};
  if (options.plain) {
    argv.push_back("--plain");
  } else {
    fs::path cert = ca.server_cert, key = ca.server_key;
    if (options.cert) {
      auto issued = TRY(ca.issue(*options.cert, options.sans));
      cert = issued.cert;
      key = issued.key;
    }
    argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
  }
  auto child = TRY(ChildProcess::start(argv, ChildOptions{.log = d / "server.log"}));
  s->process_.emplace(std::move(child));
  auto port = wait_for_port_file(d / "port", *s->process_, std::chrono::seconds(30));
  if (!port) return fail("scripted IMAP server did not start (" + port.error() + "): " + file_tail(d / "server.log"));
  s->port_ = *port;
  return s;
}

ScriptedImap::~ScriptedImap() {
  if (process_) process_->stop();
  show_tail_on_failure("the scripted IMAP server's output", dir_.path() / "server.log");
  show_tail_on_failure("the lines the scripted IMAP server received", dir_.path() / "received.log");
}

std::vector<std::string> ScriptedImap::received() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_.path() / "received.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tevra::peers
