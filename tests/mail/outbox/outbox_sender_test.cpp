// The outbox's two sides with scripted submissions and a chosen clock, run one after the other as
// the account task runs them when a delivery wakes the IMAP side: which rows go out, and how each
// answer settles the row and its draft.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "mail/drafts/drafts_table.h"
#include "mail/outbox/outbox_queue.h"
#include "mail/outbox/outbox_sender.h"
#include "mail/outbox/outbox_settling.h"
#include "mail/outbox/sent_copy.h"
#include "mail/store/kv.h"
#include "support/mail_fixture.h"

namespace tevra::outbox {
namespace {

using send::SendFailure;
using send::SendFailureKind;
using send::SendOutcome;

constexpr std::int64_t kNow = 1'800'000'000'000;

SendOutcome failure_of(SendFailureKind kind, std::string text) {
  return std::unexpected(SendFailure{kind, std::move(text)});
}

struct Script {
  std::vector<SendOutcome> smtp_answers;  // consumed in order; sent once empty
  std::vector<SendOutcome> graph_answers;
  bool has_graph = false;
  bool copy_found = false;
  bool copy_unsearchable = false;          // the Sent mailbox can't be searched
  bool search_lost = false;                // the connection goes under the search
  std::vector<std::string> append_refusals;  // the Sent copy's APPENDs refused in order, then saved
  bool answer_lost = false;                  // a refused APPEND's copy was saved all the same
  int copies = 0;                            // Sent copies the server holds
  std::vector<std::pair<std::string, std::vector<std::string>>> smtp_calls;  // from, recipients
  int graph_calls = 0, appended = 0, counts = 0, confirms = 0;
  int delivered = 0;  // SMTP submissions the server accepted with their data ended
  std::vector<std::string> draft_events;
  // Called where the real client reaches the end of the data (success, or an answer lost after it).
  std::function<void()> at_end_of_data;
  // Called where the real client has the server's acceptance and QUIT has not gone yet.
  std::function<void()> after_accepted;
  // What the dialogue answers after an acceptance; unset: success.
  std::optional<SendOutcome> after_acceptance;
  std::function<void()> at_append;
  DeliveredCopies handed_over;  // what the delivery leaves the IMAP side

