// A queued message read back into a draft: what the builder wrote comes back field for field, and
// a message whose draft broke is kept readable when it leaves the queue unsent.
#include <gtest/gtest.h>

#include "mail/drafts/drafts_table.h"
#include "mail/drafts/staging.h"
#include "mail/host/host_state.h"
#include "mail/outbox/outbox_queue.h"
#include "mail/outbox/queued_draft.h"
#include "mail/send/address_parse.h"
#include "mail/send/envelope_sender.h"
#include "mail/send/mime_build.h"
#include "support/mail_fixture.h"

namespace tevra::outbox {
namespace {

// A fixed time in milliseconds. Tests that take a message off the queue pass kNow + 1 where the
// write time matters, so it can be told from the time of queueing.
constexpr std::int64_t kNow = 1'700'000'000'000;
// JSON cut off after its first key, so it does not parse as a draft document. It holds no single
// quote, which lets it be spliced into an SQL literal as it stands.
constexpr const char* kBroken = R"({"subject": )";

// A failed read comes back as text in angle brackets, so a comparison with the expected content
// fails and prints the reason instead of dereferencing an empty result.
std::string staged_bytes(const std::filesystem::path& root, const std::string& id) {
  auto bytes = read_staged_attachment(root, id);
  return bytes ? *bytes : "<unreadable: " + bytes.error() + ">";
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failure the test goes on with an empty id.
std::string stage(const std::filesystem::path& root, const std::string& content) {
  auto id = stage_attachment_bytes(root, std::vector<std::uint8_t>(content.begin(), content.end()));
  EXPECT_TRUE(id) << id.error();
  return id.value_or("");
}

// The mailboxes an address list names, display names and all, however each entry is written.
std::vector<Address> mailboxes(const std::vector<std::string>& entries) {
  auto parsed = send::parse_mailbox_list(entries);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed.value_or(std::vector<Address>{});
}

TEST(RebuildDraft, gives_back_what_the_builder_wrote) {
  test::MailFixture fx;
  // The length is passed because the literal has a zero byte after "%PDF", where a plain C string
  // would end: 4 + 4 control or high bytes + 7 for " binary" makes 15.
  const std::string binary("%PDF\x00\xff\xfe\x01 binary", 15);
  // 249 characters on one line, far past the 76 that an encoded mail line may hold, with non-ASCII
  // letters in the middle and two spaces at the end. Wrapping that is not undone, or trimming of
  // line ends, would show in the text comparison.
  const std::string long_line = std::string(150, 'a') + " Grüße " + std::string(90, 'b') + "  ";
  struct Case {
    const char* name;
    DraftDoc doc;
    // Kept apart from doc.attachments, which the loop below fills once the bytes are staged and
    // have ids. The contents here are what the rebuilt files are compared with.
    std::vector<std::pair<std::string, std::string>> files;  // name, content: staged and attached
  };
  std::vector<Case> cases;
  {
    DraftDoc d;
    // The display name sits inside the address here and from_name is unset; the next case gives
    // the two apart.
    d.from_addr = "Alice Example <alice@example.test>";
    d.to = {"Bob <bob@example.org>"};
    d.subject = "Plans";
    d.text = "Line one\nLine two\n\nBye";
    cases.push_back({"plain text", d, {}});
  }
  {
    DraftDoc d;
    d.from_name = "Älice";
    d.from_addr = "alice@example.test";
    // The comma is inside the quoted name, so a list split at each comma would turn this one
    // mailbox into two.
    d.to = {"\"Doe, John\" <john@example.org>", "ann@example.com"};
    d.cc = {"Zoë Ünal <zoe@example.net>", "\"Q \\\"the\\\" Z\" <q@example.net>"};
    d.bcc = {"hidden@example.com", "ANN@example.com"};
    d.subject = "Grüße – the plan, revised";
    d.text = long_line + "\n\u00e9t\u00e9\n";
    cases.push_back({"names to quote, copies, non-ASCII and a long line", d, {}});
  }
  {
    DraftDoc d;
    d.from_addr = "alice@example.test";
    d.to = {"bob@example.org"};
    d.subject = "Re: Lunch";
    d.text = "Sounds good.";
    d.html = "<p>Sounds <b>good</b>.</p>";
    d.in_reply_to = "<parent@example.org>";
    d.references = {"<root@example.org>", "<parent@example.org>"};
    // A given id must survive as it is; cases that leave it empty get a generated one in the loop.
    d.message_id = "<given-1@example.test>";
    cases.push_back({"a reply with HTML", d, {}});
  }
  {
    DraftDoc d;
    d.from_addr = "alice@example.test";
    d.to = {"bob@example.org"};
    d.subject = "Files";
    d.text = "Two files attached.";
    // The text file mixes CRLF with a bare LF, so any tidying of line ends on the way through the
    // message would change its bytes.
    cases.push_back({"attachments", d, {{"report.pdf", binary}, {"notes.txt", "first\r\nsecond\n"}}});
  }
  {
    DraftDoc d;
    d.from_addr = "alice@example.test";
    d.to = {"bob@example.org"};
    d.subject = "Accepted: Team sync";
    d.text = "Alice has accepted.";
    // Calendar text ends with its line break, which a part inside a multipart keeps.
    d.calendar_reply = "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:sync-1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // A calendar file the user attached is an attachment, not the reply.
    cases.push_back({"an invitation reply beside an attached calendar", d,
                     {{"team.ics", "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nEND:VCALENDAR\r\n"}}});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The type follows the file name: team.ics gets text/calendar, which puts it beside the
    // calendar reply as a part of the same type, while report.pdf and notes.txt go as plain bytes.
    for (const auto& [name, content] : c.files)
      c.doc.attachments.push_back({name, name.ends_with(".ics") ? "text/calendar" : "application/octet-stream",
                                   stage(fx.folder(), content)});
    // Set before building, so that the id expected back is known in every case.
    if (c.doc.message_id.empty()) c.doc.message_id = generate_message_id("alice@example.test");
    auto mime = send::build_mime_message(c.doc, true, fx.folder());
    ASSERT_TRUE(mime) << mime.error();
    const Envelope envelope{*send::envelope_sender(c.doc), *send::envelope_recipients(c.doc)};

    const RebuiltDraft rebuilt = rebuild_draft(*mime, envelope, fx.folder());
    const DraftDoc& got = rebuilt.doc;
    const Address from = c.doc.from_name ? Address{*c.doc.from_name, c.doc.from_addr}
                                         : *send::parse_mail_address(c.doc.from_addr);
    // A missing name and an empty one count as equal here.
    EXPECT_EQ(got.from_name.value_or(""), from.name);
    EXPECT_EQ(got.from_addr, from.email);
    // Compared as parsed mailboxes, since quoting may differ between the draft and the rebuilt
    // list without changing whom it names.
    EXPECT_EQ(mailboxes(got.to), mailboxes(c.doc.to));
    EXPECT_EQ(mailboxes(got.cc), mailboxes(c.doc.cc));
    // Blind copies are the envelope's recipients that To and Cc leave out, each once.
    std::vector<std::string> bcc;
    for (const auto& b : c.doc.bcc)
      if (b != "ANN@example.com") bcc.push_back(b);
    EXPECT_EQ(got.bcc, bcc);
    EXPECT_EQ(got.subject, c.doc.subject);
    EXPECT_EQ(got.text, c.doc.text);
    EXPECT_EQ(got.html, c.doc.html);
    EXPECT_EQ(got.message_id, c.doc.message_id);
    EXPECT_EQ(got.in_reply_to, c.doc.in_reply_to);
    EXPECT_EQ(got.references, c.doc.references);
    EXPECT_EQ(got.calendar_reply, c.doc.calendar_reply);
    EXPECT_EQ(got.last_error, std::nullopt);
    // Fatal, because the loop below indexes got.attachments by the expected count.
    ASSERT_EQ(got.attachments.size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(got.attachments[i].filename, c.files[i].first);
      EXPECT_EQ(got.attachments[i].content_type, c.doc.attachments[i].content_type);
      EXPECT_NE(got.attachments[i].id, c.doc.attachments[i].id) << "staged again, as a file of its own";
      EXPECT_EQ(staged_bytes(fx.folder(), got.attachments[i].id), c.files[i].second);
    }
    EXPECT_EQ(rebuilt.staged.size(), c.files.size());
    EXPECT_TRUE(rebuilt.lost.empty());
    // The rebuilt draft builds again.
    EXPECT_TRUE(send::build_mime_message(got, true, fx.folder()));
  }
}

// rebuild_draft returns a draft rather than a result that can fail, so input without headers, or
// with no bytes at all, still has to yield something to open.
TEST(RebuildDraft, bytes_that_are_no_message_still_give_a_draft) {
  test::MailFixture fx;
  const RebuiltDraft without_envelope = rebuild_draft("no headers here, just words", std::nullopt, fx.folder());
  EXPECT_FALSE(without_envelope.doc.message_id.empty());
  EXPECT_TRUE(without_envelope.doc.bcc.empty());
  // With no headers to read, the envelope supplies the sender. Its recipient appears in neither To
  // nor Cc, so it lands among the blind copies.
  const RebuiltDraft with_envelope =
      rebuild_draft("", Envelope{"alice@example.test", {"bob@example.org"}}, fx.folder());
  EXPECT_EQ(with_envelope.doc.from_addr, "alice@example.test");
  EXPECT_EQ(with_envelope.doc.bcc, std::vector<std::string>{"bob@example.org"});
}

// Gives each test its own store and staging folder, since googletest builds a new fixture object
// per test. Cases looped inside one test share them, which is why those loops clear the drafts
// table before the next round.
class KeptMessage : public ::testing::Test {
 protected:
  void SetUp() override { fx.account("acc"); }

  // A draft with text and an attachment, queued and then damaged; answers (outbox id, draft id).
  std::pair<std::string, std::string> queued_then_broken(const std::string& state) {
    DraftDoc d;
    d.from_addr = "me@example.com";
    d.to = {"Ann <ann@example.com>"};
    d.bcc = {"bob@example.com"};
    d.subject = "Plans";
    d.text = "The words that must not be lost";
    d.attachments = {{"plan.txt", "text/plain", stage(fx.folder(), "the plan")}};
    auto id = save_draft(fx.store(), std::nullopt, "acc", std::string("thread-7"), d, kNow);
    EXPECT_TRUE(id);
    // Queueing comes before the damage, while the draft can still be read and built into a
    // message. After that the outbox holds a good copy of what the draft row has lost.
    auto q = enqueue_outbox(fx.store(), *id, 30, kNow);
    EXPECT_TRUE(q) << q.error().text();
    // The state is written straight into the row, so an unconfirmed send can be set up without
    // sending anything.
    fx.exec("UPDATE outbox SET state = '" + state + "' WHERE id = '" + q->outbox_id + "'");
    fx.exec(std::string("UPDATE drafts SET json = '") + kBroken + "' WHERE id = '" + *id + "'");
    return {q->outbox_id, *id};
  }

  // The one draft beside `broken`, read.
  DraftRecord rebuilt_beside(const std::string& broken) {
    auto scan = scan_drafts(fx.store(), DraftFilter::AccountOrAll, "acc");
    EXPECT_TRUE(scan);
    for (auto& d : scan->drafts)
      if (d.id != broken) return d;
    // ADD_FAILURE does not return from the function, so an empty record follows and the caller's
    // own comparisons fail as well.
    ADD_FAILURE() << "no readable draft was kept";
    return {};
  }

  test::MailFixture fx;
};

// Undo and the drop of an unconfirmed send take the row away; the message stays readable.
TEST_F(KeptMessage, leaving_the_queue_unsent_keeps_a_readable_draft) {
  struct Case {
    const char* name;
    const char* state;
    // The lambdas bring both functions to one signature and fix the time, so the same checks run
    // for either way out of the queue.
    std::function<StoreResult<TakenRow>(MailStore&, const std::string&)> take;
    std::string_view cause;
    // Undo leaves the damaged row in place beside the rebuilt draft; dropping an unconfirmed send
    // deletes it.
    bool broken_draft_stays;
  };
  const Case cases[] = {
      {"undo", "pending", [](MailStore& s, const std::string& id) { return take_back_send(s, id, kNow + 1); },
       kUndoneCause, true},
      {"unconfirmed send dropped", "unconfirmed",
       [](MailStore& s, const std::string& id) { return drop_unconfirmed(s, id, kNow + 1); }, kDroppedUnconfirmedCause,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [outbox_id, broken] = queued_then_broken(c.state);
    auto taken = c.take(fx.store(), outbox_id);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_TRUE(taken->found);
    EXPECT_EQ(taken->draft_id, broken);
    // Fatal, because rebuilt_id is dereferenced below.
    ASSERT_TRUE(taken->rebuilt_id);
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM outbox"), 0);
    // The envelope is stored in kv, apart from the outbox row, and has to go with it.
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'outbox_envelope:%'"), 0);
    // IFNULL turns a missing row into the word 'gone', so one query tells both outcomes apart and
    // also shows that a damaged draft that stays was not rewritten.
    EXPECT_EQ(fx.scalar_text("SELECT IFNULL((SELECT json FROM drafts WHERE id = '" + broken + "'), 'gone')"),
              c.broken_draft_stays ? kBroken : "gone");

    const DraftRecord kept = rebuilt_beside(broken);
    EXPECT_EQ(kept.id, *taken->rebuilt_id);
    EXPECT_EQ(kept.account_id, "acc");
    EXPECT_EQ(kept.thread_id, "thread-7");
    EXPECT_FALSE(kept.queued);
    EXPECT_EQ(kept.updated_at_ms, kNow + 1);
    EXPECT_EQ(kept.doc.text, "The words that must not be lost");
    EXPECT_EQ(kept.doc.to, std::vector<std::string>{"Ann <ann@example.com>"});
    EXPECT_EQ(kept.doc.bcc, std::vector<std::string>{"bob@example.com"});
    // The reason for leaving the queue comes first, then the note that the draft was rebuilt.
    EXPECT_EQ(kept.doc.last_error, std::string(c.cause) + std::string(kRebuiltNote));
    ASSERT_EQ(kept.doc.attachments.size(), 1u);
    EXPECT_EQ(staged_bytes(fx.folder(), kept.doc.attachments[0].id), "the plan");
    // The outbox is already empty here. Clearing the drafts leaves the next case's rebuilt draft
    // as the one rebuilt_beside can find.
    fx.exec("DELETE FROM drafts");
  }
}

TEST_F(KeptMessage, undo_answers_the_draft_to_open_and_a_readable_draft_is_left_alone) {
  const auto [outbox_id, broken] = queued_then_broken("pending");
  auto reopened = undo_send(fx.store(), outbox_id);
  // Two layers are checked: that the call succeeded, and that it named a draft to open.
  ASSERT_TRUE(reopened && *reopened);
  EXPECT_NE(**reopened, broken) << "the page opens the readable draft";
  EXPECT_EQ(rebuilt_beside(broken).id, **reopened);

  // Nothing is rebuilt for a draft that reads: its own document is what the user gets back.
  fx.exec("DELETE FROM drafts");
  DraftDoc d;
  d.from_addr = "me@example.com";
  d.to = {"ann@example.com"};
  auto id = save_draft(fx.store(), std::nullopt, "acc", std::nullopt, d, kNow);
  auto q = enqueue_outbox(fx.store(), *id, 30, kNow);
  ASSERT_TRUE(q);
  // Counted instead of expected to be zero, because the first half of this test staged files too.
  // An unchanged count shows that no attachments were unpacked for a draft that reads.
  const std::size_t staged_before = std::distance(std::filesystem::directory_iterator(staging_folder(fx.folder())),
                                                  std::filesystem::directory_iterator());
  auto taken = take_back_send(fx.store(), q->outbox_id, kNow);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->draft_id, *id);
  EXPECT_EQ(taken->rebuilt_id, std::nullopt);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM drafts"), 1);
  EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(staging_folder(fx.folder())),
                                                   std::filesystem::directory_iterator())),
            staged_before);
}

