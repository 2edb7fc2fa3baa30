// The outbox queue on a real mail database: what a send stores, the undo window, the size
// limits, and the resend/discard of sends whose delivery is unknown.
#include <gtest/gtest.h>

#include <filesystem>

#include "mail/drafts/drafts_table.h"
#include "mail/drafts/staging.h"
#include "mail/host/host_state.h"
#include "mail/outbox/outbox_queue.h"
#include "mail/send/mime_build.h"
#include "mail/store/kv.h"
#include "support/mail_fixture.h"

namespace tevra::outbox {
namespace {

// Takes drafts through queueing, undo, listing, resend and discard, and checks both places a send
// is kept: the outbox row with the built bytes, and a kv entry with the envelope under the row's
// id. No sender runs here, so the tests set states such as in_flight and unconfirmed by SQL and
// then see which calls still act on the row. A draft has to be saved before it is queued, and it
// is refused a second time while its row is pending or unconfirmed. The last two tests use the
// run_ commands on an installed engine, which answer in JSON and plain error strings.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The default draft is awkward on purpose: blanks around the sender, a display name in To, and a
// Bcc that repeats the To address in capitals.
DraftDoc doc(std::string text = "hello") {
  DraftDoc d;
  d.from_addr = " me@example.com ";
  d.to = {"Ann <ann@example.com>"};
  // secret@ appears in no other field, so finding it in the built bytes would mean the Bcc had
  // leaked. ANN@ must be merged with ann@ from To, leaving two envelope recipients.
  d.bcc = {"secret@example.com", "ANN@example.com"};
  d.subject = "Plans";
  d.text = std::move(text);
  return d;
}

class OutboxQueue : public ::testing::Test {
 protected:
  void SetUp() override { fx.account("acc"); }
  // Each call saves a new draft, so two calls with the same document give two ids. If saving
  // fails, the expectation is recorded and the id is empty.
  std::string draft(const DraftDoc& d = doc()) {
    auto id = save_draft(fx.store(), std::nullopt, "acc", std::nullopt, d, kNow);
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    return id.value_or("");
  }
  // Counts rows of every state and account, so 0 means nothing at all is queued.
  std::int64_t rows() { return fx.scalar("SELECT COUNT(*) FROM outbox"); }
  test::MailFixture fx;
};

TEST_F(OutboxQueue, QueueStoresTheBuiltMessageAndTheEnvelope) {
  const auto id = draft();
  // Seconds asked for, against the milliseconds granted: 5, 20 and 30 are kept, while 0, 15 and -5
  // all become 10'000.
  const std::vector<std::pair<std::int64_t, std::int64_t>> delays = {{0, 10'000}, {15, 10'000}, {-5, 10'000},
                                                                     {5, 5'000},  {20, 20'000}, {30, 30'000}};
  for (const auto& [asked, delay] : delays) {
    SCOPED_TRACE(asked);
    auto q = enqueue_outbox(fx.store(), id, asked, kNow);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(q->send_at_ms, kNow + delay);
    EXPECT_EQ(q->draft_id, id);
    EXPECT_EQ(fx.scalar_text("SELECT state FROM outbox"), "pending");
    EXPECT_EQ(fx.scalar("SELECT created_at_ms FROM outbox"), kNow);
    const std::string mime = fx.scalar_text("SELECT mime FROM outbox");
    // The Message-ID is already part of the stored bytes, so sending those bytes again repeats the
    // same id.
    EXPECT_TRUE(send::header_message_id(mime).has_value());
    EXPECT_EQ(mime.find("secret@"), std::string::npos);  // bcc stays out of the bytes ...
    auto env = kv_get(fx.store(), std::string(kEnvelopeKey) + q->outbox_id);
    ASSERT_TRUE(env && *env);
    const auto e = parse_envelope(**env);
    ASSERT_TRUE(e);
    // The blanks around the draft's sender are gone in the envelope.
    EXPECT_EQ(e->from, "me@example.com");
    // ... but is in the envelope fixed now, so later edits to the draft cannot redirect the send.
    EXPECT_EQ(e->to, (std::vector<std::string>{"ann@example.com", "secret@example.com"}));
    // Frees the draft for the next round and empties the table, since the queries above read the
    // outbox without naming a row.
    ASSERT_TRUE(undo_send(fx.store(), q->outbox_id));
  }
}

TEST_F(OutboxQueue, EnvelopeSenderIsTheBareAddressOfTheFrom) {
  struct Case {
    std::optional<std::string> name;
    std::string from;
  };
  for (const auto& c : {Case{std::nullopt, "Ann <ann@x.org>"}, Case{std::nullopt, " ann@x.org "},
                        Case{"Ann", "ann@x.org"}, Case{std::nullopt, "\"Ann, Jr.\" <ann@x.org>"}}) {
    SCOPED_TRACE(c.from);
    DraftDoc d = doc();
    d.from_name = c.name;
    d.from_addr = c.from;
    auto q = enqueue_outbox(fx.store(), draft(d), 5, kNow);
    ASSERT_TRUE(q) << q.error().text();
    auto env = kv_get(fx.store(), std::string(kEnvelopeKey) + q->outbox_id);
    ASSERT_TRUE(env && *env);
    EXPECT_EQ(parse_envelope(**env)->from, "ann@x.org");
  }
}

TEST_F(OutboxQueue, AttachmentsFarOverTheLimitAreRefusedBeforeTheMessageIsBuilt) {
  // Stages a single byte and then stretches the staged file to the wanted size.
  const auto staged = [&](std::uintmax_t size) {
    auto id = stage_attachment_bytes(fx.folder(), std::vector<std::uint8_t>{'x'});
    EXPECT_TRUE(id) << id.error();
    // A sparse file: its size without writing (or later reading) its bytes.
    std::filesystem::resize_file(*staged_attachment_path(fx.folder(), *id), size);
    return OutAttachment{"big.bin", "application/octet-stream", *id};
  };
  // The header fault shows whether the build ran: it would answer invalid_header.
  DraftDoc d = doc();
  d.subject = "Line\r\nBcc: x@example.org";
  d.attachments = {staged(1000)};
  // 1000 bytes pass the size check, so the build runs and trips over the line break in the
  // subject.
  EXPECT_EQ(enqueue_outbox(fx.store(), draft(d), 5, kNow).error().text(), "mail store: invalid_header:Subject");
  // Together these claim 30'000'000 bytes. The bad subject is still there, so too_large can only
  // be the answer if sizes are checked before the build.
  d.attachments = {staged(15'000'000), staged(15'000'000)};
  EXPECT_EQ(enqueue_outbox(fx.store(), draft(d), 5, kNow).error().text(),
            "mail store: too_large:" + std::to_string(kDefaultSizeLimit));
  EXPECT_EQ(rows(), 0);
}

TEST_F(OutboxQueue, RefusalsWriteNothing) {
  const auto id = draft();
  DraftDoc no_rcpt = doc();
  no_rcpt.to.clear();
  // A Bcc alone would count as a recipient, so both lists must be emptied to get
  // missing_recipients.
  no_rcpt.bcc.clear();
  const auto empty = draft(no_rcpt);
  DraftDoc bad = doc();
  bad.cc = {"not an address"};
  const auto broken = draft(bad);
  // This one succeeds and holds the draft, which sets up the draft_is_sending case and accounts
  // for the single row expected at the end.
  ASSERT_TRUE(enqueue_outbox(fx.store(), id, 5, kNow));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {id, "mail store: draft_is_sending"},
      {empty, "mail store: missing_recipients"},
      {broken, "mail store: invalid_address:not an address:Missing domain or user"},
      {"no-such-draft", "mail store: unknown draft no-such-draft"},
  };
  for (const auto& [draft_id, error] : cases) {
    auto q = enqueue_outbox(fx.store(), draft_id, 5, kNow);
    ASSERT_FALSE(q) << draft_id;
    EXPECT_EQ(q.error().text(), error);
  }
  EXPECT_EQ(rows(), 1);
  // A refusal must not leave an envelope behind either: the one entry belongs to the first send.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'outbox_envelope:%'"), 1);
  // A send whose delivery is unknown still holds the draft.
  fx.exec("UPDATE outbox SET state = 'unconfirmed'");
  // The first message may have arrived, so queueing the draft again could deliver it twice.
  EXPECT_EQ(enqueue_outbox(fx.store(), id, 5, kNow).error().text(), "mail store: draft_is_sending");
}

TEST_F(OutboxQueue, SizeLimitIsInclusivePerProvider) {
  // A single 7bit text part: the body adds its bytes one for one, so the size can be set exactly.
  // Measured on a saved draft: saving gives it a Message-ID of fixed length.
  const auto size_of = [&](const std::string& text) {
    auto saved = load_draft(fx.store(), draft(doc(text))).value();
    auto raw = send::build_mime_message(saved->doc, true, fx.folder());
    return raw->size();
  };
  // Everything but the body: headers and the rest, measured with an empty text.
  const std::size_t overhead = size_of("");
  // Builds a body that brings the whole message to exactly total bytes. With 250 bytes left after
  // the overhead it gives two 100-byte lines and 50 times 'b'. The total must not be below the
  // overhead, as the unsigned subtraction would wrap.
  const auto text_of = [&](std::size_t total) {
    std::string t;
    const std::string line = std::string(98, 'a') + "\r\n";
    while (t.size() + line.size() <= total - overhead) t += line;
    t += std::string(total - overhead - t.size(), 'b');
    return t;
  };
  struct Case {
    std::string provider;
    bool graph;
    std::uint64_t limit;
  };
  for (const auto& c : {Case{"gmail", false, kDefaultSizeLimit}, Case{"icloud", false, kIcloudSizeLimit},
                        Case{"outlook", true, kGraphSizeLimit}}) {
    SCOPED_TRACE(c.provider);
    fx.exec("UPDATE accounts SET provider = '" + c.provider + "'");
    // Nothing clears this key again, so the graph case stands last in the list.
    if (c.graph) ASSERT_TRUE(kv_put(fx.store(), "mail_send_graph:acc", "1"));
    EXPECT_EQ(message_size_limit(fx.store(), "acc").value(), c.limit);
    const auto at_limit = draft(doc(text_of(c.limit)));
    const auto over = draft(doc(text_of(c.limit + 1)));
    // Guards the measurement itself: were the filler off by a byte, the two checks below would
    // test the wrong edge.
    ASSERT_EQ(size_of(text_of(c.limit)), c.limit);
    EXPECT_TRUE(enqueue_outbox(fx.store(), at_limit, 5, kNow));
    auto q = enqueue_outbox(fx.store(), over, 5, kNow);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text(), "mail store: too_large:" + std::to_string(c.limit));
  }
  // An unknown account is an error, not a fallback to the default limit.
  EXPECT_EQ(message_size_limit(fx.store(), "nobody").error().text(), "mail store: unknown account nobody");
}

TEST_F(OutboxQueue, UndoOnlyWhilePending) {
  const auto id = draft();
  auto q = enqueue_outbox(fx.store(), id, 10, kNow);
  ASSERT_TRUE(q);
  fx.exec("UPDATE outbox SET state = 'in_flight'");
  EXPECT_EQ(undo_send(fx.store(), q->outbox_id).value(), std::nullopt);  // the sender has it
  EXPECT_EQ(rows(), 1);
  fx.exec("UPDATE outbox SET state = 'pending'");
  // The answer is the draft's id, so the caller can open it again.
  EXPECT_EQ(undo_send(fx.store(), q->outbox_id).value(), id);
  EXPECT_EQ(rows(), 0);
  // The envelope must go with its row, or it would stay in kv with no send to belong to.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'outbox_envelope:%'"), 0);
  EXPECT_TRUE(load_draft(fx.store(), id).value().has_value());  // the draft stays for editing
  // Undoing twice is harmless: with the row gone the answer is empty, not an error.
  EXPECT_EQ(undo_send(fx.store(), q->outbox_id).value(), std::nullopt);
}

TEST_F(OutboxQueue, ListResendAndDiscard) {
  fx.account("other");
  const auto a = draft();
  const auto b = draft();
  auto qa = enqueue_outbox(fx.store(), a, 5, kNow);
  // One millisecond later than the first, so the order of the list is settled.
  auto qb = enqueue_outbox(fx.store(), b, 5, kNow + 1);
  ASSERT_TRUE(qa && qb);
  fx.exec("UPDATE outbox SET account_id = 'other' WHERE id = '" + qb->outbox_id + "'");
  fx.exec("DELETE FROM drafts WHERE id = '" + b + "'");

  auto all = list_outbox(fx.store(), "").value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].subject, "Plans");
  EXPECT_EQ(all[0].to, std::vector<std::string>{"Ann <ann@example.com>"});
  EXPECT_EQ(all[1].subject, "");  // its draft is gone; the row keeps the id
  EXPECT_EQ(all[1].draft_id, b);
  EXPECT_EQ(list_outbox(fx.store(), "other").value().size(), 1u);
  // A row the server has accepted is sent, not waiting: only its settling is left.
  fx.exec("UPDATE outbox SET state = 'sent' WHERE id = '" + qb->outbox_id + "'");
  EXPECT_EQ(list_outbox(fx.store(), "").value().size(), 1u);
  fx.exec("UPDATE outbox SET state = 'pending' WHERE id = '" + qb->outbox_id + "'");

