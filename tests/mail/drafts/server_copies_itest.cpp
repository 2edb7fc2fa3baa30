// Server copies of drafts against Dovecot, driven from a worker thread the way the account's
// work block drives them: the quiet period, one copy per draft through edits, pending deletions
// that only ever remove the draft's own message, copies whose APPEND went unanswered (through the
// fault proxy), and the Sent-mailbox check of the outbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "mail/drafts/drafts_table.h"
#include "mail/drafts/held_copies.h"
#include "mail/drafts/server_copies.h"
#include "mail/host/imap_blocking.h"
#include "mail/store/kv.h"
#include "peers/dovecot.h"
#include "peers/imap_proxy.h"
#include "support/mail_fixture.h"
#include "support/mail_probe.h"

namespace tevra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'900'000'000'000;

class ServerCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dv = peers::Dovecot::start({});
    ASSERT_TRUE(dv) << dv.error();
    dv_ = std::move(*dv);
    thread_ = std::thread([this] { io_.run(); });
    // The coroutine takes its arguments by reference: they must outlive it.
    endpoint_ = {"localhost", dv_->port()};
    login_ = {LoginKind::Password, dv_->user, dv_->password};
    auto opened = asio::co_spawn(strand_, open_imap_session(endpoint_, login_), asio::use_future);
    ASSERT_EQ(opened.wait_for(60s), std::future_status::ready);
    auto session = opened.get();
    ASSERT_TRUE(session) << session.error();
    session_.emplace(std::move(*session));
    fx.account("acc", dv_->user);
  }
  void TearDown() override {
    if (session_) asio::post(strand_, [this] { session_.reset(); });
    work_.reset();
    thread_.join();
  }

  BlockingSession blocking() { return blocking_session(*session_, strand_); }

  // One pass of the account "acc"'s drafts at `now`, with short copy delays (10 s doubling to 40 s).
  DraftSyncReport pass_at(std::int64_t now) {
    auto r = sync_drafts_to_server(fx.store(), "acc", blocking(), now, nullptr, delays);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : DraftSyncReport{};
  }
  const CopyRetryDelays delays{.first_ms = 10'000, .max_ms = 40'000};

  // A new session in place of the current one, on `port` (the proxy's, say), with its read limit.
  ::testing::AssertionResult reopen(std::uint16_t port, std::chrono::milliseconds read_timeout) {
    endpoint_ = {"localhost", port};
    SessionOptions options;
    options.read_timeout = read_timeout;
    auto opened = asio::co_spawn(strand_, open_imap_session(endpoint_, login_, options), asio::use_future);
    if (opened.wait_for(60s) != std::future_status::ready) return ::testing::AssertionFailure() << "no session";
    auto session = opened.get();
    if (!session) return ::testing::AssertionFailure() << session.error();
    // The old session ends on its strand, as every use of it runs there.
    std::promise<void> placed;
    asio::post(strand_, [&] {
      session_.emplace(std::move(*session));
      placed.set_value();
    });
    placed.get_future().wait();
    return ::testing::AssertionSuccess();
  }

  // The subjects in a Dovecot mailbox, in UID order.
  std::vector<std::string> subjects(const std::string& mailbox) {
    auto out = dv_->doveadm({"fetch", "-u", dv_->user, "hdr.subject", "mailbox", mailbox, "ALL"});
    std::vector<std::string> found;
    if (!out) return {"<" + out.error() + ">"};
    for (std::size_t pos = 0; (pos = out->find("hdr.subject: ", pos)) != std::string::npos;) {
      pos += 13;
      found.push_back(out->substr(pos, out->find('\n', pos) - pos));
    }
    return found;
  }

  std::string save(const std::string& subject, std::int64_t at, const std::optional<std::string>& id = std::nullopt) {
    DraftDoc doc;
    doc.from_addr = dv_->user;
    doc.to = {"bob@example.org"};
    doc.subject = subject;
    doc.text = "draft text";
    auto saved = save_draft(fx.store(), id, "acc", std::nullopt, doc, at);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? *saved : std::string();
  }

  DraftSyncReport pass(std::int64_t now) {
    auto r = sync_drafts_to_server(fx.store(), "acc", blocking(), now, nullptr);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : DraftSyncReport{};
  }

  std::unique_ptr<peers::Dovecot> dv_;
  Endpoint2 endpoint_;
  LoginSecret login_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::strand<asio::io_context::executor_type> strand_{asio::make_strand(io_)};
  std::thread thread_;
  std::optional<ImapSession> session_;
  test::MailFixture fx;
};