// The same when the draft row itself is gone: the message comes back as a draft of the row's
// account, and the page is not told of the gone draft, whose absence would read as a delivery.
TEST_F(KeptMessage, a_message_whose_draft_is_gone_comes_back_readable) {
  struct Case {
    const char* name;
    const char* state;
    std::function<StoreResult<TakenRow>(MailStore&, const std::string&)> take;
    std::string_view cause;
  };
  const Case cases[] = {
      {"undo", "pending", [](MailStore& s, const std::string& id) { return take_back_send(s, id, kNow + 1); },
       kUndoneCause},
      {"unconfirmed send dropped", "unconfirmed",
       [](MailStore& s, const std::string& id) { return drop_unconfirmed(s, id, kNow + 1); }, kDroppedUnconfirmedCause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [outbox_id, gone] = queued_then_broken(c.state);
    // The row is removed after queueing, so the outbox row now points at a draft id that no longer
    // exists.
    fx.exec("DELETE FROM drafts WHERE id = '" + gone + "'");
    auto taken = c.take(fx.store(), outbox_id);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_TRUE(taken->found);
    // The result still carries the old id; draft_gone is what tells the caller that nothing can be
    // opened under it.
    EXPECT_EQ(taken->draft_id, gone);
    EXPECT_TRUE(taken->draft_gone);
    ASSERT_TRUE(taken->rebuilt_id);
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM outbox"), 0);
    const DraftRecord kept = rebuilt_beside(gone);
    EXPECT_EQ(kept.id, *taken->rebuilt_id);
    EXPECT_EQ(kept.account_id, "acc");
    // The thread was recorded on the draft row and went with it. In the damaged case above, the
    // row was still there to supply "thread-7".
    EXPECT_EQ(kept.thread_id, std::nullopt);
    EXPECT_EQ(kept.doc.text, "The words that must not be lost");
    EXPECT_EQ(kept.doc.bcc, std::vector<std::string>{"bob@example.com"});
    EXPECT_EQ(kept.doc.last_error, std::string(c.cause) + std::string(kRebuiltMissingNote));
    ASSERT_EQ(kept.doc.attachments.size(), 1u);
    EXPECT_EQ(staged_bytes(fx.folder(), kept.doc.attachments[0].id), "the plan");
    fx.exec("DELETE FROM drafts");
  }

  // Through the command: the page opens the rebuilt draft and hears of it, not of the gone one.
  MailHostState host;
  // The engine shares the fixture's folder and store handle, so the command works on the rows this
  // test writes.
  install_mail_engine(host, std::make_shared<MailEngine>(MailEngine{"u", fx.folder(), fx.handle()}));
  // Subscribed before the command runs, so that what it announces is received.
  auto heard = host.events->subscribe();
  const auto [outbox_id, gone] = queued_then_broken("pending");
  fx.exec("DELETE FROM drafts WHERE id = '" + gone + "'");
  auto undone = run_undo_send(host, outbox_id);
  ASSERT_TRUE(undone) << undone.error();
  const std::string reopened = (*undone)["draftId"];
  EXPECT_EQ(rebuilt_beside(gone).id, reopened);
  std::vector<std::string> announced;
  // Drains the channel until it yields something other than an event. Events of other kinds are
  // passed over, and comparing the whole list below also rules out a second announcement of the
  // rebuilt draft.
  for (;;) {
    auto e = heard.try_recv();
    auto* event = std::get_if<MailEvent>(&e);
    if (!event) break;
    if (auto* d = std::get_if<DraftChangedEvent>(event)) announced.push_back(d->draft_id);
  }
  EXPECT_EQ(announced, std::vector<std::string>{reopened});
}

// Dropping an unconfirmed send is one change: the row and its draft go together or not at all.
TEST_F(KeptMessage, a_dropped_unconfirmed_send_goes_whole_or_not_at_all) {
  DraftDoc d;
  d.from_addr = "me@example.com";
  d.to = {"ann@example.com"};
  auto id = save_draft(fx.store(), std::nullopt, "acc", std::nullopt, d, kNow);
  ASSERT_TRUE(id);
  auto q = enqueue_outbox(fx.store(), *id, 30, kNow);
  ASSERT_TRUE(q);
  fx.exec("UPDATE outbox SET state = 'unconfirmed' WHERE id = '" + q->outbox_id + "'");
  // Makes the deletion of the draft fail partway through the drop. The checks that follow show the
  // outbox row, its state, the envelope and the draft all as they were.
  fx.exec("CREATE TRIGGER refuse BEFORE DELETE ON drafts BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto failed = drop_unconfirmed(fx.store(), q->outbox_id, kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(fx.scalar_text("SELECT state FROM outbox"), "unconfirmed");
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'outbox_envelope:%'"), 1);
  EXPECT_TRUE(load_draft(fx.store(), *id).value().has_value());
  fx.exec("DROP TRIGGER refuse");
  // The same call goes through once the trigger is gone, so the failed attempt left nothing that
  // blocks a retry.
  auto dropped = drop_unconfirmed(fx.store(), q->outbox_id, kNow);
  ASSERT_TRUE(dropped && dropped->found);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM outbox"), 0);
  // The read itself succeeds and finds no row. This draft was readable, yet it is deleted with the
  // send, unlike after take_back_send, which leaves it.
  EXPECT_FALSE(load_draft(fx.store(), *id).value().has_value());
}

// A transaction that fails writes nothing and leaves no staged file behind.
TEST_F(KeptMessage, a_failed_write_leaves_the_row_and_no_staged_files) {
  const auto [outbox_id, broken] = queued_then_broken("pending");
  const auto files = [&] {
    return std::distance(std::filesystem::directory_iterator(staging_folder(fx.folder())),
                         std::filesystem::directory_iterator());
  };
  // Taken after queueing, so the count already includes the attachment staged for the original
  // draft.
  const auto before = files();
  // Created after the original draft was saved, so the insert it refuses is that of the rebuilt
  // one.
  fx.exec("CREATE TRIGGER refuse_drafts BEFORE INSERT ON drafts BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto taken = take_back_send(fx.store(), outbox_id, kNow);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "mail store: refused");
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM outbox"), 1) << "the row, the only readable copy, stays";
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'outbox_envelope:%'"), 1);
  // A database rollback does not reach files on disk, so the attachments staged for the rebuilt
  // draft have to be removed separately when the transaction fails.
  EXPECT_EQ(files(), before);
}

}  // namespace
}  // namespace tevra::outbox
