#include "peers/smtp.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "mail/send/mime_encode.h"
#include "peers/test_ca.h"

namespace tevra::peers {

Result<std::unique_ptr<SmtpServer>> SmtpServer::start(const SmtpOptions& o) {
  const TestCa& ca = TestCa::shared();
  auto dir = TempDir::create("smtp");
  const std::uint16_t port = free_loopback_port();
  std::unique_ptr<SmtpServer> s(new SmtpServer(std::move(dir), port));
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(TEVRA_TEST_SOURCE_DIR) + "/tests/peers/smtp_peer.py",
                                   "--port", std::to_string(port),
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
  auto child = ChildProcess::start(argv, {.log = s->dir_.path() / "log"});
  if (!child) return fail("aiosmtpd did not start: " + child.error());
  s->process_.emplace(std::move(*child));
  if (!wait_for_port(port, std::chrono::seconds(15)))
    return fail("aiosmtpd did not listen: " + read_file(s->dir_.path() / "log"));
  return s;
}

SmtpServer::~SmtpServer() {
  if (process_) process_->stop();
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
