#pragma once
// The real tevra-ipc program beside Dovecot and the SMTP peer, for the sending tests: start the
// peers, start (and restart) the program on one data folder, connect the account, save and queue
// drafts, and read what the peers received.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/mail_probe.h"
#include "peers/dovecot.h"
#include "peers/keyring.h"
#include "peers/smtp.h"
#include "peers/test_ca.h"
#include "support/ipc_child.h"
#include "support/mail_program.h"

namespace tevra::test {

inline constexpr const char* kSendPassword = "send-pw-7";
// Generous bounds: the account loop waits seconds between passes and a busy machine is slower.
inline constexpr auto kSendCall = std::chrono::seconds(60);
inline constexpr auto kSendServer = std::chrono::seconds(120);

struct SendPeers {
  std::unique_ptr<KeyringPeer> keyring;
  std::unique_ptr<peers::Dovecot> dovecot;
  std::unique_ptr<peers::SmtpServer> smtp;
  [[nodiscard]] bool ok() const { return keyring && dovecot && smtp; }
};

inline SendPeers start_send_peers(peers::SmtpOptions smtp_options = {}) {
  SendPeers p;
  peers::TestCa::shared();
  auto keyring = KeyringPeer::start();
  EXPECT_TRUE(keyring) << keyring.error();
  if (keyring) p.keyring = std::move(*keyring);
  auto dv = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n", .password = kSendPassword});
  EXPECT_TRUE(dv) << dv.error();
  if (dv) p.dovecot = std::move(*dv);
  smtp_options.user = "alice@example.test";
  smtp_options.password = kSendPassword;
  auto smtp = peers::SmtpServer::start(smtp_options);
  EXPECT_TRUE(smtp) << smtp.error();
  if (smtp) p.smtp = std::move(*smtp);
  return p;
}

// The program on `data_home`, subscribed to events and signed in as user "u1".
inline std::unique_ptr<IpcChild> start_send_program(const SendPeers& p, const std::filesystem::path& data_home) {
  auto ipc = start_signed_in(data_home, p.keyring->bus_address());
  EXPECT_TRUE(ipc) << ipc.error();
  return ipc ? std::move(*ipc) : nullptr;
}

// Connects the account and waits until its folders are known (Sent and Drafts among them).
inline std::string connect_send_account(IpcChild& ipc, const SendPeers& p) {
  auto view = ipc.call("mail_connect_password",
                       {{"input", password_account("alice@example.test", kSendPassword, p.dovecot->port(),
                                                   p.smtp->port())}},
                       kSendCall);
  EXPECT_TRUE(view) << view.error();
  if (!view) return {};
  const std::string account = (*view)["id"];
  EXPECT_TRUE(eventually(
      [&] {
        auto boxes = ipc.call("mail_list_mailboxes", {{"accountId", account}}, kSendCall);
        return boxes && boxes->dump().find("drafts") != std::string::npos;
      },
      kSendServer));
  return account;
}

// Saves a draft to Bob with that subject and body; answers its id.
inline std::string save_send_draft(IpcChild& ipc, const std::string& account, const std::string& subject,
                                   const std::string& text = "Hello from the send test") {
  Json doc = {{"fromAddr", "Alice Example <alice@example.test>"},
              {"to", {"Bob <bob@example.org>"}},
              {"subject", subject},
              {"text", text}};
  auto saved = ipc.call("mail_save_draft", {{"input", {{"accountId", account}, {"doc", doc}}}}, kSendCall);
  EXPECT_TRUE(saved) << saved.error();
  return saved ? (*saved)["draftId"].get<std::string>() : std::string();
}

inline Result<Json> queue_send(IpcChild& ipc, const std::string& draft_id) {
  return ipc.call("mail_queue_send", {{"input", {{"draftId", draft_id}, {"undoSeconds", 5}}}}, kSendCall);
}

// The subject of each message in one Dovecot mailbox, with how often it is there.
inline std::map<std::string, int> mailbox_subjects(peers::Dovecot& dv, const std::string& mailbox) {
  auto out = dv.doveadm({"fetch", "-u", dv.user, "hdr.subject", "mailbox", mailbox, "ALL"});
  std::map<std::string, int> found;
  if (!out) return {{"<doveadm failed: " + out.error() + ">", 1}};
  for (std::size_t pos = 0; (pos = out->find("hdr.subject: ", pos)) != std::string::npos;) {
    pos += 13;
    const auto end = out->find('\n', pos);
    ++found[out->substr(pos, end == std::string::npos ? std::string::npos : end - pos)];
  }
  return found;
}

// The subject of each message the SMTP peer accepted, with how often it came.
inline std::map<std::string, int> received_subjects(const peers::SmtpServer& smtp) {
  std::map<std::string, int> found;
  for (const auto& m : smtp.messages()) {
    const auto at = m.data.find("Subject: ");
    if (at == std::string::npos) continue;
    const auto end = m.data.find("\r\n", at);
    ++found[m.data.substr(at + 9, end - at - 9)];
  }
  return found;
}

}  // namespace tevra::test