  OutboxSenderServices services() {
    OutboxSenderServices s;
    s.smtp = [this](const std::string& from, const std::vector<std::string>& to, const std::string&,
                    const send::SubmissionHooks& hooks) -> SendOutcome {
      smtp_calls.emplace_back(from, to);
      SendOutcome a;
      if (!smtp_answers.empty()) {
        a = smtp_answers.front();
        smtp_answers.erase(smtp_answers.begin());
      }
      if (a || a.error().kind == SendFailureKind::unknown) {
        if (at_end_of_data) at_end_of_data();
        if (!hooks.at_end_of_data()) return failure_of(SendFailureKind::transient, "submission_stopped");
      }
      if (!a) return a;
      ++delivered;
      hooks.accepted();
      if (after_accepted) after_accepted();
      return after_acceptance.value_or(SendOutcome{});
    };
    if (has_graph) {
      s.graph = [this](const std::string&) -> SendOutcome {
        ++graph_calls;
        if (graph_answers.empty()) return {};
        auto a = graph_answers.front();
        graph_answers.erase(graph_answers.begin());
        return a;
      };
    }
    s.confirm_sent_copy = [this](const std::string&) -> StoreResult<SentCopySearch> {
      ++confirms;
      if (search_lost) return SentCopySearch::lost;
      if (copy_unsearchable) return SentCopySearch::unknown;
      return copy_found || copies > 0 ? SentCopySearch::found : SentCopySearch::absent;
    };
    s.append_sent_copy = [this](const std::string&) -> Result<void> {
      if (at_append) at_append();
      ++appended;
      if (!append_refusals.empty()) {
        const std::string words = append_refusals.front();
        append_refusals.erase(append_refusals.begin());
        if (answer_lost) ++copies;
        return fail(words);
      }
      ++copies;
      return {};
    };
    s.copy_delays = {.first_ms = 1'000, .max_ms = 4'000};
    s.copies = &handed_over;
    s.draft_changed = [this](std::string_view d) { draft_events.emplace_back(d); };
    s.counts = [this] { ++counts; };
    return s;
  }
};

SendOutcome failure(SendFailureKind kind, std::string text) { return std::unexpected(SendFailure{kind, std::move(text)}); }

// A delivery, then the IMAP side's pass it wakes; each side runs whatever the other did. Their
// reports together, or the first side's failure.
StoreResult<OutboxPassReport> deliver_then_settle(MailStore& store, std::string_view account_id, std::int64_t now,
                                                const OutboxSenderServices& services) {
  auto delivered = deliver_outbox(store, account_id, now, services);
  auto settled = settle_outbox(store, account_id, now, services);
  if (!delivered) return delivered;
  if (!settled) return settled;
  OutboxPassReport both = *delivered;
  for (auto [into, from] : {std::pair{&both.sent, &settled->sent}, {&both.refused, &settled->refused},
                            {&both.retried, &settled->retried}, {&both.unconfirmed, &settled->unconfirmed},
                            {&both.copy_held, &settled->copy_held}})
    into->insert(into->end(), from->begin(), from->end());
  return both;
}

class OutboxSender : public ::testing::Test {
 protected:
  void SetUp() override { fx.account("acc"); }
  // A queued draft due at `due`; answers (outbox id, draft id).
  std::pair<std::string, std::string> queued(std::int64_t due = kNow, std::string text = "hi",
                                             const std::string& account = "acc") {
    DraftDoc d;
    d.from_addr = "me@example.com";
    d.to = {"ann@example.com"};
    d.bcc = {"bob@example.com"};
    d.subject = "S";
    d.text = std::move(text);
    auto id = save_draft(fx.store(), std::nullopt, account, std::nullopt, d, kNow - 60'000);
    auto q = enqueue_outbox(fx.store(), *id, 5, kNow - 60'000);
    EXPECT_TRUE(q) << q.error().text();
    fx.exec("UPDATE outbox SET not_before_ms = " + std::to_string(due) + " WHERE id = '" + q->outbox_id + "'");
    return {q->outbox_id, *id};
  }
  std::string col(const std::string& outbox_id, const std::string& column) {
    return fx.scalar_text("SELECT IFNULL(" + column + ", 'NULL') FROM outbox WHERE id = '" + outbox_id + "'");
  }
  bool row_exists(const std::string& id) { return fx.scalar("SELECT COUNT(*) FROM outbox WHERE id = '" + id + "'") == 1; }
  test::MailFixture fx;
};

TEST_F(OutboxSender, SendsDueRowsWithTheEnvelopeFixedAtQueueTime) {
  const auto [due, due_draft] = queued(kNow);
  const auto [later, later_draft] = queued(kNow + 1);
  // Edited after sending (a stale page): the queued envelope still decides.
  fx.exec("UPDATE drafts SET json = json_set(json, '$.to', json('[\"evil@example.com\"]')) WHERE id = '" + due_draft + "'");
  Script s;
  auto r = deliver_then_settle(fx.store(), "acc", kNow, s.services());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(s.smtp_calls.size(), 1u);
  EXPECT_EQ(s.smtp_calls[0].first, "me@example.com");
  EXPECT_EQ(s.smtp_calls[0].second, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  EXPECT_FALSE(row_exists(due));
  EXPECT_FALSE(load_draft(fx.store(), due_draft).value().has_value());
  EXPECT_TRUE(row_exists(later));
  EXPECT_EQ(s.draft_events, std::vector<std::string>{due_draft});
  EXPECT_EQ(s.counts, 0);
  EXPECT_EQ(s.appended, 1);  // a plain IMAP account keeps its own Sent copy
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'outbox_envelope:%'"), 1);
}

TEST_F(OutboxSender, AnEnvelopeStoredWithTheDisplayTextSendsFromTheBareAddress) {
  const auto [row, draft] = queued(kNow);
  ASSERT_TRUE(kv_put(fx.store(), std::string(kEnvelopeKey) + row,
                     R"({"from":"Me Myself <me@example.com>","to":["ann@example.com"]})"));
  Script s;
  ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow, s.services()));
  ASSERT_EQ(s.smtp_calls.size(), 1u);
  EXPECT_EQ(s.smtp_calls[0].first, "me@example.com");
  EXPECT_EQ(s.smtp_calls[0].second, std::vector<std::string>{"ann@example.com"});
}

TEST_F(OutboxSender, OutcomeTable) {
  struct Case {
    const char* name;
    SendOutcome answer;
    std::int64_t attempts = 0;
    std::int64_t age_ms = 60'000;
    bool copy_found = false;
    // expectations
    std::string state;  // "" = row deleted
    std::string not_before = "";
    std::string attempts_after = "";
    std::optional<std::string> draft_error;  // lastError written into the draft
    bool draft_deleted = false;
    int counts = 0;
  };
  const std::vector<Case> cases = {
      {"first passing failure", failure(SendFailureKind::transient, "network error: x"), 0, 60'000, false, "pending",
       std::to_string(kNow + 2'000), "1", std::nullopt},
      {"late passing failure is capped", failure(SendFailureKind::transient, "t"), 8, 60'000, false, "pending",
       std::to_string(kNow + 300'000), "9", std::nullopt},
      {"passing failure at one day is given back", failure(SendFailureKind::transient, "t"), 0, 86'400'000, false, "",
       "", "", "t"},
      {"refusal is given back", failure(SendFailureKind::permanent, "permanent error (550): no"), 0, 60'000, false, "",
       "", "", "permanent error (550): no"},
      {"unknown and no copy", failure(SendFailureKind::unknown, "network error: eof"), 0, 60'000, false, "unconfirmed",
       std::to_string(kNow + 300'000), "0", std::nullopt, false, 1},
      {"unknown but the copy is there", failure(SendFailureKind::unknown, "network error: eof"), 0, 60'000, true, "", "",
       "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, draft] = queued();
    fx.exec("UPDATE outbox SET attempts = " + std::to_string(c.attempts) +
            ", created_at_ms = " + std::to_string(kNow - c.age_ms) + " WHERE id = '" + id + "'");
    Script s;
    s.smtp_answers = {c.answer};
    s.copy_found = c.copy_found;
    auto r = deliver_then_settle(fx.store(), "acc", kNow, s.services());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(s.counts, c.counts);
    if (c.state.empty()) {
      EXPECT_FALSE(row_exists(id));
    } else {
      EXPECT_EQ(col(id, "state"), c.state);
      EXPECT_EQ(col(id, "not_before_ms"), c.not_before);
      EXPECT_EQ(col(id, "attempts"), c.attempts_after);
      EXPECT_EQ(col(id, "last_error"), c.state == "unconfirmed" ? answer_lost_text(c.answer.error().text)
                                                                  : c.answer.error().text);
      EXPECT_EQ(col(id, "submitted_at_ms"), c.state == "pending" ? "NULL" : std::to_string(kNow));
    }
    auto d = load_draft(fx.store(), draft).value();
    EXPECT_EQ(!d.has_value(), c.draft_deleted);
    if (d) {
      EXPECT_EQ(d->doc.last_error, c.draft_error);
      EXPECT_EQ(d->doc.subject, "S");  // only lastError is written back
    }
    fx.exec("DELETE FROM outbox");
  }
}

// A server that holds each try a minute before failing it: each row's retry is timed from the end
// of its own try, not from the start of the pass, or the delay would have passed before it began.
TEST_F(OutboxSender, APassingFailureWaitsFromWhenItsTryEnded) {
  const auto first = queued().first;
  const auto second = queued().first;
  Script s;
  s.smtp_answers = {failure(SendFailureKind::transient, "timed out"), failure(SendFailureKind::transient, "timed out")};
  std::int64_t clock = kNow;
  OutboxSenderServices services = s.services();
  services.smtp = [&clock, smtp = services.smtp](const std::string& from, const std::vector<std::string>& to,
                                                 const std::string& mime, const send::SubmissionHooks& hooks) {
    clock += 60'000;
    return smtp(from, to, mime, hooks);
  };
  services.clock = [&clock] { return clock; };
  ASSERT_TRUE(deliver_outbox(fx.store(), "acc", kNow, services));
  ASSERT_EQ(s.smtp_calls.size(), 2u);
  const std::map<std::string, std::string> due = {{col(first, "not_before_ms"), first},
                                                  {col(second, "not_before_ms"), second}};
  EXPECT_EQ(due.count(std::to_string(kNow + 60'000 + 2'000)), 1u);
  EXPECT_EQ(due.count(std::to_string(kNow + 120'000 + 2'000)), 1u);
}

// Signed out or removed while a slow server takes the first message: the next is not sent, and
// stays queued untouched for the next sign-in.
TEST_F(OutboxSender, AStoppedAccountClaimsNoFurtherRow) {
  const auto first = queued().first;
  const auto second = queued().first;
  Script s;
  bool stopping = false;
  OutboxSenderServices services = s.services();
  services.smtp = [&stopping, smtp = services.smtp](const std::string& from, const std::vector<std::string>& to,
                                                    const std::string& mime, const send::SubmissionHooks& hooks) {
    stopping = true;
    return smtp(from, to, mime, hooks);
  };
  services.stopping = [&stopping] { return stopping; };
  ASSERT_TRUE(deliver_outbox(fx.store(), "acc", kNow, services));
  ASSERT_EQ(s.smtp_calls.size(), 1u);
  // The one delivered is the first the pass took; which that is, the pass decides.
  const bool first_left = col(first, "state") == "pending";
  const std::string& left = first_left ? first : second;
  EXPECT_EQ(col(first_left ? second : first, "state"), "sent");
  EXPECT_EQ(col(left, "state"), "pending");
  EXPECT_EQ(col(left, "attempts"), "0");
  EXPECT_EQ(col(left, "submitted_at_ms"), "NULL");
}

TEST_F(OutboxSender, OutlookFallsBackToGraph) {
  fx.exec("UPDATE accounts SET provider = 'outlook'");
  const auto rejected = failure(SendFailureKind::permanent, "permanent error (550): 5.7.139 SMTP AUTH disabled");
  {
    const auto [id, draft] = queued();
    Script s;
    s.has_graph = true;
    s.smtp_answers = {rejected};
    ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow, s.services()));
    EXPECT_EQ(s.graph_calls, 1);
    EXPECT_FALSE(row_exists(id));
    EXPECT_EQ(kv_get(fx.store(), "mail_send_graph:acc").value(), "1");
    EXPECT_EQ(s.appended, 0);
  }
  {
    const auto [id, draft] = queued();  // the switch is on: straight to Graph
    Script s;
    s.has_graph = true;
    ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow, s.services()));
    EXPECT_TRUE(s.smtp_calls.empty());
    EXPECT_EQ(s.graph_calls, 1);
  }
  {
    const auto [id, draft] = queued();
    Script s;  // no Graph sender for this account
    ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow, s.services()));
    EXPECT_EQ(load_draft(fx.store(), draft).value()->doc.last_error, "graph_send_unavailable");
  }
  ASSERT_TRUE(kv_delete(fx.store(), "mail_send_graph:acc"));
  {
    const auto [id, draft] = queued(kNow, std::string(3'200'000, 'x'));
    Script s;
    s.has_graph = true;
    s.smtp_answers = {rejected};
    ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow, s.services()));
    EXPECT_EQ(s.graph_calls, 0);
    EXPECT_EQ(load_draft(fx.store(), draft).value()->doc.last_error, "too_large:3145728");
  }
}

// A queued message whose draft row is gone, or that names none, still has its bytes and envelope:
// it goes out from them. Without the envelope it can't, and comes back as a readable draft of the
// row's account instead; a gone draft is never announced as if its message had gone.
TEST_F(OutboxSender, AMessageWhoseDraftIsGoneIsSentFromItsRowOrKeptReadable) {
  struct Case {
    const char* name;
    bool names_no_draft;
    bool keep_envelope;
    std::vector<SendOutcome> answers;
    // expectations
    int delivered;
    const char* rebuilt_error;  // the lastError of the readable draft written back; none: nothing kept
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"draft deleted", false, true, {}, 1, nullptr, "is gone; sending the message as it was queued"},
      {"row names no draft", true, true, {}, 1, nullptr, "names no draft; sending the message as it was queued"},
      {"draft deleted, refused for good", false, true, {failure(SendFailureKind::permanent, "permanent error (550): no")},
       0, "permanent error (550): no; rebuilt from the queued message because its draft was gone", "is gone)"},
      {"draft deleted, no envelope stored", false, false, {}, 0,
       "draft_missing; rebuilt from the queued message because its draft was gone", "failed: draft_missing"},
      {"no draft named, no envelope stored", true, false, {}, 0,
       "draft_missing; rebuilt from the queued message because its draft was gone", "it names no draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [row, draft] = queued();
    fx.exec("DELETE FROM drafts WHERE id = '" + draft + "'");
    if (c.names_no_draft) fx.exec("UPDATE outbox SET draft_id = NULL WHERE id = '" + row + "'");
    if (!c.keep_envelope) fx.exec("DELETE FROM kv WHERE key = '" + std::string(kEnvelopeKey) + row + "'");
    Script s;
    s.smtp_answers = c.answers;
    testing::internal::CaptureStderr();
    auto r = deliver_then_settle(fx.store(), "acc", kNow, s.services());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(s.delivered, c.delivered);
    for (const auto& call : s.smtp_calls) {
      EXPECT_EQ(call.first, "me@example.com");
      EXPECT_EQ(call.second, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
    }
    EXPECT_FALSE(row_exists(row));
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'outbox_envelope:%'"), 0);
    EXPECT_NE(err.find("[mail] outbox " + row), std::string::npos) << err;
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    const auto scan = scan_drafts(fx.store(), DraftFilter::AccountOrAll, "acc").value();
    if (c.rebuilt_error) {
      ASSERT_EQ(scan.drafts.size(), 1u) << "the message is in a readable draft";
      const DraftRecord& kept = scan.drafts.front();
      EXPECT_EQ(kept.account_id, "acc");
      EXPECT_EQ(kept.doc.subject, "S");
      EXPECT_EQ(kept.doc.text, "hi");
      EXPECT_EQ(kept.doc.to, std::vector<std::string>{"ann@example.com"});
      EXPECT_EQ(kept.doc.last_error, c.rebuilt_error);
      EXPECT_FALSE(kept.queued);
      EXPECT_EQ(s.draft_events, std::vector<std::string>{kept.id});
    } else {
      EXPECT_TRUE(scan.drafts.empty());
      EXPECT_EQ(s.draft_events, c.names_no_draft ? std::vector<std::string>{} : std::vector<std::string>{draft});
    }
    fx.exec("DELETE FROM drafts");
  }
}

// Settling a delivered message is one change: the row, its envelope and its draft go together or
// not at all. When the store refuses it (a full disk), the row stays marked 'sent', so nothing
// sends the message again, and the next pass settles it; however delivery became known.
TEST_F(OutboxSender, ADeliveredMessageIsSettledWholeOrStaysMarkedSent) {
  struct Fault {
    const char* name;
    const char* trigger;
  };
  const Fault faults[] = {
      {"the outbox row", "CREATE TRIGGER refuse BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'disk full'); END"},
      {"the envelope", "CREATE TRIGGER refuse BEFORE DELETE ON kv WHEN OLD.key LIKE 'outbox_envelope:%' "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END"},
      {"the draft", "CREATE TRIGGER refuse BEFORE DELETE ON drafts BEGIN SELECT RAISE(ABORT, 'disk full'); END"},
  };
  struct Known {
    const char* name;
    SendOutcome answer;
    bool copy_found;
    bool unconfirmed_before;
  };
  const Known ways[] = {
      {"accepted", SendOutcome{}, false, false},
      {"answer lost, copy found", failure(SendFailureKind::unknown, "network error: eof"), true, false},
      {"unconfirmed, copy found", SendOutcome{}, true, true},
  };
  for (const auto& fault : faults) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(fault.name) + ", " + way.name);
      const auto [row, draft] = queued();
      if (way.unconfirmed_before)
        fx.exec("UPDATE outbox SET state = 'unconfirmed', submitted_at_ms = " + std::to_string(kNow - 1'000) +
                " WHERE id = '" + row + "'");
      fx.exec(fault.trigger);
      Script s;
      s.smtp_answers = {way.answer};
      s.copy_found = way.copy_found;
      auto failed = deliver_then_settle(fx.store(), "acc", kNow, s.services());
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().text(), "mail store: disk full");
      EXPECT_EQ(col(row, "state"), "sent");
      EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key = '" + std::string(kEnvelopeKey) + row + "'"), 1);
      const auto kept = load_draft(fx.store(), draft).value();
      ASSERT_TRUE(kept.has_value()) << "the draft stays with its row";
      EXPECT_TRUE(kept->queued) << "and can't be sent again meanwhile";
      EXPECT_EQ(kept->doc.last_error, std::nullopt);
      EXPECT_TRUE(list_outbox(fx.store(), "acc").value().empty()) << "a delivered message is not offered again";

      fx.exec("DROP TRIGGER refuse");
      Script later;
      later.copy_found = true;
      auto settled = deliver_then_settle(fx.store(), "acc", kNow + 1'000, later.services());
      ASSERT_TRUE(settled) << settled.error().text();
      EXPECT_TRUE(later.smtp_calls.empty()) << "sent once";
      EXPECT_EQ(settled->sent, std::vector<std::string>{row});
      EXPECT_FALSE(row_exists(row));
      EXPECT_FALSE(load_draft(fx.store(), draft).value().has_value());
      EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'outbox_envelope:%'"), 0);
      EXPECT_EQ(later.draft_events, std::vector<std::string>{draft});
    }
  }
}

// A store failure in the middle of a send ends the pass with the row claimed. The account's next
// pass takes it back: a message whose data never ended is sent, one the server accepted is found by
// its Sent copy (written although the store could not record the acceptance) and settled; neither
// twice. Only a pass that holds the account's turn takes rows back, and only its account's.
TEST_F(OutboxSender, ARowLeftClaimedByAFailedPassIsTakenBackByTheNext) {
  struct Case {
    const char* name;
    const char* trigger;
    int delivered_first;
    int appended_first;  // Sent copies written by the failed pass
    int delivered_next;
  };
  const Case cases[] = {
      {"before the end of the data",
       "CREATE TRIGGER refuse BEFORE UPDATE OF submitted_at_ms ON outbox WHEN NEW.submitted_at_ms IS NOT NULL "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       0, 0, 1},
      {"after the server accepted",
       "CREATE TRIGGER refuse BEFORE UPDATE OF state ON outbox WHEN NEW.state = 'sent' "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       1, 1, 0},
  };
  fx.account("other");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Another account's row in flight: its own pass is at work on it.
    const auto [elsewhere, elsewhere_draft] = queued(kNow, "hi", "other");
    fx.exec("UPDATE outbox SET state = 'in_flight' WHERE id = '" + elsewhere + "'");
    const auto [row, draft] = queued();
    fx.exec(c.trigger);
    OutboxPasses passes;
    Script s;
    auto services = s.services();
    services.passes = &passes;
    auto failed = deliver_then_settle(fx.store(), "acc", kNow, services);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "mail store: disk full");
    EXPECT_EQ(s.delivered, c.delivered_first);
    EXPECT_EQ(s.appended, c.appended_first);
    EXPECT_EQ(col(row, "state"), "in_flight");
    fx.exec("DROP TRIGGER refuse");

