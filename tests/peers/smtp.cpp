#include "peers/smtp.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "mail/send/mime_encode.h"
#include "peers/failure_log.h"
#include "peers/peer_port.h"
#include "peers/test_ca.h"

namespace tevra::peers {

Result<std::unique_ptr<SmtpServer>> SmtpServer::start(const SmtpOptions& o) {
  const TestCa& ca = TestCa::shared();
  auto dir = TempDir::create("smtp");
  std::unique_ptr<SmtpServer> s(new SmtpServer(std::move(dir), 0));
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(TEVRA_TEST_SOURCE_DIR) + "/tests/peers/smtp_peer.py",
                                   "--port-file", (s->dir_.path() / "port").string(),
                                   "--cert", o.cert.value_or(ca.server_cert).string(),
                                   "--key", o.key.value_or(ca.server_key).string(),
                                   "--out", s->dir_.path().string(),
                                   "--mechanisms", o.mechanisms,
                                   "--user", o.user.value_or(kUser), "--password", o.password.value_or(kPassword),
                                   "--token", kToken,
                                   "--hold-after-data", std::to_string(o.hold_after_data_seconds),
                                   "--read-rate", std::to_string(o.read_bytes_per_second),
                                   "--hold-quit", std::to_string(o.hold_quit_seconds)};
  if (o.implicit_tls) argv.push_back("--implicit-tls");
  if (!o.starttls) argv.push_back("--no-starttls");
  if (!o.smtputf8) argv.push_back("--no-smtputf8");
  if (!o.eight_bit_mime) argv.push_back("--no-8bitmime");
  if (o.silent_file) {
    argv.push_back("--silent-file");
    argv.push_back(o.silent_file->string());
  }
  auto child = ChildProcess::start(argv, {.log = s->dir_.path() / "log"});
  if (!child) return fail("aiosmtpd did not start: " + child.error());
  s->process_.emplace(std::move(*child));
  auto port = wait_for_port_file(s->dir_.path() / "port", *s->process_, std::chrono::seconds(30));
  if (!port) return fail("aiosmtpd did not listen (" + port.error() + "): " + file_tail(s->dir_.path() / "log"));
  s->port_ = *port;
  return s;
}

SmtpServer::~SmtpServer() {
  if (process_) process_->stop();
  show_tail_on_failure("the SMTP peer's output", dir_.path() / "log");
  show_tail_on_failure("the SMTP peer's dialogue", dir_.path() / "events.log");
}

std::vector<SmtpReceived> SmtpServer::messages() const {
  std::vector<SmtpReceived> out;
  for (int n = 1;; ++n) {
    const auto path = dir_.path() / (std::to_string(n) + ".json");
    if (!std::filesystem::exists(path)) break;
    const auto j = nlohmann::json::parse(read_file(path), nullptr, false);
    if (j.is_discarded()) break;
    SmtpReceived r;
    r.mail_from = j.value("mail_from", "");
    r.rcpt_tos = j.value("rcpt_tos", std::vector<std::string>{});
    r.mail_options = j.value("mail_options", std::vector<std::string>{});
    if (j.contains("auth") && j["auth"].is_string()) r.auth = j["auth"];
    r.data = send::base64_decode(j.value("data", "")).value_or("");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> SmtpServer::events() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_.path() / "events.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tevra::peers