  EXPECT_FALSE(resend_unconfirmed(fx.store(), qa->outbox_id, kNow + 50).value());  // still pending
  // Leaves traces of earlier attempts on the rows, so the resend has something to clear.
  fx.exec("UPDATE outbox SET state = 'unconfirmed', attempts = 3, last_error = 'lost', submitted_at_ms = 7");
  EXPECT_TRUE(resend_unconfirmed(fx.store(), qa->outbox_id, kNow + 50).value());
  // The sum is 0 when attempts is cleared and both times are equal; attempts left at 3 would make
  // it 3.
  EXPECT_EQ(fx.scalar("SELECT attempts + not_before_ms - created_at_ms FROM outbox WHERE id = '" + qa->outbox_id + "'"), 0);
  // Its creation time is now kNow + 50, behind the other row's kNow + 1.
  EXPECT_EQ(list_outbox(fx.store(), "").value().back().id, qa->outbox_id);  // queued last now

  EXPECT_EQ(discard_unconfirmed(fx.store(), qa->outbox_id).value(), std::nullopt);  // pending again
  fx.exec("UPDATE outbox SET state = 'unconfirmed'");
  // Discarding gives up the message as a whole: the draft is deleted too, unlike with undo, which
  // keeps it.
  EXPECT_EQ(discard_unconfirmed(fx.store(), qa->outbox_id).value(), a);
  EXPECT_FALSE(load_draft(fx.store(), a).value().has_value());
  EXPECT_EQ(discard_unconfirmed(fx.store(), "missing").value(), std::nullopt);
}

// A draft whose stored document stopped reading while its send waits: the list still answers,
// naming it, and the unconfirmed row can still be discarded, draft and all.
TEST_F(OutboxQueue, AnUnreadableDraftIsListedAndDiscardedWithoutFailingTheRest) {
  const auto good = draft();
  const auto bad = draft();
  auto qg = enqueue_outbox(fx.store(), good, 5, kNow);
  auto qb = enqueue_outbox(fx.store(), bad, 5, kNow + 1);
  ASSERT_TRUE(qg && qb);
  // Cuts the JSON off after a key, so the document can't be parsed although the draft's row is
  // still there.
  fx.exec("UPDATE drafts SET json = '{\"subject\": ' WHERE id = '" + bad + "'");

  auto listed = list_outbox(fx.store(), "");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].subject, "Plans");
  EXPECT_EQ((*listed)[1].subject, "(unreadable draft)");
  EXPECT_TRUE((*listed)[1].to.empty());
  EXPECT_EQ((*listed)[1].draft_id, bad);
  EXPECT_EQ((*listed)[1].state, "pending");

  fx.exec("UPDATE outbox SET state = 'unconfirmed' WHERE id = '" + qb->outbox_id + "'");
  auto discarded = discard_unconfirmed(fx.store(), qb->outbox_id);
  ASSERT_TRUE(discarded) << discarded.error().text();
  EXPECT_EQ(*discarded, bad);
  // Counted in the table, since loading the draft would have to read the broken document.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM drafts WHERE id = '" + bad + "'"), 0);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_TRUE(load_draft(fx.store(), good).value().has_value());
}

