// An Outlook account's outbox through the real account task: SMTP submission refused with
// 5.7.139 marks the account for Microsoft Graph and the same pass sends the message there (a
// loopback fake of the token endpoint and of sendMail stands in for Microsoft); later messages go
// to Graph directly, and no copy is appended to Sent, since the provider files its own.
#include <gtest/gtest.h>

#include <chrono>

#include "mail/accounts/account_store.h"
#include "mail/auth/credential.h"
#include "mail/drafts/drafts_table.h"
#include "mail/host/account_task.h"
#include "mail/host/host_state.h"
#include "mail/host/mail_host.h"
#include "mail/host/outbox_phase.h"
#include "mail/host/task_host.h"
#include "mail/outbox/outbox_queue.h"
#include "mail/send/mime_encode.h"
#include "mail/store/kv.h"
#include "peers/calendar_fake.h"
#include "peers/dovecot.h"
#include "peers/oauth_fake.h"
#include "peers/smtp.h"
#include "platform/secret_backend.h"
#include "support/temp_dir.h"
#include "util/time.h"

namespace tevra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr test_host::Eventually eventually{120s, 100ms};

TEST(OutlookSend, a_5_7_139_refusal_moves_the_account_to_graph_in_the_same_pass) {
  set_secret_backend(make_memory_secret_backend());
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  auto smtp = peers::SmtpServer::start({.user = (*dv)->user, .password = (*dv)->password});
  ASSERT_TRUE(smtp) << smtp.error();
  test::trust_calendar_test_peers();  // the Dovecot, SMTP and HTTPS fakes' certificates
  auto graph = test::HttpsFake::start([](const test::FakeRequest& r) -> test::FakeResponse {
    if (r.path == "/common/oauth2/v2.0/token") return {200, R"({"access_token":"graph-token","expires_in":3600})"};
    if (r.path == "/v1.0/me/sendMail") return {202, ""};
    return {404, "{}"};
  });
  ASSERT_TRUE(graph) << graph.error();

  test::TempDir root;
  {
    auto store = open_mail_store(*user_mail_dir(root.path(), "u1"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(upsert_account(**store, "acc", (*dv)->user, "", "outlook", 0));
    const MailAccount account{.id = "acc", .email = (*dv)->user, .imap = {"localhost", (*dv)->port()},
                              .smtp = {"localhost", (*smtp)->port()}, .provider = Provider::Outlook};
    ASSERT_TRUE(save_account_endpoints(**store, account));
  }
  ASSERT_TRUE(save_account_credential(user_credential_store("u1", "svc"), "acc",
                                      OAuthCredential{"access", "refresh-1", now_secs() + 3600}));

  test_host::TaskPool pool;
  auto services = std::make_shared<AccountTaskServices>();
  services->options.tick = 50ms;
  services->options.wait = 300ms;
  services->options.foreground_wait = 300ms;
  // Dovecot and the SMTP peer know passwords, not Microsoft's tokens: both logins use one.
  services->options.credential = [user = (*dv)->user, password = (*dv)->password](const std::shared_ptr<AccountActor>&) {
    return CredentialLoader([user, password]() -> asio::awaitable<std::expected<LoginSecret, ReauthReason>> {
      co_return LoginSecret{LoginKind::Password, user, password};
    });
  };
  auto config = std::make_shared<OutboxPhaseConfig>();
  config->graph_endpoints = [origin = (*graph)->origin()] { return send::GraphEndpoints::at(origin); };
  use_outbox_phases(services->hooks, config);
  MailHostState host;
  ASSERT_TRUE(start_mail_host(host, root.path(), "u1", nullptr,
                              MailAuthConfig{.keychain_service = "svc", .microsoft_client_id = "client-1"},
                              MailHostServices{.account_tasks = make_account_task_factory(pool.io(), services)}));
  auto store = running_mail_store(host);
  ASSERT_TRUE(store);

  const auto queue = [&](const std::string& from, const std::string& subject) {
    DraftDoc doc;
    doc.from_addr = from;
    doc.to = {"bob@example.org"};
    doc.subject = subject;
    doc.text = "hello";
    auto id = save_draft(**store, std::nullopt, "acc", std::nullopt, doc, now_ms());
    EXPECT_TRUE(id);
    auto q = outbox::enqueue_outbox(**store, *id, 5, now_ms() - 10'000);  // due at once
    EXPECT_TRUE(q) << q.error().text();
  };
  const auto outbox_rows = [&] { return (*store)->write()->query_int64("SELECT COUNT(*) FROM outbox").value_or(-1); };
  const auto sends = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : (*graph)->requests())
      if (r.path == "/v1.0/me/sendMail") bodies.push_back(r.body);
    return bodies;
  };

  queue("basicauth@example.test", "Via Graph");
  ASSERT_TRUE(eventually([&] { return outbox_rows() == 0; })) << "the row was not settled";
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_NE(send::base64_decode(sends()[0]).value_or("").find("Subject: Via Graph\r\n"), std::string::npos);
  EXPECT_EQ(kv_get(**store, "mail_send_graph:acc").value(), std::optional<std::string>("1"));
  EXPECT_TRUE((*smtp)->messages().empty());

  // Marked: the next message goes to Graph without trying SMTP.
  const auto smtp_dialogues = (*smtp)->events().size();
  queue((*dv)->user, "Straight to Graph");
  ASSERT_TRUE(eventually([&] { return outbox_rows() == 0; })) << "the second row was not settled";
  EXPECT_EQ(sends().size(), 2u);
  EXPECT_EQ((*smtp)->events().size(), smtp_dialogues);
  for (const auto& r : (*graph)->requests()) {
    if (r.path != "/v1.0/me/sendMail") continue;
    EXPECT_EQ(r.headers.at("authorization"), "Bearer graph-token");
  }
  auto sent = (*dv)->search("Sent");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->empty()) << "Outlook files its own copy";

  stop_mail_host_and_wait(host);
  pool.stop();
  set_secret_backend(make_memory_secret_backend());
}

}  // namespace
}  // namespace tevra
