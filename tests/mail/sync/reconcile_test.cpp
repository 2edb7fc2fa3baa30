// Gmail label texts to mailbox ids; backfill progress reports.
#include <gtest/gtest.h>

#include "mail/sync/reconcile.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

// Checks two helpers of the sync pass apart from a server: the lookup from Gmail labels to mailbox
// ids, and the progress report that updates the account's row and publishes a sync_status event.
TEST(GmailLabels, label_lookup) {
  GmailLabelMap map{"acc|All", {{"\\inbox", "acc|INBOX"}, {"\\draft", "acc|Drafts"}, {"reisen über", "acc|R"}}};
  // Quotes and case are ignored, beyond ASCII too, and \Drafts finds the key \draft. The second
  // \inbox adds nothing, \Starred has no entry and is dropped, and All Mail's id leads even
  // without labels.
  EXPECT_EQ(gmail_label_mailboxes(map, {"\"\\Inbox\"", "\\inbox", "\\Drafts", "Reisen Über", "\\Starred"}),
            (std::vector<std::string>{"acc|All", "acc|INBOX", "acc|Drafts", "acc|R"}));
  EXPECT_EQ(gmail_label_mailboxes(map, {}), std::vector<std::string>{"acc|All"});
}

TEST(BackfillProgress, stored_and_announced) {
  test::MailFixture fx;
  fx.account("acc");
  fx.exec("UPDATE accounts SET last_error = 'old failure'");
  SyncContext ctx;
  ctx.store = fx.handle();
  ctx.account_id = "acc";
  ctx.events = std::make_shared<MailEventBus>(8);
  auto rx = ctx.events->subscribe();
  report_backfill_progress(ctx, 0.25);
  EXPECT_EQ(fx.scalar_text("SELECT sync_state || ' ' || backfill_progress || ' ' || IFNULL(last_error, '-') "
                           "FROM accounts"), "backfilling 0.25 -");
  auto got = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<MailEvent>(got));
  EXPECT_EQ(mail_event_json(std::get<MailEvent>(got)).dump(),
            R"({"kind":"sync_status","accountId":"acc","state":"backfilling","progress":0.25})");
  // Without a store row the report still goes out.
  ctx.account_id = "gone";
  // The update matches no row here, which must not hold back the event.
  report_backfill_progress(ctx, 1.0);
  EXPECT_TRUE(std::holds_alternative<MailEvent>(rx.try_recv()));
}

}  // namespace
}  // namespace tevra