TEST_F(OutboxQueue, CommandsNeedARunningEngineAndValidIds) {
  MailHostState host;
  EXPECT_EQ(run_size_limit(host, "acc").error(), "mail_not_started");
  // The engine shares the fixture's folder and store handle, so the commands see the drafts saved
  // through the fixture.
  install_mail_engine(host, std::make_shared<MailEngine>(MailEngine{"u", fx.folder(), fx.handle()}));
  EXPECT_EQ(run_size_limit(host, "acc").value(), Json(kDefaultSizeLimit));
  // list_outbox itself takes an empty account to mean all of them; the command refuses it.
  EXPECT_EQ(run_list_outbox(host, std::string()).error(), "invalid_id");
  EXPECT_EQ(run_undo_send(host, "").error(), "invalid_id");
  const auto id = draft();
  auto q = run_queue_send(host, {id, 20});
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(run_queue_send(host, {id, 20}).error(), "mail store: draft_is_sending");
  EXPECT_EQ(run_undo_send(host, (*q)["outboxId"].get<std::string>()).value(), Json({{"draftId", id}}));
  // An id with no row gives a null draftId, not an error.
  EXPECT_EQ(run_discard_unconfirmed(host, "x").value(), Json({{"draftId", nullptr}}));
}

// A store with no room answers queueing in the words the account uses for a full disk, naming
// the folder and the store's own cause, and queues nothing; the draft stays to be sent again.
TEST_F(OutboxQueue, QueueingOnAFullDiskSaysSoInWords) {
  MailHostState host;
  install_mail_engine(host, std::make_shared<MailEngine>(MailEngine{"u", fx.folder(), fx.handle()}));
  // Saved before the ceiling is set, and big enough that the built message can't fit into the
  // pages the database already has.
  const auto id = draft(doc(std::string(200'000, 'x')));
  // The engine's own ceiling answers exactly as a full disk does.
  fx.exec("PRAGMA max_page_count = " + std::to_string(fx.scalar("PRAGMA page_count")));
  auto full = run_queue_send(host, {id, 5});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "The disk is full: the message can't be queued in " + fx.folder().string() +
                              " (mail store: database or disk is full). It was not sent; send it again once space "
                              "is freed there.");
  // Lifts the ceiling again so that the last queueing has room.
  fx.exec("PRAGMA max_page_count = 1073741823");
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'outbox_envelope:%'"), 0);
  // The failed attempt must not leave the draft marked as queued, or the retry below would be
  // refused.
  EXPECT_FALSE(load_draft(fx.store(), id).value()->queued);
  EXPECT_TRUE(run_queue_send(host, {id, 5}));
}

}  // namespace
}  // namespace tevra::outbox
