#pragma once
// The real tevra-ipc program signed in, with one password account on a private Dovecot, reached
// directly or through an IMAP proxy in front of it: for the tests that watch the account's sync
// through the program. It reads what the program stored, logged and told the page; everything it
// started stops with it.
//
//   test::MailProgram p;
//   ASSERT_TRUE(p.start());                                   // the keyring and Dovecot
//   ASSERT_TRUE(p.dv().add_messages("INBOX", test::plain_messages(50)));
//   ASSERT_TRUE(p.start_proxy({.withhold_fetch = "100"}));    // optional
//   ASSERT_TRUE(p.run());                                     // the program, the account connected
//   EXPECT_TRUE(eventually([&] { return p.messages() == 50; }, 120s));
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peers/dovecot.h"
#include "peers/imap_proxy.h"
#include "peers/keyring.h"
#include "peers/smtp.h"
#include "support/ipc_child.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::test {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The program on `data_home`, using the keyring on `bus_address`, subscribed to events and signed
// in as user "u1". `extra_env` is added to the program's environment; its standard error goes to
// `stderr_file` when given.
Result<std::unique_ptr<IpcChild>> start_signed_in(const std::filesystem::path& data_home, const std::string& bus_address,
                                                  const EnvPairs& extra_env = {},
                                                  const std::optional<std::filesystem::path>& stderr_file = {});

// The mail database of user "u1" under the program's `data_home`.
std::filesystem::path mail_db(const std::filesystem::path& data_home);

// What the page sends to connect an IMAP account by password, with its whole history in the window.
Json password_account(const std::string& email, const std::string& password, std::uint16_t imap_port,
                      std::uint16_t smtp_port = 465);

// `n` plain messages, "plain<i>@x" with the subject "Plain <i>".
std::vector<std::string> plain_messages(int n);

class MailProgram {
 public:
  MailProgram() = default;
  // Stops the program first; a failed test then shows the end of its standard error.
  ~MailProgram();
  MailProgram(const MailProgram&) = delete;
  MailProgram& operator=(const MailProgram&) = delete;

  // The keyring peer and Dovecot, with `dovecot_config` appended to its configuration.
  ::testing::AssertionResult start(const std::string& dovecot_config = {});
  // A proxy in front of Dovecot; the account connects through it.
  ::testing::AssertionResult start_proxy(const peers::ProxyOptions& options);
  // The SMTP peer, taking the account's login; the account sends through it.
  ::testing::AssertionResult start_smtp(peers::SmtpOptions options = {});
  // The program, signed in, with its standard error in stderr_log(); `extra_env` is added to its environment.
  ::testing::AssertionResult launch(const EnvPairs& extra_env = {});
  // Connects the account, through the proxy when there is one, with the history depth the page names.
  ::testing::AssertionResult connect(const std::string& history_depth = "everything");
  // launch() and connect().
  ::testing::AssertionResult run(const EnvPairs& extra_env = {});

  Result<Json> call(const std::string& cmd, Json args);
  // The page in the foreground, as a window the user looks at: the account's loop comes round sooner.
  ::testing::AssertionResult foreground();
  // The conversation the message with this Message-ID is stored in ("" when none).
  std::string thread_of(const std::string& message_id);
  // Applies an action ("mark_read", "done", …) to the message's conversation as the page does; "" or
  // what failed.
  std::string apply(const std::string& kind, const std::string& message_id);
  // Where the message is on the server, with its flags: "INBOX(\\Seen)".
  std::string on_server(const std::string& message_id);
  // A folder's entry in the folder list: its lastError as JSON ("null" when it has none), or "" when
  // there is no such entry.
  std::string folder_error(const std::string& path);
  // The client lines the proxy passed that hold `needle`.
  int proxy_sent(const std::string& needle);
  // Asks for the rest of the history until `done` holds (bounded), again now and then: a request made
  // while the account restarts is refused or dropped.
  bool backfill_until(const std::function<bool()>& done);

  std::int64_t messages();
  std::int64_t stored(const std::string& message_id);
  // The reader's answer for the thread's first message: "bodyState/bodyMissing" ("-" for none).
  std::string first_body(const std::string& thread);
  // The account's sync state and its last error, "state/error".
  std::string sync_state();
  // Samples the account's state `n` times, `gap` apart: how many found it neither offline nor in error.
  int online_samples(int n, std::chrono::milliseconds gap);
  // Saves a message to Bob with this subject and queues it, as the page does; "" or what failed.
  std::string queue_to_bob(const std::string& subject);
  // Whether the SMTP peer received a message with this subject.
  bool smtp_got(const std::string& subject);
  // sync_status events the page heard with this state.
  int heard(const std::string& state);
  // The lines of the program's standard error that hold `needle`.
  std::vector<std::string> logged(const std::string& needle) const;

  [[nodiscard]] std::filesystem::path data_home() const { return home_ / "data"; }
  [[nodiscard]] std::filesystem::path db() const { return mail_db(data_home()); }
  [[nodiscard]] std::filesystem::path stderr_log() const { return home_ / "stderr.log"; }
  [[nodiscard]] const std::string& account_id() const { return account_id_; }
  [[nodiscard]] pid_t pid() const { return ipc_->pid(); }
  peers::Dovecot& dv() { return *dv_; }
  peers::ImapProxy& proxy() { return *proxy_; }
  peers::SmtpServer& smtp() { return *smtp_; }
  IpcChild& ipc() { return *ipc_; }

 private:
  TempDir home_;
  std::unique_ptr<KeyringPeer> keyring_;
  std::unique_ptr<peers::Dovecot> dv_;
  std::unique_ptr<peers::ImapProxy> proxy_;
  std::unique_ptr<peers::SmtpServer> smtp_;
  std::unique_ptr<IpcChild> ipc_;
  std::string account_id_;
};

}  // namespace tevra::test