    // Without the turn a pass can't know the row is left over: it stays as it is.
    Script unturned;
    ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow + 1'000, unturned.services()));
    EXPECT_TRUE(unturned.smtp_calls.empty());
    EXPECT_EQ(col(row, "state"), "in_flight");

    // The copy the failed pass wrote is in the Sent mailbox.
    Script next;
    next.copy_found = c.appended_first > 0;
    auto services_next = next.services();
    services_next.passes = &passes;
    auto r = deliver_then_settle(fx.store(), "acc", kNow + 1'000, services_next);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->busy);
    EXPECT_EQ(next.delivered, c.delivered_next);
    EXPECT_FALSE(row_exists(row));
    EXPECT_FALSE(load_draft(fx.store(), draft).value().has_value());
    EXPECT_EQ(col(elsewhere, "state"), "in_flight");
    fx.exec("DELETE FROM outbox");
  }
}

// A draft whose document stopped reading while its send waited: the message goes out from its
// stored bytes and envelope, or the row is settled with its reason; never left in flight. The
// damaged document itself is kept until the message is out, and a message given back is kept
// readable in a draft of its own.
TEST_F(OutboxSender, AnUnreadableDraftIsSentFromTheQueuedMessageOrGivenBackWithItsReason) {
  constexpr const char* kBroken = R"({"subject": )";
  struct Case {
    const char* name;
    std::vector<SendOutcome> answers;
    bool keep_envelope = true;
    // expectations
    bool submitted = true;
    std::string state;     // "" = row deleted
    bool draft_kept = true;
    const char* logged;    // in the line about the row
    const char* rebuilt_error = nullptr;  // the lastError of a readable draft written back
    std::vector<std::string> rebuilt_bcc = {};
  };
  const std::vector<Case> cases = {
      {"accepted", {SendOutcome{}}, true, true, "", false, "sending the message as it was queued"},
      {"refused", {failure(SendFailureKind::permanent, "permanent error (550): no")}, true, true, "", true,
       "failed: permanent error (550): no (draft ",
       "permanent error (550): no; rebuilt from the queued message because its draft could not be read",
       {"bob@example.com"}},
      {"passing failure", {failure(SendFailureKind::transient, "network error: x")}, true, true, "pending", true,
       "sending the message as it was queued"},
      // Without the envelope the blind copies are not known; the rest of the message is.
      {"no envelope stored with it", {}, false, false, "", true, "failed: draft_unreadable (draft ",
       "draft_unreadable; rebuilt from the queued message because its draft could not be read", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [bad, bad_draft] = queued(kNow - 1);  // due first: the scripted answer is its own
    const auto [good, good_draft] = queued();
    fx.exec(std::string("UPDATE drafts SET json = '") + kBroken + "' WHERE id = '" + bad_draft + "'");
    if (!c.keep_envelope) fx.exec("DELETE FROM kv WHERE key = '" + std::string(kEnvelopeKey) + bad + "'");
    Script s;
    s.smtp_answers = c.answers;
    testing::internal::CaptureStderr();
    auto r = deliver_then_settle(fx.store(), "acc", kNow, s.services());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().text();
    // The readable one beside it goes out whatever happens to the other.
    EXPECT_FALSE(row_exists(good));
    EXPECT_EQ(s.smtp_calls.size(), c.submitted ? 2u : 1u);
    for (const auto& call : s.smtp_calls) {
      EXPECT_EQ(call.first, "me@example.com");
      EXPECT_EQ(call.second, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
    }
    if (c.state.empty()) {
      EXPECT_FALSE(row_exists(bad));
    } else {
      EXPECT_EQ(col(bad, "state"), c.state);
      EXPECT_EQ(col(bad, "last_error"), "network error: x");
    }
    EXPECT_EQ(fx.scalar_text("SELECT IFNULL((SELECT json FROM drafts WHERE id = '" + bad_draft + "'), 'gone')"),
              c.draft_kept ? kBroken : "gone");
    EXPECT_NE(err.find("[mail] outbox " + bad), std::string::npos) << err;
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    if (c.state.empty()) EXPECT_NE(std::find(s.draft_events.begin(), s.draft_events.end(), bad_draft), s.draft_events.end());
    const auto scan = scan_drafts(fx.store(), DraftFilter::AccountOrAll, "acc").value();
    if (c.rebuilt_error) {
      ASSERT_EQ(scan.drafts.size(), 1u) << "the message given back is in a readable draft";
      const DraftRecord& kept = scan.drafts.front();
      EXPECT_EQ(kept.doc.text, "hi");
      EXPECT_EQ(kept.doc.subject, "S");
      EXPECT_EQ(kept.doc.to, std::vector<std::string>{"ann@example.com"});
      EXPECT_EQ(kept.doc.bcc, c.rebuilt_bcc);
      EXPECT_EQ(kept.doc.last_error, c.rebuilt_error);
      EXPECT_NE(std::find(s.draft_events.begin(), s.draft_events.end(), kept.id), s.draft_events.end());
    } else {
      EXPECT_TRUE(scan.drafts.empty());
    }
    fx.exec("DELETE FROM outbox");
    fx.exec("DELETE FROM drafts");
  }
}

TEST_F(OutboxSender, UnconfirmedRowsAreLookedForWithinADay) {
  struct Case {
    std::optional<std::int64_t> submitted;
    bool checked;
  };
  const std::vector<Case> cases = {{kNow - 1'000, true}, {std::nullopt, true}, {kNow - 86'400'000, false}};
  for (const auto& c : cases) {
    const auto [id, draft] = queued();
    fx.exec("UPDATE outbox SET state = 'unconfirmed', not_before_ms = " + std::to_string(kNow) +
            ", submitted_at_ms = " + (c.submitted ? std::to_string(*c.submitted) : std::string("NULL")) +
            " WHERE id = '" + id + "'");
    Script s;
    auto r = deliver_then_settle(fx.store(), "acc", kNow, s.services());
    ASSERT_TRUE(r);
    EXPECT_EQ(s.confirms, c.checked ? 1 : 0);
    EXPECT_EQ(col(id, "not_before_ms"), std::to_string(c.checked ? kNow + 300'000 : kNow));
    EXPECT_EQ(s.counts, c.checked ? 1 : 0);
    fx.exec("DELETE FROM outbox");
  }
}

// Where a stop would leave each row: not yet marked while the data is still going out, marked
// submitted at the end of the data, 'sent' as soon as the server accepts, before QUIT goes and
// before the Sent copy is written.
TEST_F(OutboxSender, MarksTheRowAtTheEndOfTheDataAndTheAcceptanceBeforeQuit) {
  const auto [id, draft] = queued();
  Script s;
  std::string at_end, at_accepted, at_append;
  s.at_end_of_data = [&] { at_end = col(id, "state") + "/" + col(id, "submitted_at_ms"); };
  s.after_accepted = [&] { at_accepted = col(id, "state") + "/" + col(id, "submitted_at_ms"); };
  s.at_append = [&] { at_append = col(id, "state") + "/" + col(id, "submitted_at_ms"); };
  ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow, s.services()));
  EXPECT_EQ(at_end, "in_flight/NULL");
  EXPECT_EQ(at_accepted, "sent/" + std::to_string(kNow));
  EXPECT_EQ(at_append, "sent/" + std::to_string(kNow));
  EXPECT_FALSE(row_exists(id));
  EXPECT_FALSE(load_draft(fx.store(), draft).value().has_value());
}

// Once the server accepted the message, the end of the dialogue (QUIT unanswered, the connection
// lost) changes nothing: the message is settled as sent, with its Sent copy, never unconfirmed.
TEST_F(OutboxSender, WhatTheDialogueSaysAfterTheAcceptanceChangesNothing) {
  const struct {
    const char* name;
    SendOutcome after;
  } cases[] = {
      {"QUIT answered", SendOutcome{}},
      {"QUIT unanswered", failure(SendFailureKind::unknown, "network error: timed out")},
      {"a passing failure", failure(SendFailureKind::transient, "network error: reset")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, draft] = queued();
    Script s;
    s.after_acceptance = c.after;
    testing::internal::CaptureStderr();
    auto r = deliver_then_settle(fx.store(), "acc", kNow, s.services());
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->sent, std::vector<std::string>{id});
    EXPECT_TRUE(r->unconfirmed.empty());
    EXPECT_TRUE(r->retried.empty());
    EXPECT_EQ(s.delivered, 1);
    EXPECT_EQ(s.appended, 1);
    EXPECT_EQ(s.confirms, 0);
    EXPECT_FALSE(row_exists(id));
    EXPECT_FALSE(load_draft(fx.store(), draft).value().has_value());
    EXPECT_EQ(s.draft_events, std::vector<std::string>{draft});
  }
}

TEST_F(OutboxSender, RowsAcceptedBeforeAStopGetOneSentCopyAndAreSettled) {
  struct Case {
    const char* name;
    const char* provider;
    bool copy_found;
    int appended;
  } cases[] = {
      {"copy missing: written", "imap", false, 1},
      {"copy already there: not written again", "imap", true, 0},
      {"a provider that files its own copy", "gmail", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.exec(std::string("UPDATE accounts SET provider = '") + c.provider + "'");
    const auto [id, draft] = queued(kNow + 600'000);  // accepted rows are finished whatever their time
    fx.exec("UPDATE outbox SET state = 'sent', submitted_at_ms = " + std::to_string(kNow - 5'000) + " WHERE id = '" +
            id + "'");
    Script s;
    s.copy_found = c.copy_found;
    auto r = deliver_then_settle(fx.store(), "acc", kNow, s.services());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(s.smtp_calls.empty());
    EXPECT_EQ(s.appended, c.appended);
    EXPECT_FALSE(row_exists(id));
    EXPECT_FALSE(load_draft(fx.store(), draft).value().has_value());
    EXPECT_EQ(s.draft_events, std::vector<std::string>{draft});
  }
}

TEST_F(OutboxSender, ARowThatLeftFlightUnderThePassIsNotFinished) {
  const auto [id, draft] = queued();
  Script s;
  // Another start put the row back while its data was going out: the data is not ended.
  s.at_end_of_data = [&, id = id] { fx.exec("UPDATE outbox SET state = 'pending' WHERE id = '" + id + "'"); };
  ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow, s.services()));
  EXPECT_EQ(col(id, "state"), "pending");
  EXPECT_EQ(col(id, "submitted_at_ms"), "NULL");
  EXPECT_TRUE(load_draft(fx.store(), draft).value().has_value());
  EXPECT_TRUE(s.draft_events.empty());
}

// A delivered message whose Sent copy the server refuses is kept (never sent again) and its copy
// tried again with a growing wait, until one copy is saved.
TEST_F(OutboxSender, ARefusedSentCopyKeepsTheDeliveredMessageUntilOneCopyIsSaved) {
  const auto [id, draft] = queued();
  Script s;
  s.append_refusals = {"imap:[TRYCREATE] Mailbox doesn't exist: Sent", "imap:[OVERQUOTA] Quota exceeded"};
  const auto pass = [&](std::int64_t at) {
    auto r = deliver_then_settle(fx.store(), "acc", at, s.services());
    EXPECT_TRUE(r) << r.error().text();
  };

  pass(kNow);
  ASSERT_EQ(s.smtp_calls.size(), 1u);
  EXPECT_EQ(s.appended, 1);
  ASSERT_TRUE(row_exists(id)) << "the only record of the message went with the refused copy";
  EXPECT_EQ(col(id, "state"), "sent");
  EXPECT_EQ(col(id, "copy_attempts"), "1");
  EXPECT_EQ(col(id, "copy_error"), "imap:[TRYCREATE] Mailbox doesn't exist: Sent");
  EXPECT_EQ(col(id, "copy_due_ms"), std::to_string(kNow + 1'000));
  // The draft goes at once: nothing offers to send the message again.
  EXPECT_EQ(col(id, "draft_id"), "NULL");
  EXPECT_FALSE(load_draft(fx.store(), draft).value().has_value());
  EXPECT_EQ(s.draft_events, std::vector<std::string>{draft});
  EXPECT_EQ(s.counts, 1);
  auto held = list_held_sent_copies(fx.store(), "acc");
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].subject, "S");
  EXPECT_EQ((*held)[0].to, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ((*held)[0].text, "hi");
  EXPECT_EQ(list_outbox(fx.store(), "acc").value().size(), 0u) << "not offered for undo or resend";

  pass(kNow + 999);  // not due yet
  EXPECT_EQ(s.appended, 1);

  pass(kNow + 1'000);
  EXPECT_EQ(s.appended, 2);
  EXPECT_EQ(col(id, "copy_attempts"), "2");
  EXPECT_EQ(col(id, "copy_error"), "imap:[OVERQUOTA] Quota exceeded");
  EXPECT_EQ(col(id, "copy_due_ms"), std::to_string(kNow + 1'000 + 2'000)) << "the wait grows";

  pass(kNow + 3'000);
  EXPECT_EQ(s.appended, 3);
  EXPECT_EQ(s.copies, 1);
  EXPECT_FALSE(row_exists(id));
  EXPECT_EQ(s.smtp_calls.size(), 1u) << "a delivered message is never sent again";
  EXPECT_EQ(s.counts, 3) << "the outbox count drops once the copy is saved";
}

// A copy whose APPEND timed out ends the connection: it is charged with that, but the copies after
// it, whose APPEND never left, wait for the next session untouched and are appended then without a
// look, each once.
TEST_F(OutboxSender, CopiesWhoseAppendNeverLeftWaitUnchargedForTheNextSession) {
  const std::string rows[] = {queued().first, queued().first, queued().first};
  Script s;
  s.append_refusals = {"imap:no answer in time", std::string(kSentCopyNotSent)};
  ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow, s.services()));
  EXPECT_EQ(s.appended, 2) << "nothing more is tried on a connection that is gone";
  std::vector<std::string> charged, left;
  for (const std::string& id : rows) {
    EXPECT_EQ(col(id, "state"), "sent");
    (col(id, "copy_attempts") == "0" ? left : charged).push_back(id);
  }
  ASSERT_EQ(charged.size(), 1u);
  EXPECT_EQ(col(charged[0], "copy_error"), "imap:no answer in time");
  for (const std::string& id : left) EXPECT_EQ(col(id, "copy_error"), "NULL");

  // The next session: the two left go at once, without a look; the one charged waits its delay.
  const int confirms_before = s.confirms;
  auto next = settle_outbox(fx.store(), "acc", kNow + 1, s.services());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(s.appended, 4);
  EXPECT_EQ(s.confirms, confirms_before);
  for (const std::string& id : left) EXPECT_FALSE(row_exists(id));
  EXPECT_TRUE(row_exists(charged[0]));
  EXPECT_EQ(s.smtp_calls.size(), 3u) << "each delivered once";
}

// Messages the server accepted and the store could not record: when the first one's Sent copy
// can't leave (the connection is gone), neither it nor the next is dropped; the next session writes
// each once, so the look for their rows finds them.
TEST_F(OutboxSender, UnrecordedCopiesWhoseAppendNeverLeftAreKeptForTheNextSession) {
  Script s;
  s.handed_over.unrecorded("acc", "first message");
  s.handed_over.unrecorded("acc", "second message");
  s.append_refusals = {std::string(kSentCopyNotSent)};
  ASSERT_TRUE(settle_outbox(fx.store(), "acc", kNow, s.services()));
  EXPECT_EQ(s.appended, 1) << "nothing more is tried on a connection that is gone";
  EXPECT_EQ(s.copies, 0);
  for (std::int64_t session = 1; session <= 2; ++session)
    ASSERT_TRUE(settle_outbox(fx.store(), "acc", kNow + session, s.services()));
  EXPECT_EQ(s.appended, 3);
  EXPECT_EQ(s.copies, 2);
}

// A message the server accepted and the store could not record: a Sent copy the server refuses, or
// whose APPEND gets no answer, is kept, said, and tried again after its wait, looked for first, so
// that an APPEND whose answer was lost still leaves one copy.
TEST_F(OutboxSender, AnUnrecordedMessagesRefusedSentCopyIsKeptToldAndTriedAgain) {
  struct Case {
    const char* name;
    const char* words;
    bool answer_lost;  // the copy was saved all the same
    int appended;      // APPENDs in all
  } cases[] = {
      {"refused", "imap:[OVERQUOTA] Quota exceeded", false, 2},
      {"no answer, the copy saved all the same", "imap:io: timed out", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.handed_over.unrecorded("acc", "Message-ID: <accepted-1@example.com>\r\nSubject: S\r\n\r\nhi\r\n");
    s.append_refusals = {c.words};
    s.answer_lost = c.answer_lost;
    testing::internal::CaptureStderr();
    const bool first = settle_outbox(fx.store(), "acc", kNow, s.services()).has_value();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first);
    EXPECT_EQ(s.appended, 1);
    EXPECT_NE(err.find("<accepted-1@example.com>"), std::string::npos) << err;
    EXPECT_NE(err.find(c.words), std::string::npos) << "the refusal is not said: " << err;

    ASSERT_TRUE(settle_outbox(fx.store(), "acc", kNow + 999, s.services()));
    EXPECT_EQ(s.appended, 1) << "tried again before its wait";
    ASSERT_TRUE(settle_outbox(fx.store(), "acc", kNow + 1'000, s.services()));
    EXPECT_EQ(s.confirms, 1) << "not looked for before it was tried again";
    EXPECT_EQ(s.appended, c.appended);
    EXPECT_EQ(s.copies, 1);
    ASSERT_TRUE(settle_outbox(fx.store(), "acc", kNow + 100'000, s.services()));
    EXPECT_EQ(s.appended, c.appended) << "kept after it was saved";
  }
}

// A search the connection went under says nothing of the copy: a held copy keeps its count, its
// words and its wait, an unconfirmed row its next look, and nothing more goes on that connection.
TEST_F(OutboxSender, ASentSearchTheConnectionWentUnderCostsNothing) {
  struct Case {
    const char* name;
    bool held;  // else unconfirmed
  } cases[] = {{"a copy held after a refusal", true}, {"an unconfirmed row", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, draft] = queued();
    Script s;
    if (c.held) {
      s.append_refusals = {"imap:[OVERQUOTA] Quota exceeded"};
      ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow, s.services()));
      ASSERT_EQ(col(id, "copy_attempts"), "1");
    } else {
      fx.exec("UPDATE outbox SET state = 'unconfirmed', submitted_at_ms = " + std::to_string(kNow - 1'000) +
              " WHERE id = '" + id + "'");
    }
    const std::string before = col(id, "state") + " " + col(id, "copy_attempts") + " " + col(id, "copy_error") + " " +
                               col(id, "copy_due_ms") + " " + col(id, "not_before_ms");
    const int appended = s.appended;
    s.search_lost = true;
    for (std::int64_t later : {1'000, 10'000}) {
      ASSERT_TRUE(settle_outbox(fx.store(), "acc", kNow + later, s.services()));
      EXPECT_EQ(col(id, "state") + " " + col(id, "copy_attempts") + " " + col(id, "copy_error") + " " +
                    col(id, "copy_due_ms") + " " + col(id, "not_before_ms"),
                before);
    }
    EXPECT_EQ(s.appended, appended);
    s.search_lost = false;
    s.copy_found = true;
    ASSERT_TRUE(settle_outbox(fx.store(), "acc", kNow + 10'000, s.services()));
    EXPECT_FALSE(row_exists(id)) << "the next session's look settles it";
    EXPECT_EQ(s.smtp_calls.size(), c.held ? 1u : 0u);
  }
}

// Before a copy is tried again the Sent mailbox is searched: a copy whose APPEND answer was lost is
// not written twice, and a search that can't be made waits instead of appending blind.
TEST_F(OutboxSender, ARefusedSentCopyIsLookedForBeforeItIsAppendedAgain) {
  struct Case {
    const char* name;
    bool answer_lost;
    bool unsearchable;
    int appended;  // APPENDs in all, the first included
    bool settled;
  } cases[] = {
      {"the answer was lost but the copy landed", true, false, 1, true},
      {"the copy is not there: appended again", false, false, 2, true},
      {"the Sent mailbox can't be searched: it waits", false, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, draft] = queued();
    Script s;
    s.append_refusals = {"imap:[OVERQUOTA] Quota exceeded"};
    s.answer_lost = c.answer_lost;
    ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow, s.services()));
    ASSERT_TRUE(row_exists(id));
    s.copy_unsearchable = c.unsearchable;
    ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow + 1'000, s.services()));
    EXPECT_EQ(s.appended, c.appended);
    EXPECT_EQ(s.copies, c.settled || c.answer_lost ? 1 : 0);
    EXPECT_EQ(row_exists(id), !c.settled);
    if (!c.settled) {
      EXPECT_EQ(col(id, "copy_error"), "imap:[OVERQUOTA] Quota exceeded") << "the server's words stay";
      EXPECT_EQ(col(id, "copy_attempts"), "2");
    }
    EXPECT_EQ(s.smtp_calls.size(), 1u);
    fx.exec("DELETE FROM outbox");
  }
}

// A stop (or a kill) leaves the held row as it was: the next start tries its copy, never its sending.
TEST_F(OutboxSender, AHeldSentCopyOutlivesARestart) {
  const auto [id, draft] = queued();
  Script first;
  first.append_refusals = {"imap:[OVERQUOTA] Quota exceeded"};
  ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow, first.services()));
  // What a host start does to the rows it finds.
  fx.exec("UPDATE outbox SET state = 'unconfirmed' WHERE state = 'in_flight' AND submitted_at_ms IS NOT NULL");
  fx.exec("UPDATE outbox SET state = 'pending' WHERE state = 'in_flight'");
  Script later;
  OutboxPasses passes;
  auto again = later.services();
  again.passes = &passes;
  ASSERT_TRUE(deliver_then_settle(fx.store(), "acc", kNow + 1'000, again));
  EXPECT_TRUE(later.smtp_calls.empty());
  EXPECT_EQ(later.appended, 1);
  EXPECT_FALSE(row_exists(id));
}

}  // namespace
}  // namespace tevra::outbox