TEST_F(ServerCopies, an_unreadable_draft_is_reported_once_and_the_others_still_get_their_copy) {
  fx.mailbox("acc", "Drafts", "drafts");
  const std::string bad = save("Broken", kNow - 5'000);
  const std::string good = save("Fine", kNow - 5'000);
  fx.exec("UPDATE drafts SET json = '{\"subject\": ' WHERE id = '" + bad + "'");
  testing::internal::CaptureStderr();
  auto first = sync_drafts_to_server(fx.store(), "acc", blocking(), kNow, nullptr);
  auto second = sync_drafts_to_server(fx.store(), "acc", blocking(), kNow + 1'000, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(first->uploaded, std::vector<std::string>{good});
  ASSERT_EQ(first->failures.size(), 1u);
  EXPECT_EQ(first->failures[0].first, bad);
  EXPECT_EQ(subjects("Drafts"), std::vector<std::string>{"Fine"});
  // One line for the draft, not one per pass.
  const std::string line = "[mail] draft " + bad + " is unreadable";
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

TEST_F(ServerCopies, a_quiet_draft_gets_one_copy_that_each_edit_replaces) {
  fx.mailbox("acc", "Drafts", "drafts");
  const std::string id = save("First", kNow - 1'500);
  EXPECT_TRUE(pass(kNow).uploaded.empty()) << "a draft being typed is left alone";
  EXPECT_TRUE(subjects("Drafts").empty());

  auto report = pass(kNow + 500);
  ASSERT_EQ(report.uploaded, std::vector<std::string>{id});
  ASSERT_EQ(report.changed.size(), 1u);
  ASSERT_TRUE(report.changed[0].second) << "Dovecot answers APPENDUID";
  EXPECT_EQ(subjects("Drafts"), std::vector<std::string>{"First"});
  EXPECT_EQ(fx.scalar("SELECT server_uid FROM drafts WHERE id = '" + id + "'"), *report.changed[0].second);
  EXPECT_TRUE(pass(kNow + 600).uploaded.empty()) << "the same version is not uploaded twice";

  save("Second", kNow + 1'000, id);
  save("Third", kNow + 1'100, id);
  report = pass(kNow + 10'000);
  EXPECT_EQ(report.uploaded, std::vector<std::string>{id});
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(subjects("Drafts"), std::vector<std::string>{"Third"});

  // Discarded: the recorded deletion removes the copy on the next pass.
  auto draft = load_draft(fx.store(), id);
  ASSERT_TRUE(draft && *draft);
  ASSERT_TRUE(delete_draft(fx.store(), **draft));
  report = pass(kNow + 20'000);
  EXPECT_EQ(report.deletions_cleared, 1u);
  EXPECT_TRUE(subjects("Drafts").empty());
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'mail_draft_server_delete:%'"), 0);
}

// The store takes a new copy, the marker of its version and the older copy's place together. When
// it refuses (a full disk), the draft still names its older copy, the new one leaves the server
// again, and the next pass makes one copy of the latest version: none is left that no draft knows.
TEST_F(ServerCopies, a_copy_the_store_could_not_record_leaves_the_server_again) {
  fx.mailbox("acc", "Drafts", "drafts");
  const std::string id = save("First", kNow - 5'000);
  ASSERT_EQ(pass(kNow).uploaded, std::vector<std::string>{id});
  const std::int64_t first_uid = fx.scalar("SELECT server_uid FROM drafts WHERE id = '" + id + "'");
  const std::string first_version = fx.scalar_text("SELECT value FROM kv WHERE key = '" + draft_uploaded_key(id) + "'");

  save("Second", kNow + 1'000, id);
  fx.exec("CREATE TRIGGER refuse BEFORE INSERT ON kv WHEN NEW.key LIKE 'mail_draft_uploaded:%' "
          "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto failed = sync_drafts_to_server(fx.store(), "acc", blocking(), kNow + 10'000, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "mail store: disk full");
  EXPECT_EQ(fx.scalar("SELECT server_uid FROM drafts WHERE id = '" + id + "'"), first_uid);
  EXPECT_EQ(fx.scalar_text("SELECT value FROM kv WHERE key = '" + draft_uploaded_key(id) + "'"), first_version);
  EXPECT_EQ(subjects("Drafts"), std::vector<std::string>{}) << "the older copy went, the new one too";

  fx.exec("DROP TRIGGER refuse");
  const auto report = pass(kNow + 20'000);
  EXPECT_EQ(report.uploaded, std::vector<std::string>{id});
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(subjects("Drafts"), std::vector<std::string>{"Second"});
  EXPECT_NE(fx.scalar("SELECT server_uid FROM drafts WHERE id = '" + id + "'"), first_uid);
  EXPECT_TRUE(pass(kNow + 30'000).uploaded.empty()) << "recorded with its version";
}

TEST_F(ServerCopies, pending_deletions_never_remove_a_message_that_is_not_the_drafts_copy) {
  fx.mailbox("acc", "Drafts", "drafts");
  ASSERT_TRUE(dv_->save("Drafts", "From: x@example.org\r\nSubject: Someone else's\r\nMessage-ID: <other@x>\r\n\r\nhi\r\n"));
  ASSERT_TRUE(dv_->save("Drafts", "From: x@example.org\r\nSubject: Mine\r\nMessage-ID: <mine@x>\r\n\r\nhi\r\n"));
  const auto put = [&](const std::string& key, const std::string& value) {
    ASSERT_TRUE(kv_put(fx.store(), key, value));
  };
  // UID 1 now holds another message than the one the record was written for (a mailbox recreated
  // under a new UIDVALIDITY reuses UIDs).
  put(server_delete_key("acc", 1), serialize_server_delete({"acc", "Drafts", 1, "<gone@x>"}));
  put(server_delete_key("acc", 7), "not json");
  put(server_delete_key("acc", 8), R"({"account_id":"acc","mailbox_path":"Drafts","uid":2})");  // no Message-ID
  put(server_delete_key("other", 2), serialize_server_delete({"other", "Drafts", 2, "<mine@x>"}));
  put(server_delete_key("acc", 2), serialize_server_delete({"acc", "Drafts", 2, "<mine@x>"}));

  const auto report = pass(kNow);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(subjects("Drafts"), std::vector<std::string>{"Someone else's"});
  // Only the other account's record is left, for that account's pass.
  EXPECT_EQ(fx.scalar_text("SELECT group_concat(key) FROM kv WHERE key LIKE 'mail_draft_server_delete:%'"),
            server_delete_key("other", 2));
}

// A copy the server refuses (here: no such mailbox) is kept on the draft with the server's words and
// waits longer after each refusal, whatever is typed meanwhile; the saved copy clears it.
TEST_F(ServerCopies, a_refused_copy_waits_longer_each_time_and_says_why_until_it_is_saved) {
  fx.mailbox("acc", "Pending", "drafts");  // not on the server
  const std::string id = save("Plans", kNow - 5'000);
  const auto refused = [&]() -> std::optional<CopyRefusal> {
    auto d = load_draft(fx.store(), id);
    return d && *d ? (*d)->copy_refused : std::nullopt;
  };

  EXPECT_EQ(pass_at(kNow).refused, std::vector<std::string>{id});
  ASSERT_TRUE(refused());
  EXPECT_EQ(refused()->refusals, 1);
  EXPECT_NE(refused()->error.find("TRYCREATE"), std::string::npos) << refused()->error;
  EXPECT_EQ(refused()->retry_at_ms, kNow + 10'000);
  EXPECT_NE(json_text(serialize_draft_record(*load_draft(fx.store(), id).value())).find("\"copyRefused\""),
            std::string::npos);

  // Typed again: the wait stands.
  save("Plans for May", kNow + 1'000, id);
  EXPECT_TRUE(pass_at(kNow + 9'999).refused.empty());
  EXPECT_EQ(refused()->refusals, 1);
  EXPECT_EQ(pass_at(kNow + 10'000).refused, std::vector<std::string>{id});
  EXPECT_EQ(refused()->refusals, 2);
  EXPECT_EQ(refused()->retry_at_ms, kNow + 10'000 + 20'000) << "the wait grows";

  ASSERT_TRUE(dv_->doveadm({"mailbox", "create", "-u", dv_->user, "Pending"}));
  EXPECT_TRUE(pass_at(kNow + 29'999).uploaded.empty());
  EXPECT_EQ(pass_at(kNow + 30'000).uploaded, std::vector<std::string>{id});
  EXPECT_FALSE(refused()) << "a saved copy still reads as refused";
  EXPECT_EQ(subjects("Pending"), std::vector<std::string>{"Plans for May"});
}

// A copy whose APPEND got no answer in time, though the server stored it late, is looked for by its
// Message-ID before the draft is appended again: adopted when it holds the version saved now,
// deleted once the version saved since is appended, and a look that can't be made waits like a
// refusal, appending nothing. The draft behind it, whose APPEND never left the dead connection,
// is not counted as refused and goes with the next session.
TEST_F(ServerCopies, a_copy_whose_append_went_unanswered_is_looked_for_before_it_is_appended_again) {
  // The client gives up on the APPEND at its read limit; the proxy passes it on after twice that.
  constexpr auto kReadLimit = 4s;
  constexpr double kHeldSeconds = 8;
  auto proxy = peers::ImapProxy::start(dv_->port(), {.slow = R"(\S+ APPEND .*)", .slow_seconds = kHeldSeconds,
                                                     .slow_armed = false, .refuse = R"(\S+ UID SEARCH .*)",
                                                     .refuse_armed = false});
  ASSERT_TRUE(proxy) << proxy.error();
  fx.mailbox("acc", "Drafts", "drafts");
  const auto lines = [&](const std::string& needle) {
    int n = 0;
    for (const auto& [conn, line] : (*proxy)->received()) n += line.find(needle) != std::string::npos;
    return n;
  };
  const auto copies = [&](const std::string& subject) {
    const auto all = subjects("Drafts");
    return static_cast<int>(std::count(all.begin(), all.end(), subject));
  };

  struct Case {
    const char* name;
    const char* subject;
    const char* edited_to;  // saved again so after the unanswered APPEND
    bool look_refused;      // the first look after it is refused
    int appends;            // expected: APPENDs of the draft in all, the unanswered one included
  };
  const Case cases[] = {
      {"unchanged: the late copy is adopted", "Plans A", nullptr, false, 1},
      {"edited: the version saved now is appended, the late copy goes", "Plans B", "Plans B, edited", false, 2},
      {"the look is refused: nothing is appended until it can be made", "Plans C", nullptr, true, 1},
  };
  std::int64_t now = kNow;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subject = c.subject;
    const std::string kept_subject = c.edited_to ? c.edited_to : c.subject;
    // Saved first, so copied after the other: its APPEND meets the connection the first one lost.
    const std::string behind = save("Behind " + subject, now - 6'000);
    const std::string id = save(subject, now - 5'000);
    const auto draft = [&] { return load_draft(fx.store(), id).value().value(); };
    const int appends_before = lines(" APPEND ");

    ASSERT_TRUE(reopen((*proxy)->port(), kReadLimit));
    ASSERT_TRUE((*proxy)->arm_slow(true));
    const DraftSyncReport first = pass_at(now);
    ASSERT_TRUE((*proxy)->arm_slow(false));
    EXPECT_TRUE(first.uploaded.empty());
    EXPECT_EQ(first.refused, std::vector<std::string>{id}) << "the page reads the draft's copy state again";
    ASSERT_TRUE(draft().copy_refused);
    EXPECT_EQ(draft().copy_refused->refusals, 1);
    EXPECT_EQ(draft().copy_refused->retry_at_ms, now + 10'000);
    EXPECT_FALSE(draft().server_uid);
    EXPECT_FALSE(load_draft(fx.store(), behind).value().value().copy_refused) << "its APPEND never left";
    // The held APPEND reaches the server after the client gave up on it.
    ASSERT_TRUE(test::eventually([&] { return copies(subject) == 1; }, 60s)) << "the late copy never landed";

    ASSERT_TRUE(reopen((*proxy)->port(), kReadLimit));
    if (c.edited_to) save(kept_subject, now + 1'000, id);
    ASSERT_TRUE((*proxy)->arm_refusal(c.look_refused));
    EXPECT_EQ(pass_at(now + 9'999).uploaded, std::vector<std::string>{behind}) << "only the draft behind is due";
    if (c.look_refused) {
      const DraftSyncReport waited = pass_at(now + 10'000);
      EXPECT_TRUE(waited.uploaded.empty());
      EXPECT_EQ(draft().copy_refused->refusals, 2);
      EXPECT_EQ(draft().copy_refused->retry_at_ms, now + 10'000 + 20'000);
      EXPECT_NE(draft().copy_refused->error.find("timed out"), std::string::npos)
          << "the words of the try that went unanswered: " << draft().copy_refused->error;
      ASSERT_TRUE((*proxy)->arm_refusal(false));
      now += 20'000;
    }
    EXPECT_EQ(pass_at(now + 10'000).uploaded, std::vector<std::string>{id});
    EXPECT_FALSE(draft().copy_refused);
    EXPECT_EQ(copies(kept_subject), 1);
    if (c.edited_to) EXPECT_EQ(copies(subject), 0) << "the late copy of the older version stayed";
    EXPECT_EQ(copies("Behind " + subject), 1);
    EXPECT_EQ(lines(" APPEND ") - appends_before, c.appends + 1) << "the draft's APPENDs, and the one behind it";
    // The draft names its one copy, and a later pass leaves it alone.
    ASSERT_TRUE(draft().server_uid);
    const auto named = imap_find_uid_blocking(blocking(), {{}, "Drafts"}, FolderWork::draft_copy,
                                              draft().doc.message_id.substr(1, draft().doc.message_id.size() - 2));
    ASSERT_TRUE(named) << named.error().text;
    EXPECT_EQ(named->uids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(*draft().server_uid)});
    EXPECT_TRUE(pass_at(now + 60'000).uploaded.empty());
    now += 100'000;
  }
}

// Copies that APPENDs with no answer leave behind (each APPEND here is cut before it reaches the
// server, and a copy "turns up" as a late APPEND would leave it: saved under the draft's
// Message-ID) are looked for by the Message-ID while any ask is open. One is adopted only when no
// open ask carried another version; every other goes, even one that turns up after the draft was
// copied again. A mark an older run left in the upload marker counts as an open ask.
TEST_F(ServerCopies, copies_left_by_unanswered_appends_are_adopted_only_when_of_the_version_asked_last) {
  auto cutting = peers::ImapProxy::start(dv_->port(), {.drop = R"(\S+ APPEND .*)"});
  ASSERT_TRUE(cutting) << cutting.error();
  auto plain = peers::ImapProxy::start(dv_->port(), {});
  ASSERT_TRUE(plain) << plain.error();
  fx.mailbox("acc", "Drafts", "drafts");
  const auto appends = [&] {
    int n = 0;
    for (const auto& [conn, line] : (*plain)->received()) n += line.find(" APPEND ") != std::string::npos;
    return n;
  };

  struct Case {
    const char* name;
    std::vector<const char*> asked;   // versions saved and asked in turn, each APPEND cut
    bool legacy_mark;                 // instead: the first version marked as an older run marked it
    std::vector<const char*> late;    // copies that turn up afterwards
    bool copied_first;                // a try gets through before they turn up
    const char* kept;                 // the one copy left
    int appended;                     // APPENDs that reached the server after the cut ones
  };
  const Case cases[] = {
      {"two versions asked, the older's copy turns up: not adopted", {"Draft v1", "Draft v2"}, false, {"Draft v1"},
       false, "Draft v2", 1},
      {"one version asked twice, both copies turn up: one adopted", {"Draft A", "Draft A"}, false,
       {"Draft A", "Draft A"}, false, "Draft A", 0},
      {"a copy turns up after the draft was copied again: it goes", {"Draft B"}, false, {"Draft B"}, true, "Draft B",
       1},
      {"an older run's mark: its copy is adopted", {"Draft C"}, true, {"Draft C"}, false, "Draft C", 0},
  };
  std::int64_t now = kNow;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    std::string saved;
    for (const char* subject : c.asked) {
      if (saved != subject) id = save(subject, now - 5'000, id.empty() ? std::nullopt : std::optional(id));
      saved = subject;
      if (c.legacy_mark) break;
      ASSERT_TRUE(reopen((*cutting)->port(), 60s));
      EXPECT_EQ(pass_at(now).refused, std::vector<std::string>{id});
      now += 100'000;  // past the draft's wait
    }
    const auto draft = [&] { return load_draft(fx.store(), id).value().value(); };
    if (c.legacy_mark)
      ASSERT_TRUE(kv_put(fx.store(), draft_uploaded_key(id), "unanswered:" + std::to_string(draft().updated_at_ms)));
    const std::string message_id = draft().doc.message_id;
    const int appends_before = appends();
    ASSERT_TRUE(reopen((*plain)->port(), 60s));
    std::optional<std::int64_t> copied;
    if (c.copied_first) {
      EXPECT_EQ(pass_at(now).uploaded, std::vector<std::string>{id});
      copied = draft().server_uid;
      now += 100'000;
    }
    for (const char* subject : c.late)
      ASSERT_TRUE(dv_->save("Drafts", std::string("From: ") + dv_->user + "\r\nSubject: " + subject +
                                          "\r\nMessage-ID: " + message_id + "\r\n\r\nleft by a lost APPEND\r\n"));
    pass_at(now);
    pass_at(now + 1'000'000);  // the record's look, when the draft is copied already

    EXPECT_EQ(subjects("Drafts"), std::vector<std::string>{c.kept});
    EXPECT_EQ(appends() - appends_before, c.appended);
    ASSERT_TRUE(draft().server_uid);
    if (copied) EXPECT_EQ(draft().server_uid, copied) << "the draft keeps the copy it made";
    const auto named = imap_find_uid_blocking(blocking(), {{}, "Drafts"}, FolderWork::draft_copy,
                                              message_id.substr(1, message_id.size() - 2));
    ASSERT_TRUE(named) << named.error().text;
    EXPECT_EQ(named->uids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(*draft().server_uid)});
    EXPECT_TRUE(pass_at(now + 2'000'000).uploaded.empty());

    ASSERT_TRUE(delete_draft(fx.store(), draft()));
    pass_at(now + 3'000'000);
    ASSERT_TRUE(subjects("Drafts").empty());
    fx.exec("DELETE FROM kv");
    now += 10'000'000;
  }
}

// A draft that goes (discarded, or moved to another account, which gives it a new Message-ID)
// while its APPEND has no answer: the copy that APPEND left is deleted whenever it turns up, and
// nothing else is touched. The sync leaves it out meanwhile.
TEST_F(ServerCopies, a_copy_asked_for_a_draft_that_is_gone_is_deleted_when_it_turns_up) {
  auto cutting = peers::ImapProxy::start(dv_->port(), {.drop = R"(\S+ APPEND .*)"});
  ASSERT_TRUE(cutting) << cutting.error();
  fx.mailbox("acc", "Drafts", "drafts");
  fx.account("acc2", "other@example.org");
  ASSERT_TRUE(dv_->save("Drafts", "From: x@example.org\r\nSubject: Someone else's\r\nMessage-ID: <other@x>\r\n\r\nhi\r\n"));
  struct Case {
    const char* name;
    bool moved;          // else discarded
    bool turns_up_late;  // after the first look since the draft went
  };
  const Case cases[] = {
      {"discarded, the copy there at the first look", false, false},
      {"discarded, the copy turning up later", false, true},
      {"moved to another account, the copy turning up later", true, true},
  };
  std::int64_t now = kNow;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = save("Gone soon", now - 5'000);
    const auto draft = load_draft(fx.store(), id).value().value();
    ASSERT_TRUE(reopen((*cutting)->port(), 60s));
    pass_at(now);
    ASSERT_TRUE(reopen(dv_->port(), 60s));
    const auto turn_up = [&] {
      ASSERT_TRUE(dv_->save("Drafts", std::string("From: ") + dv_->user + "\r\nSubject: Gone soon\r\nMessage-ID: " +
                                          draft.doc.message_id + "\r\n\r\nleft by a lost APPEND\r\n"));
    };
    if (!c.turns_up_late) turn_up();
    if (c.moved) {
      DraftDoc moved = draft.doc;
      moved.message_id.clear();
      ASSERT_TRUE(save_draft(fx.store(), id, "acc2", std::nullopt, moved, now + 1));
    } else {
      ASSERT_TRUE(delete_draft(fx.store(), draft));
    }
    auto hidden = discarded_draft_copies(fx.store(), "acc");
    ASSERT_TRUE(hidden) << hidden.error().text();
    EXPECT_TRUE(hidden->message_ids.contains(draft.doc.message_id.substr(1, draft.doc.message_id.size() - 2)))
        << "a sync would bring the copy back into view";
    pass_at(now + 1'000);
    if (c.turns_up_late) {
      turn_up();
      pass_at(now + 1'000'000);
    }
    EXPECT_EQ(subjects("Drafts"), std::vector<std::string>{"Someone else's"});
    EXPECT_EQ(fx.scalar("SELECT count(*) FROM kv WHERE key LIKE 'mail_draft_asked:%'"), 0) << "nothing left to look for";
    fx.exec("DELETE FROM drafts");
    now += 10'000'000;
  }
}

TEST_F(ServerCopies, an_account_without_a_drafts_mailbox_keeps_its_drafts_local) {
  save("Local only", kNow - 10'000);
  const auto report = pass(kNow);
  EXPECT_TRUE(report.uploaded.empty());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_TRUE(subjects("Drafts").empty());
}

TEST_F(ServerCopies, the_sent_check_finds_a_message_by_its_message_id_only) {
  const std::string with_id = "From: a@example.org\r\nSubject: s\r\nMessage-ID: <sent-1@x>\r\n\r\nbody\r\n";
  const std::string other_id = "From: a@example.org\r\nSubject: s\r\nMessage-ID: <sent-2@x>\r\n\r\nbody\r\n";
  const std::string without_id = "From: a@example.org\r\nSubject: s\r\n\r\nbody\r\n";
  auto check = [&](const std::string& mime) {
    auto r = confirm_sent_copy_blocking(fx.store(), blocking(), "acc", mime);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
  };
  EXPECT_FALSE(check(with_id)) << "no Sent mailbox known";
  fx.mailbox("acc", "Sent", "sent");
  EXPECT_FALSE(check(with_id));
  ASSERT_TRUE(dv_->save("Sent", with_id));
  EXPECT_TRUE(check(with_id));
  EXPECT_FALSE(check(other_id));
  EXPECT_FALSE(check(without_id));
}

TEST_F(ServerCopies, a_command_waited_for_after_the_runtime_stopped_gives_up_instead_of_hanging) {
  // As at the program's exit: the session's strand runs no more, so the command never finishes.
  io_.stop();
  thread_.join();
  auto found = imap_find_by_message_id_blocking(blocking(), {{}, "Sent"}, FolderWork::sent_copy, "<x@y>");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "imap:stopped");
  thread_ = std::thread([] {});
}

TEST_F(ServerCopies, an_empty_or_odd_message_id_is_never_searched_for) {
  ASSERT_TRUE(dv_->add_messages("Drafts", {"From: a@example.org\r\nMessage-ID: <x@y>\r\n\r\nHi\r\n"}));
  for (const std::string id : {"", "a\"b", "caf\xc3\xa9"}) {
    auto found = imap_find_uid_blocking(blocking(), {{}, "Drafts"}, FolderWork::draft_copy, id);
    ASSERT_FALSE(found) << "an empty search would have found UID 1";
    EXPECT_EQ(found.error().text, "unsearchable_message_id");
  }
  auto found = imap_find_uid_blocking(blocking(), {{}, "Drafts"}, FolderWork::draft_copy, "x@y");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->uid, std::optional<std::uint32_t>(1));
}

}  // namespace
}  // namespace tevra
