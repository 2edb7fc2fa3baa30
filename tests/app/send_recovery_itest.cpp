// Sending through the real tevra-ipc program when things go wrong around it: an unreadable draft
// beside a queued message, a queued message whose own draft stops reading (sent, refused or taken
// back) or is gone (sent, or taken back), the program killed at random points while it sends (every message goes out once and gets
// one Sent copy, or its row says what is known), killed after the server accepted while QUIT waits
// (settled as sent), and a slow uplink.
//
// The kill test runs a few trials here; tests/tools/send_trials runs many (TEVRA_SEND_KILL_TRIALS)
// and the 20 MB slow-uplink case (TEVRA_SEND_SLOW_UPLINK=1).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "app/send_program.h"
#include "mail/outbox/outbox_sender.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_text;
using test::eventually;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

bool db_exec(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    ok = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(conn);
  return ok;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, sep);)
    if (!part.empty()) out.push_back(part);
  return out;
}

TEST(SendRecovery, an_unreadable_draft_does_not_hold_back_a_queued_message) {
  test::SendPeers p = test::start_send_peers();
  ASSERT_TRUE(p.ok());
  test::TempDir home;
  testing::internal::CaptureStderr();
  auto ipc = test::start_send_program(p, home.path());
  ASSERT_TRUE(ipc);
  const std::string account = test::connect_send_account(*ipc, p);
  const std::string bad = test::save_send_draft(*ipc, account, "Broken draft");
  ASSERT_TRUE(db_exec(test::mail_db(home.path()), "UPDATE drafts SET json = '{\"subject\": ' WHERE id = '" + bad + "'"));
  const std::string good = test::save_send_draft(*ipc, account, "Goes out");
  ASSERT_TRUE(test::queue_send(*ipc, good));

  const bool delivered = eventually([&] { return test::received_subjects(*p.smtp)["Goes out"] == 1; }, test::kSendServer);
  const bool settled = eventually(
      [&] {
        auto items = ipc->call("mail_list_outbox", {{"accountId", nullptr}}, test::kSendCall);
        return items && items->empty();
      },
      test::kSendServer);
  EXPECT_EQ(ipc->finish(30s), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(delivered) << "the queued message did not reach the server";
  EXPECT_TRUE(settled) << "the queued message's row was not settled";
  EXPECT_EQ(test::received_subjects(*p.smtp).size(), 1u);
  const std::string line = "[mail] draft " + bad + " is unreadable";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << "reported more than once:\n" << err;
}

// A queued message whose draft stops reading while it waits, beside a readable one: the outbox
// still lists both (naming the broken one), and both go out, the broken one from the bytes and
// envelope fixed when it was queued; no row is left in flight.
TEST(SendRecovery, a_message_whose_draft_stops_reading_while_it_waits_still_goes_out) {
  test::SendPeers p = test::start_send_peers();
  ASSERT_TRUE(p.ok());
  test::TempDir home;
  auto ipc = test::start_send_program(p, home.path());
  ASSERT_TRUE(ipc);
  const auto db = test::mail_db(home.path());
  const std::string account = test::connect_send_account(*ipc, p);
  const std::string broken = test::save_send_draft(*ipc, account, "Broken while queued");
  const std::string good = test::save_send_draft(*ipc, account, "Readable beside it");
  // The broken one waits out a long undo delay, so it is damaged before the sender gets to it.
  auto queued = ipc->call("mail_queue_send", {{"input", {{"draftId", broken}, {"undoSeconds", 30}}}}, test::kSendCall);
  ASSERT_TRUE(queued) << queued.error();
  const std::string outbox_id = (*queued)["outboxId"];
  ASSERT_TRUE(db_exec(db, "UPDATE drafts SET json = '{\"subject\": ' WHERE id = '" + broken + "'"));
  ASSERT_TRUE(test::queue_send(*ipc, good));

  auto listed = ipc->call("mail_list_outbox", {{"accountId", nullptr}}, test::kSendCall);
  ASSERT_TRUE(listed) << listed.error();
  bool named = false;
  for (const auto& item : *listed)
    named = named || (item["id"] == outbox_id && item["subject"] == "(unreadable draft)" && item["state"] == "pending");
  EXPECT_TRUE(named) << listed->dump();

  EXPECT_TRUE(eventually([&] { return test::received_subjects(*p.smtp)["Readable beside it"] == 1; }, test::kSendServer))
      << "the readable message did not reach the server";
  // Its undo delay is 30 s; after it, the sender's next pass takes it.
  EXPECT_TRUE(eventually([&] { return test::received_subjects(*p.smtp)["Broken while queued"] == 1; },
                         test::kSendServer))
      << "the message of the unreadable draft was not sent";
  const bool settled = eventually(
      [&] {
        auto items = ipc->call("mail_list_outbox", {{"accountId", nullptr}}, test::kSendCall);
        return items && items->empty();
      },
      test::kSendServer);
  EXPECT_TRUE(settled) << "a row was left: " << db_text(db, "SELECT group_concat(state || ':' || IFNULL(last_error, '-')) FROM outbox");
  EXPECT_EQ(db_text(db, "SELECT count(*) FROM outbox WHERE state = 'in_flight'"), "0");
  // The draft goes with its outbox row (the list leaves out a row that is only waiting to be settled).
  EXPECT_TRUE(eventually([&] { return db_text(db, "SELECT count(*) FROM drafts WHERE id = '" + broken + "'") == "0"; },
                         test::kSendServer))
      << "the sent message's draft was kept";
  EXPECT_EQ(test::received_subjects(*p.smtp).size(), 2u);
  EXPECT_EQ(ipc->finish(30s), 0);
}

// A message the server refuses for good, or the user takes back, after its draft broke while it
// waited: its bytes were its only readable copy, so its words come back as a readable draft beside
// the broken one, every draft command still answers, and the broken draft can be discarded.
TEST(SendRecovery, a_message_whose_draft_broke_is_kept_readable_when_refused_or_undone) {
  test::SendPeers p = test::start_send_peers();
  ASSERT_TRUE(p.ok());
  test::TempDir home;
  auto ipc = test::start_send_program(p, home.path());
  ASSERT_TRUE(ipc);
  const auto db = test::mail_db(home.path());
  const std::string account = test::connect_send_account(*ipc, p);
  ASSERT_FALSE(account.empty());
  // The peer refuses every message to nobody@ with 550.
  const auto save = [&](const std::string& subject, const std::string& text, const Json& attachments) {
    Json doc = {{"fromAddr", "Alice Example <alice@example.test>"}, {"to", {"Nobody <nobody@example.org>"}},
                {"subject", subject}, {"text", text}, {"attachments", attachments}};
    auto saved = ipc->call("mail_save_draft", {{"input", {{"accountId", account}, {"doc", doc}}}}, test::kSendCall);
    EXPECT_TRUE(saved) << saved.error();
    return saved ? (*saved)["draftId"].get<std::string>() : std::string();
  };
  const auto queue = [&](const std::string& draft, int undo_seconds) {
    auto q = ipc->call("mail_queue_send", {{"input", {{"draftId", draft}, {"undoSeconds", undo_seconds}}}},
                       test::kSendCall);
    EXPECT_TRUE(q) << q.error();
    return q ? (*q)["outboxId"].get<std::string>() : std::string();
  };
  const auto damage = [&](const std::string& draft) {
    return db_exec(db, "UPDATE drafts SET json = '{\"subject\": ' WHERE id = '" + draft + "'");
  };
  const auto drafts = [&] {
    auto listed = ipc->call("mail_list_drafts", {{"accountId", nullptr}}, test::kSendCall);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : Json::array();
  };
  const auto staged_text = [&](const std::string& id) {
    std::ifstream in(db.parent_path() / "staging" / id, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  auto staged = ipc->call("mail_stage_attachment_bytes", {{"bytes", {112, 108, 97, 110}}}, test::kSendCall);
  ASSERT_TRUE(staged) << staged.error();
  const std::string first = save("Refused first", "First words", Json::array());
  const std::string second =
      save("Refused second", "The second message's own words",
           Json::array({{{"filename", "plan.txt"}, {"contentType", "text/plain"}, {"id", staged->get<std::string>()}}}));
  queue(first, 5);
  queue(second, 30);
  ASSERT_TRUE(damage(second));
  ASSERT_TRUE(eventually(
      [&] {
        auto items = ipc->call("mail_list_outbox", {{"accountId", nullptr}}, test::kSendCall);
        return items && items->empty();
      },
      test::kSendServer))
      << "the refusals were not settled";
  EXPECT_TRUE(p.smtp->messages().empty());

  Json listed = drafts();
  Json readable_first, broken, kept;
  for (const auto& d : listed) {
    if (d["id"] == first) readable_first = d;
    else if (d["id"] == second) broken = d;
    else kept = d;
  }
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  EXPECT_NE(readable_first["doc"]["lastError"].get<std::string>().find("550"), std::string::npos) << listed.dump();
  EXPECT_EQ(broken["doc"]["subject"], "(unreadable draft)");
  EXPECT_EQ(kept["doc"]["subject"], "Refused second");
  EXPECT_EQ(kept["doc"]["text"], "The second message's own words");
  EXPECT_EQ(kept["doc"]["to"], Json::array({"Nobody <nobody@example.org>"}));
  const std::string kept_error = kept["doc"]["lastError"];
  EXPECT_NE(kept_error.find("550"), std::string::npos) << kept_error;
  EXPECT_NE(kept_error.find("rebuilt from the queued message"), std::string::npos) << kept_error;
  ASSERT_EQ(kept["doc"]["attachments"].size(), 1u) << kept.dump();
  EXPECT_EQ(kept["doc"]["attachments"][0]["filename"], "plan.txt");
  EXPECT_EQ(staged_text(kept["doc"]["attachments"][0]["id"]), "plan");

  ASSERT_EQ(ipc->call("mail_discard_draft", {{"draftId", second}}, test::kSendCall), Result<Json>(Json(nullptr)));
  listed = drafts();
  EXPECT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed.dump().find(second), std::string::npos) << listed.dump();

  // Taken back with undo after its draft broke: the page gets the readable draft to open.
  const std::string third = save("Taken back", "Words to keep", Json::array());
  const std::string outbox_id = queue(third, 30);
  ASSERT_TRUE(damage(third));
  auto undone = ipc->call("mail_undo_send", {{"outboxId", outbox_id}}, test::kSendCall);
  ASSERT_TRUE(undone) << undone.error();
  ASSERT_TRUE((*undone)["draftId"].is_string()) << undone->dump();
  EXPECT_NE((*undone)["draftId"], third);
  auto reopened = ipc->call("mail_get_draft", {{"draftId", (*undone)["draftId"]}}, test::kSendCall);
  ASSERT_TRUE(reopened && reopened->is_object()) << (reopened ? reopened->dump() : reopened.error());
  EXPECT_EQ((*reopened)["doc"]["subject"], "Taken back");
  EXPECT_EQ((*reopened)["doc"]["text"], "Words to keep");
  EXPECT_EQ((*reopened)["queued"], false);
  EXPECT_EQ((*ipc->call("mail_get_draft", {{"draftId", third}}, test::kSendCall))["doc"]["subject"],
            "(unreadable draft)");
  EXPECT_EQ(db_text(db, "SELECT count(*) FROM outbox"), "0");
  EXPECT_EQ(ipc->finish(30s), 0);
  EXPECT_TRUE(p.smtp->messages().empty());
}

// A queued message whose draft row is deleted while it waits: its row holds its bytes and
// envelope, so it goes out once, and no draft of it is left. Undone instead, the page gets a
// readable draft that holds its words.
TEST(SendRecovery, a_message_whose_draft_row_is_gone_is_sent_once_or_comes_back_readable_when_undone) {
  test::SendPeers p = test::start_send_peers();
  ASSERT_TRUE(p.ok());
  test::TempDir home;
  auto ipc = test::start_send_program(p, home.path());
  ASSERT_TRUE(ipc);
  const auto db = test::mail_db(home.path());
  const std::string account = test::connect_send_account(*ipc, p);
  ASSERT_FALSE(account.empty());
  const auto queue = [&](const std::string& draft) {
    auto q = ipc->call("mail_queue_send", {{"input", {{"draftId", draft}, {"undoSeconds", 30}}}}, test::kSendCall);
    EXPECT_TRUE(q) << q.error();
    return q ? (*q)["outboxId"].get<std::string>() : std::string();
  };

  const std::string sent = test::save_send_draft(*ipc, account, "Its draft went", "Words that still go out");
  queue(sent);
  ASSERT_TRUE(db_exec(db, "DELETE FROM drafts WHERE id = '" + sent + "'"));
  const std::string undone = test::save_send_draft(*ipc, account, "Taken back without its draft", "Words to keep");
  const std::string outbox_id = queue(undone);
  ASSERT_TRUE(db_exec(db, "DELETE FROM drafts WHERE id = '" + undone + "'"));

  auto back = ipc->call("mail_undo_send", {{"outboxId", outbox_id}}, test::kSendCall);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE((*back)["draftId"].is_string()) << back->dump();
  auto reopened = ipc->call("mail_get_draft", {{"draftId", (*back)["draftId"]}}, test::kSendCall);
  ASSERT_TRUE(reopened && reopened->is_object()) << (reopened ? reopened->dump() : reopened.error());
  EXPECT_EQ((*reopened)["doc"]["subject"], "Taken back without its draft");
  EXPECT_EQ((*reopened)["doc"]["text"], "Words to keep");
  EXPECT_EQ((*reopened)["doc"]["to"], Json::array({"Bob <bob@example.org>"}));
  EXPECT_EQ((*reopened)["accountId"], account);
  EXPECT_EQ((*reopened)["queued"], false);

  // Its undo delay is 30 s; after it, the sender's next pass takes it.
  EXPECT_TRUE(eventually([&] { return test::received_subjects(*p.smtp)["Its draft went"] == 1; }, test::kSendServer))
      << db_text(db, "SELECT group_concat(state || ':' || IFNULL(last_error, '-')) FROM outbox");
  EXPECT_TRUE(eventually([&] { return db_text(db, "SELECT count(*) FROM outbox") == "0"; }, test::kSendServer));
  auto drafts = ipc->call("mail_list_drafts", {{"accountId", nullptr}}, test::kSendCall);
  ASSERT_TRUE(drafts) << drafts.error();
  ASSERT_EQ(drafts->size(), 1u) << drafts->dump();
  EXPECT_EQ((*drafts)[0]["id"], (*back)["draftId"]);
  EXPECT_EQ(ipc->finish(30s), 0);
  const auto messages = p.smtp->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages.front().data.find("Words that still go out"), std::string::npos);
}

// The Message-ID header of a message as it went out.
std::string message_id_of(const std::string& data) {
  const auto at = data.find("\r\nMessage-ID: ");
  if (at == std::string::npos) return {};
  const auto start = at + 14;
  return data.substr(start, data.find("\r\n", start) - start);
}

// The server holds its answer to QUIT, and the program is killed while it waits: the server had
// answered the data with 250, so the message is delivered. The row says so already when QUIT goes,
// and after a restart the message is settled as sent with its one Sent copy, never left unconfirmed
// and never sent again.
TEST(SendRecovery, a_message_accepted_before_a_kill_while_quit_waits_is_settled_as_sent_once) {
  test::SendPeers p = test::start_send_peers({.hold_quit_seconds = 600});
  ASSERT_TRUE(p.ok());
  test::TempDir home;
  const auto db = test::mail_db(home.path());
  auto ipc = test::start_send_program(p, home.path());
  ASSERT_TRUE(ipc);
  const std::string account = test::connect_send_account(*ipc, p);
  ASSERT_FALSE(account.empty());
  const std::string draft = test::save_send_draft(*ipc, account, "Accepted before the kill");
  auto queued = test::queue_send(*ipc, draft);
  ASSERT_TRUE(queued) << queued.error();
  const std::string outbox_id = (*queued)["outboxId"];

  // QUIT reaches the server only after the program has read the 250 to the data.
  const auto quits = [&] { return std::ranges::count(p.smtp->events(), std::string("quit")); };
  ASSERT_TRUE(eventually([&] { return quits() == 1; }, test::kSendServer)) << "the message was not submitted";
  const std::string at_quit = db_text(db, "SELECT state FROM outbox WHERE id = '" + outbox_id + "'");
  ipc->kill_now();
  // The IMAP side, beside the delivery waiting for QUIT, may have written the Sent copy and settled
  // the row by then.
  EXPECT_TRUE(at_quit == "sent" || at_quit.empty()) << "the acceptance was not recorded when QUIT went: " << at_quit;
  ASSERT_EQ(p.smtp->messages().size(), 1u);
  const std::string message_id = message_id_of(p.smtp->messages()[0].data);
  ASSERT_FALSE(message_id.empty()) << p.smtp->messages()[0].data;

  ipc = test::start_send_program(p, home.path());
  ASSERT_TRUE(ipc);
  EXPECT_TRUE(eventually([&] { return db_text(db, "SELECT count(*) FROM outbox") == "0"; }, test::kSendServer))
      << "the row was not settled: "
      << db_text(db, "SELECT group_concat(state || ':' || IFNULL(last_error, '-')) FROM outbox");
  EXPECT_EQ(ipc->call("mail_get_draft", {{"draftId", draft}}, test::kSendCall), Result<Json>(Json(nullptr)));
  EXPECT_TRUE(eventually([&] { return test::mailbox_subjects(*p.dovecot, "Sent")["Accepted before the kill"] == 1; },
                         test::kSendServer))
      << "no Sent copy was written";
  EXPECT_EQ(ipc->finish(30s), 0);
  int delivered = 0;
  for (const auto& m : p.smtp->messages()) delivered += message_id_of(m.data) == message_id ? 1 : 0;
  EXPECT_EQ(delivered, 1) << "the message was submitted " << delivered << " times";
  EXPECT_EQ(test::mailbox_subjects(*p.dovecot, "Sent").size(), 1u);
}

struct Tally {
  int messages = 0;
  int once_with_one_copy = 0;
  int unconfirmed = 0;
  int unconfirmed_delivered = 0;
  int duplicates = 0;
  int lost = 0;
  int wrong_copies = 0;
};

TEST(SendRecovery, a_kill_while_sending_leaves_each_message_sent_once_or_its_row_saying_what_is_known) {
  const int trials = env_int("TEVRA_SEND_KILL_TRIALS", 3);
  const int messages = env_int("TEVRA_SEND_KILL_MESSAGES", 20);
  const unsigned seed = static_cast<unsigned>(env_int("TEVRA_SEND_KILL_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  test::SendPeers p = test::start_send_peers();
  ASSERT_TRUE(p.ok());
  test::TempDir home;
  const auto db = test::mail_db(home.path());
  auto ipc = test::start_send_program(p, home.path());
  ASSERT_TRUE(ipc);
  const std::string account = test::connect_send_account(*ipc, p);
  ASSERT_FALSE(account.empty());

  Tally tally;
  for (int t = 0; t < trials; ++t) {
    SCOPED_TRACE("trial " + std::to_string(t) + " seed " + std::to_string(seed));
    const std::string prefix = "Trial " + std::to_string(t) + " message ";
    for (int i = 0; i < messages; ++i) {
      const std::string draft = test::save_send_draft(*ipc, account, prefix + std::to_string(i));
      ASSERT_TRUE(test::queue_send(*ipc, draft));
    }
    const auto trial_received = [&] {
      int n = 0;
      for (const auto& [subject, count] : test::received_subjects(*p.smtp))
        if (subject.starts_with(prefix)) n += count;
      return n;
    };
    // A random point of the sending: once k of this trial's messages are at the server (or the
    // first is on its way), and a few milliseconds more.
    const int k = std::uniform_int_distribution<int>(0, messages - 1)(rng);
    const int extra_ms = std::uniform_int_distribution<int>(0, 40)(rng);
    bool reached = false;
    for (auto until = std::chrono::steady_clock::now() + test::kSendServer;
         !reached && std::chrono::steady_clock::now() < until;) {
      reached = k == 0 ? db_text(db, "SELECT count(*) FROM outbox WHERE state = 'in_flight'") != "0" ||
                             trial_received() > 0
                       : trial_received() >= k;
      if (!reached) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(reached) << "the sending did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(extra_ms));
    ipc->kill_now();
    const std::string at_kill =
        db_text(db, "SELECT group_concat(state || '=' || n, ' ') FROM (SELECT state, count(*) AS n FROM outbox GROUP BY state)");
    std::cout << "trial " << t << ": killed after " << k << " (+" << extra_ms << " ms), rows " << at_kill << "\n";

    ipc = test::start_send_program(p, home.path());
    ASSERT_TRUE(ipc);
    ASSERT_TRUE(eventually(
        [&] { return db_text(db, "SELECT count(*) FROM outbox WHERE state IN ('pending', 'in_flight', 'sent')") == "0"; },
        std::chrono::seconds(180)))
        << db_text(db, "SELECT group_concat(state) FROM outbox");

    // The rows left in doubt, by subject, with what they say.
    std::map<std::string, std::pair<std::string, std::string>> doubtful;  // subject -> (outbox id, last error)
    for (const auto& row : split(db_text(db,
                                         "SELECT group_concat(json_extract(d.json, '$.subject') || char(9) || o.id || "
                                         "char(9) || IFNULL(o.last_error, ''), char(10)) FROM outbox o "
                                         "JOIN drafts d ON d.id = o.draft_id WHERE o.state = 'unconfirmed'"),
                                 '\n')) {
      const auto fields = split(row, '\t');
      if (fields.size() == 3) doubtful[fields[0]] = {fields[1], fields[2]};
    }
    const auto received = test::received_subjects(*p.smtp);
    const auto copies = test::mailbox_subjects(*p.dovecot, "Sent");
    for (int i = 0; i < messages; ++i) {
      const std::string subject = prefix + std::to_string(i);
      const int got = received.contains(subject) ? received.at(subject) : 0;
      const int copy = copies.contains(subject) ? copies.at(subject) : 0;
      ++tally.messages;
      if (got > 1) ++tally.duplicates;
      if (auto d = doubtful.find(subject); d != doubtful.end()) {
        ++tally.unconfirmed;
        tally.unconfirmed_delivered += got;
        EXPECT_EQ(d->second.second, outbox::kStoppedBeforeAnswer) << subject;
        EXPECT_LE(got, 1) << subject;
        EXPECT_EQ(copy, 0) << subject;
        ASSERT_TRUE(ipc->call("mail_discard_unconfirmed", {{"outboxId", d->second.first}}, test::kSendCall));
        continue;
      }
      if (got == 0) ++tally.lost;
      if (copy != 1) ++tally.wrong_copies;
      if (got == 1 && copy == 1) ++tally.once_with_one_copy;
      EXPECT_EQ(got, 1) << subject;
      EXPECT_EQ(copy, 1) << subject;
    }
  }
  std::ostringstream summary;
  summary << "trials=" << trials << " messages=" << tally.messages << " once_with_one_sent_copy="
          << tally.once_with_one_copy << " unconfirmed=" << tally.unconfirmed << " (delivered "
          << tally.unconfirmed_delivered << ") duplicates=" << tally.duplicates << " lost=" << tally.lost
          << " wrong_sent_copies=" << tally.wrong_copies;
  std::cout << summary.str() << "\n";
  RecordProperty("summary", summary.str());
  EXPECT_EQ(ipc->finish(30s), 0);
}

TEST(SendRecovery, a_slow_uplink_sends_a_large_message) {
  if (env_int("TEVRA_SEND_SLOW_UPLINK", 0) == 0) GTEST_SKIP() << "run by tests/tools/send_trials (minutes long)";
  const int rate = env_int("TEVRA_SEND_SLOW_RATE", 100'000);
  const int megabytes = env_int("TEVRA_SEND_SLOW_MB", 20);
  test::SendPeers p = test::start_send_peers({.read_bytes_per_second = rate});
  ASSERT_TRUE(p.ok());
  test::TempDir home;
  auto ipc = test::start_send_program(p, home.path());
  ASSERT_TRUE(ipc);
  const std::string account = test::connect_send_account(*ipc, p);
  // Plain lines of text: the message on the wire is about as large as the body.
  std::string body;
  const std::string line(76, 'x');
  while (body.size() < static_cast<std::size_t>(megabytes) * 1'000'000) body += line + "\r\n";
  const std::string draft = test::save_send_draft(*ipc, account, "Large", body);
  ASSERT_TRUE(test::queue_send(*ipc, draft));
  const auto started = std::chrono::steady_clock::now();
  // Bounded by the upload at the peer's rate, four times over.
  const auto limit = std::chrono::seconds(4 * megabytes * 1'000'000 / rate + 120);
  const bool delivered = eventually([&] { return test::received_subjects(*p.smtp)["Large"] == 1; }, limit);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::cout << "slow uplink: " << megabytes << " MB at " << rate << " B/s: " << (delivered ? "delivered" : "not delivered")
            << " after " << took.count() << " s\n";
  ASSERT_TRUE(delivered) << db_text(test::mail_db(home.path()), "SELECT state || ' ' || IFNULL(last_error, '') FROM outbox");
  const auto m = p.smtp->messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_GE(m[0].data.size(), body.size());
  EXPECT_TRUE(eventually([&] { return db_text(test::mail_db(home.path()), "SELECT count(*) FROM outbox") == "0"; },
                         test::kSendServer));
  EXPECT_EQ(ipc->finish(30s), 0);
}

}  // namespace
}  // namespace tevra
