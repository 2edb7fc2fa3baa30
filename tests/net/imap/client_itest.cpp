// The client's IDLE against Dovecot.
#include <gtest/gtest.h>

#include "mail/session/imap_session.h"
#include "mail/session/session_wire.h"
#include "mail/sync/imap_select.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "support/folder_open.h"

namespace tevra::imap {
namespace {

using namespace std::chrono_literals;

TEST(ImapClientDovecot, idle_reports_new_mail_and_is_exempt_from_the_read_limit) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  peers::AsyncRunner run;
  SessionOptions o;
  // Far above a reply's usual milliseconds; connecting (TLS, greeting) is under the connect limit instead.
  o.read_timeout = 1500ms;
  auto s = run(open_imap_session({"localhost", (*dv)->port()}, {LoginKind::Password, (*dv)->user, (*dv)->password}, o));
  ASSERT_TRUE(s) << s.error();
  auto sel = run(select_mailbox(*s, "INBOX"));
  ASSERT_TRUE(sel) << sel.error();
  EXPECT_EQ(sel->exists, 0u);

  ImapClient& c = *SessionWire::client(*s);
  ASSERT_TRUE(run(c.idle_start()));
  // Quiet for longer than the read limit: the wait ends by its own limit, not as an error.
  auto quiet = run(c.idle_wait(3s));
  ASSERT_TRUE(quiet) << quiet.error().description();
  EXPECT_EQ(*quiet, ImapClient::IdleEvent::quiet);

  ASSERT_TRUE((*dv)->save("INBOX", "Subject: new\r\n\r\nhello\r\n"));
  auto news = run(c.idle_wait(20s));
  ASSERT_TRUE(news) << news.error().description();
  EXPECT_EQ(*news, ImapClient::IdleEvent::news);
  auto done = run(c.idle_done());
  ASSERT_TRUE(done) << done.error().description();
  bool saw_exists = false;
  for (const auto& r : c.unsolicited()) saw_exists = saw_exists || r.name == "EXISTS";
  EXPECT_TRUE(saw_exists);

  // The session goes on normally after DONE.
  sel = run(select_mailbox(*s, "INBOX"));
  ASSERT_TRUE(sel) << sel.error();
  EXPECT_EQ(sel->exists, 1u);
  run(logout(*s));
}

}  // namespace
}  // namespace tevra::imap

namespace tevra::imap {
namespace {

TEST(ImapClientDovecot, large_literal_upload_with_and_without_literal_plus) {
  for (const char* caps : {"", "IMAP4rev1 UIDPLUS"}) {
    SCOPED_TRACE(caps);
    auto dv = peers::Dovecot::start({.capabilities = caps});
    ASSERT_TRUE(dv) << dv.error();
    peers::AsyncRunner run;
    auto s = run(open_imap_session({"localhost", (*dv)->port()}, {LoginKind::Password, (*dv)->user, (*dv)->password}));
    ASSERT_TRUE(s) << s.error();
    std::string message = "Subject: big\r\n\r\n";
    while (message.size() < (3u << 20)) message += std::string(998, 'x') + "\r\n";
    Command append("APPEND");
    append.astring("Drafts").atom("(\\Seen)").literal(message);
    auto r = run(SessionWire::client(*s)->run(append));
    ASSERT_TRUE(r) << r.error().description();
    auto status = run(status_mailbox(*s, "Drafts"));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->messages, 1u);
  }
}

}  // namespace
}  // namespace tevra::imap
