#pragma once
// A running mail host for one user over a temporary data root, with an
// in-memory credential store and account tasks that only record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/mail_event.h"
#include "mail/accounts/account_commands.h"
#include "mail/host/host_fakes.h"
#include "mail/host/mail_host.h"
#include "mail/auth/keychain.h"
#include "platform/secret_backend.h"
#include "support/mail_fixture.h"
#include "support/temp_dir.h"

namespace tevra::test {

// A credential store whose deletes fail for chosen entries.
class FlakySecrets : public SecretBackend {
 public:
  std::shared_ptr<SecretBackend> inner = make_memory_secret_backend();
  std::vector<std::string> refuse_remove;  // user names whose delete fails
  bool refuse_prefix_remove = false;

  SecretResult<std::optional<std::string>> read(std::string_view s, std::string_view u) override {
    return inner->read(s, u);
  }
  SecretResult<void> write(std::string_view s, std::string_view u, std::string_view v) override {
    return inner->write(s, u, v);
  }
  SecretResult<void> remove(std::string_view s, std::string_view u) override {
    for (const auto& r : refuse_remove) {
      if (r == u) return std::unexpected(SecretError{SecretFailure::Other, "locked"});
    }
    return inner->remove(s, u);
  }
  SecretResult<int> remove_by_prefix(std::string_view s, std::string_view p) override {
    if (refuse_prefix_remove) return std::unexpected(SecretError{SecretFailure::Other, "locked"});
    return inner->remove_by_prefix(s, p);
  }
};

inline constexpr const char* kService = "svc";

struct AccountHostFixture : ::testing::Test {
  TempDir root;
  MailHostState host;
  TaskRecorder recorder;
  std::shared_ptr<FlakySecrets> secrets = std::make_shared<FlakySecrets>();
  MailEventBus bus{64};
  MailEventBus::Receiver events = bus.subscribe();

  void SetUp() override {
    set_secret_backend(secrets);
    start_user("u");
  }
  void TearDown() override {
    stop_mail_host(host);
    set_secret_backend(make_memory_secret_backend());
  }
  void start_user(const std::string& user) {
    ASSERT_TRUE(start_mail_host(host, root.path(), user, nullptr, MailAuthConfig{.keychain_service = kService},
                                recorder.services()));
  }
  MailStoreHandle store() { return *running_mail_store(host); }
  MailFixture db() { return MailFixture(store()); }

  static MailAccount imap_account(const std::string& address) {
    return MailAccount{.id = "imap:" + address, .email = address, .imap = {"imap.example.org", 993},
                       .smtp = {"smtp.example.org", 465}, .provider = Provider::Imap};
  }
  // Connects an account at a made-up server with a password credential.
  Result<AccountView> connect(const std::string& address, const std::string& password = "pw",
                              std::optional<std::string> depth = std::nullopt) {
    return finish_account_connect(
        host, ConnectRequest{.account = imap_account(address), .display_name = "", .history_depth = depth,
                             .credential = PasswordCredential{password}, .expected_user_id = std::nullopt},
        &bus);
  }
  // The stored credential text of the account.
  std::optional<std::string> credential(const std::string& account_id, const std::string& user = "u") {
    return *read_keychain_secret(kService, mail_credential_user(user, account_id));
  }
  // The stored password of the account, none without a password credential.
  std::optional<std::string> password_of(const std::string& account_id, const std::string& user = "u") {
    auto text = credential(account_id, user);
    if (!text) return std::nullopt;
    auto parsed = parse_credential(*text);
    if (!parsed) return std::nullopt;
    auto* pw = std::get_if<PasswordCredential>(&*parsed);
    return pw ? std::optional(pw->password) : std::nullopt;
  }
  // The kinds of the events received so far, in order.
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (;;) {
      auto got = events.try_recv();
      auto* event = std::get_if<MailEvent>(&got);
      if (!event) return out;
      out.push_back(mail_event_json(*event)["kind"].get<std::string>());
    }
  }
};

}  // namespace tevra::test
