// The account's sync through the real tevra-ipc program against Dovecot when a peer misbehaves: a
// message whose structure or header is too large to read stops neither its batch nor the account,
// an answer that can't be read is an error and never an empty mailbox, mail still arrives while
// every IDLE connection is cut or refused, and every connection keeps a silently dead link from
// going unnoticed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "support/mail_probe.h"
#include "support/mail_program.h"
#include "support/socket_probe.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_count;
using test::eventually;
using test::raw_message;

// 10,000 attachment parts with 60-character names: Dovecot's BODYSTRUCTURE of it is one line of
// about 2 MB, twice the client's line bound.
std::string many_part_message(const std::string& id) {
  std::string m = "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Many parts\r\n"
                  "Date: Mon, 14 Dec 2026 06:00:00 +0000\r\nMessage-ID: <" + id +
                  ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                  "--b\r\nContent-Type: text/plain\r\n\r\nsee the parts\r\n";
  for (int i = 0; i < 10000; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "part-%05d-", i);
    std::string name = head;
    name.append(60 - name.size() - 4, 'n').append(".bin");
    m += "--b\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n";
  }
  return m + "--b--\r\n";
}

// The program's peak resident memory so far (VmHWM), in MB; -1 when it can't be read.
double peak_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// A message delivered now is stored within 30 s, and the account never went offline nor kept an error.
void expect_later_mail_and_never_offline(test::MailProgram& p) {
  ASSERT_TRUE(p.dv().save("INBOX", raw_message("later@x", "Later", "after the big one")));
  EXPECT_TRUE(eventually([&] { return p.stored("later@x") == 1; }, 30s)) << "later mail was not stored";
  EXPECT_EQ(p.heard("offline"), 0) << "the account went offline";
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM accounts WHERE last_error IS NOT NULL"), 0);
}

// Whether the message is there in the first sync or arrives later (taken in by the IDLE watcher's
// pass), it is stored without its structure, its batch and later mail with it, and the account
// never goes offline for it.
TEST(SyncFaults, a_message_whose_structure_is_too_long_to_read_stops_nothing) {
  struct Case {
    const char* what;
    bool after_first_sync;
  };
  for (const Case c : {Case{"in the first sync", false}, Case{"after a clean sync", true}}) {
    SCOPED_TRACE(c.what);
    test::MailProgram p;
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.dv().add_messages("INBOX", test::plain_messages(50)));
    if (!c.after_first_sync) ASSERT_TRUE(p.dv().add_messages("INBOX", {many_part_message("many@x")}));
    ASSERT_TRUE(p.run());
    if (c.after_first_sync) {
      ASSERT_TRUE(eventually([&] { return p.messages() == 50; }, 120s)) << p.messages();
      ASSERT_TRUE(p.dv().save("INBOX", many_part_message("many@x")));
    }
    EXPECT_TRUE(eventually([&] { return p.messages() == 51 && p.stored("many@x") == 1; }, 120s))
        << p.messages() << " stored";
    expect_later_mail_and_never_offline(p);
    const auto logged = p.logged("[mail] header fetch");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("fetched again without its structure"), std::string::npos) << logged[0];
  }
}

// A header of 72 MB is over the client's literal bound: the answer is read past, the message is
// asked for again with its header cut short, and everything else goes on.
TEST(SyncFaults, a_header_over_the_literal_bound_costs_only_its_message) {
  test::MailProgram p;
  ASSERT_TRUE(p.start());
  std::string huge = "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Huge header\r\n"
                     "Date: Mon, 14 Dec 2026 06:00:00 +0000\r\nMessage-ID: <huge@x>\r\nX-Filler: start";
  const std::string fold = "\r\n " + std::string(996, 'f');
  while (huge.size() < 72'000'000) huge += fold;
  huge += "\r\n\r\nthe body\r\n";
  ASSERT_TRUE(p.dv().add_messages("INBOX", test::plain_messages(30)));
  ASSERT_TRUE(p.dv().add_messages("INBOX", {huge}));
  huge = {};
  auto later = test::plain_messages(60);
  later.erase(later.begin(), later.begin() + 30);
  ASSERT_TRUE(p.dv().add_messages("INBOX", later));
  ASSERT_TRUE(p.run());
  EXPECT_TRUE(eventually([&] { return p.messages() == 61; }, 120s)) << p.messages() << " stored";
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM messages WHERE message_id = 'huge@x' AND subject = 'Huge header'"), 1)
      << "the big message is kept with what its header's start says";
  expect_later_mail_and_never_offline(p);
  // One line says what the header fetch did with the message. (Its body, over the same bound,
  // may fail the body prefetch with a line of its own.)
  const auto logged = p.logged("[mail] header fetch");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("literal of"), std::string::npos) << logged[0];

  // Its body is over the same bound: the reader is told it is too large, with its size, while the
  // account is online; its source shows its beginning.
  EXPECT_TRUE(eventually([&] { return db_count(p.db(), "SELECT count(*) FROM messages WHERE body_state = 'too_large'") == 1; },
                         120s));
  const std::string thread = test::db_text(p.db(), "SELECT thread_id FROM messages WHERE message_id = 'huge@x'");
  const std::string ext = test::db_text(p.db(), "SELECT ext_id FROM messages WHERE message_id = 'huge@x'");
  auto opened = p.call("mail_get_thread", {{"threadId", thread}});
  ASSERT_TRUE(opened) << opened.error();
  const Json& shown = (*opened)["messages"].at(0);
  EXPECT_EQ(shown["bodyState"], "too_large");
  EXPECT_GT(shown["size"].get<std::int64_t>(), 72'000'000);
  EXPECT_EQ(p.logged("too large to fetch (68.7 MB)").size(), 1u);
  auto source = p.call("mail_get_raw_message", {{"threadId", thread}, {"messageId", ext}});
  ASSERT_TRUE(source) << source.error();
  const std::string text = source->get<std::string>();
  EXPECT_TRUE(text.starts_with("From: Bob <bob@example.test>")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("\n\n[\u2026 truncated]")) << text.substr(text.size() - 40);
}

// A message whose header holds `bytes` of folded filler after its ordinary fields.
std::string large_header_message(const std::string& id, std::size_t bytes) {
  std::string m = "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Large header " + id +
                  "\r\nDate: Mon, 14 Dec 2026 06:00:00 +0000\r\nMessage-ID: <" + id + ">\r\nX-Filler: start";
  const std::string fold = "\r\n " + std::string(996, 'f');
  m.reserve(bytes + 64);
  while (m.size() < bytes) m += fold;
  return m + "\r\n\r\nthe body of " + id + "\r\n";
}

// 20 messages with 20 MB headers among 40 ordinary ones, all within the first sync's newest batch
// and so within one header chunk: all 60 are stored, and their bodies, and the account never goes
// offline. Holding a whole chunk of such headers took the program 400 MB past its start (491 MB in
// all); what it takes past its start is bounded here, so the bound holds in the sanitizer build
// too, whose start alone is larger.
TEST(SyncFaults, large_headers_are_stored_within_bounded_memory) {
  test::MailProgram p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", test::plain_messages(20)));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(p.dv().add_messages("INBOX", {large_header_message("large" + std::to_string(i) + "@x", 20'000'000)}));
  auto later = test::plain_messages(40);
  later.erase(later.begin(), later.begin() + 20);
  ASSERT_TRUE(p.dv().add_messages("INBOX", later));
  // In the sanitizer build, freed memory is held back (up to 256 MB) before reuse: measured peaks
  // would show that instead of what the program holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ASSERT_TRUE(p.launch({{"ASAN_OPTIONS", (asan && *asan ? std::string(asan) + ":" : std::string()) +
                                             "quarantine_size_mb=0"}}));
  const double started_mb = peak_mb(p.pid());
  ASSERT_TRUE(p.connect());
  EXPECT_TRUE(eventually([&] { return p.messages() == 60; }, 240s)) << p.messages() << " stored";
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM messages WHERE subject LIKE 'Large header large%@x'"), 20);
  // The body prefetch reads the large headers too.
  EXPECT_TRUE(eventually([&] { return db_count(p.db(), "SELECT count(*) FROM messages WHERE body_state = 'none'") == 0; },
                         240s))
      << db_count(p.db(), "SELECT count(*) FROM messages WHERE body_state = 'none'") << " bodies missing";
  expect_later_mail_and_never_offline(p);
  const double peak = peak_mb(p.pid());
  std::printf("peak %.0f MB, %.0f MB once started\n", peak, started_mb);
  ASSERT_GT(started_mb, 0);
  EXPECT_LT(peak - started_mb, 200) << "the program held the large headers together";
}

// A server whose search answers can't be read (here a proxy spoils each one): the folder's sync
// fails visibly, with the reason in the folder's entry and one line naming the mailbox and the
// command, and stores nothing it can't stand behind: no empty inbox reported as synced. The
// connection is in step, so the account itself stays online.
TEST(SyncFaults, an_unreadable_search_answer_is_an_error_never_an_empty_mailbox) {
  test::MailProgram p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", test::plain_messages(20)));
  ASSERT_TRUE(p.start_proxy({.spoil = R"(\* SEARCH)"}));
  ASSERT_TRUE(p.run());
  auto inbox_error = [&] {
    auto boxes = p.call("mail_list_mailboxes", {{"accountId", p.account_id()}});
    if (boxes)
      for (const Json& b : *boxes)
        if (b.value("path", "") == "INBOX" && b["lastError"].is_string()) return b["lastError"].get<std::string>();
    return std::string();
  };
  EXPECT_TRUE(eventually([&] { return inbox_error().find("SEARCH answer could not be read") != std::string::npos; },
                         120s))
      << inbox_error();
  EXPECT_EQ(p.messages(), 0);
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM mailboxes WHERE uidnext IS NOT NULL OR backfill_state IS NOT NULL"), 0)
      << "a cursor was saved from a search that was never read";
  EXPECT_EQ(p.heard("offline"), 0);
  const auto logged = p.logged("SEARCH answer could not be read");
  ASSERT_GE(logged.size(), 1u);
  EXPECT_NE(logged[0].find("[mail] "), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("INBOX: UID SEARCH: "), std::string::npos) << logged[0];
}

// A server that stops giving an answer a command can't do without, once the account holds its
// mail: the command fails visibly (the account's last error, one line naming the mailbox and the
// command) and changes nothing: no message or folder forgotten, no cursor moved, no unfinished
// backfill marked done. Once the answers come again, the account goes on to hold everything.
struct RequiredAnswerCase {
  const char* what;
  int inbox, archive;      // messages on the server
  const char* withhold;    // the server lines that stop coming
  const char* then;        // the command that makes the account ask again
  const char* error;       // in the account's last error, or the inbox's entry
  const char* logged;      // in the one line that says so (which folder asks first varies)
  bool folder;             // the inbox's own answer: its entry says so, the account stays online
  bool by_itself = false;  // once answered again, the account takes up the rest unasked: no restart, no new ask
};
const RequiredAnswerCase kRequiredAnswerCases[] = {
    {"the window search", 60, 0, R"(\* SEARCH)", "mail_sync_now", "UID SEARCH: no SEARCH answer",
     ": UID SEARCH: no SEARCH answer", true},
    {"the folder list", 40, 20, R"(\* LIST)", "mail_sync_now", "imap:parse: no LIST answer",
     ": LIST: no LIST answer", false},
    // 250 in the inbox: the first sync takes the newest 200 and leaves the rest to a backfill.
    // The backfill stays wanted while the inbox is refused, and is asked again once the inbox works.
    {"the search of an unfinished backfill", 250, 0, R"(\* SEARCH)", "mail_backfill",
     "UID SEARCH: no SEARCH answer", ": UID SEARCH: no SEARCH answer", true, true},
};

void run_required_answer_case(const RequiredAnswerCase& c) {
  SCOPED_TRACE(c.what);
  test::MailProgram p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", test::plain_messages(c.inbox)));
  auto archived = test::plain_messages(c.inbox + c.archive);
  archived.erase(archived.begin(), archived.begin() + c.inbox);
  if (c.archive > 0) ASSERT_TRUE(p.dv().add_messages("Archive", archived));
  ASSERT_TRUE(p.start_proxy({.withhold = c.withhold, .armed = false}));
  ASSERT_TRUE(p.run());

  // The first sync: every folder's cursor saved, the newest 200 of a folder stored.
  const int held = std::min(c.inbox, 200) + c.archive;
  const std::string cursors =
      "SELECT group_concat(id || ' ' || ifnull(uidvalidity, '-') || ' ' || ifnull(uidnext, '-') || ' ' || "
      "ifnull(floor_uid, '-') || ' ' || ifnull(backfill_state, '-'), ', ') "
      "FROM (SELECT * FROM mailboxes ORDER BY id)";
  const std::string synced = "SELECT count(*) FROM mailboxes WHERE uidnext IS NOT NULL";
  ASSERT_TRUE(eventually([&] { return p.messages() == held && db_count(p.db(), synced) == 6; }, 120s))
      << p.messages() << " stored, " << db_count(p.db(), synced) << " folders synced";
  const std::string before = test::db_text(p.db(), cursors);
  const std::string inbox_state = "SELECT backfill_state FROM mailboxes WHERE path = 'INBOX'";
  EXPECT_EQ(test::db_text(p.db(), inbox_state), c.inbox > 200 ? "pending" : "done");

  ASSERT_TRUE(p.proxy().arm(true));
  ASSERT_TRUE(p.call(c.then, {{"accountId", p.account_id()}}));
  const std::string failed = "SELECT count(*) FROM accounts WHERE last_error LIKE '%" + std::string(c.error) + "%'";
  auto inbox_error = [&] {
    auto boxes = p.call("mail_list_mailboxes", {{"accountId", p.account_id()}});
    if (boxes)
      for (const Json& b : *boxes)
        if (b.value("path", "") == "INBOX" && b["lastError"].is_string()) return b["lastError"].get<std::string>();
    return std::string();
  };
  EXPECT_TRUE(eventually([&] {
    return c.folder ? inbox_error().find(c.error) != std::string::npos : db_count(p.db(), failed) == 1;
  }, 120s)) << test::db_text(p.db(), "SELECT last_error FROM accounts") << " / " << inbox_error();
  EXPECT_EQ(p.messages(), held) << "messages were forgotten";
  EXPECT_EQ(test::db_text(p.db(), cursors), before) << "a folder or its cursor changed";
  if (c.folder) EXPECT_EQ(p.heard("offline"), 0) << "a folder's missing answer took the account offline";
  else EXPECT_GE(p.heard("offline"), 1);
  const auto logged = p.logged(c.logged);
  ASSERT_GE(logged.size(), 1u) << testing::PrintToString(p.logged("[mail]"));
  EXPECT_TRUE(logged[0].starts_with("[mail] " + p.account_id() + ": ")) << logged[0];

  EXPECT_EQ(test::db_text(p.db(), inbox_state), c.inbox > 200 ? "pending" : "done");

  // The answers come again: the account syncs and fetches the rest of its history.
  ASSERT_TRUE(p.proxy().arm(false));
  const auto whole = [&] {
    return p.messages() == c.inbox + c.archive &&
           db_count(p.db(), "SELECT count(*) FROM accounts WHERE last_error IS NULL") == 1;
  };
  if (c.by_itself) {
    // The inbox is tried again after its 30 s delay; nothing else asks for the backfill. The bound
    // stays inside the test's own time limit, so a miss is told rather than cut off.
    EXPECT_TRUE(eventually(whole, 270s)) << p.messages() << " stored; " << inbox_error();
  } else {
    ASSERT_TRUE(p.call("mail_sync_now", {{"accountId", p.account_id()}}));
    EXPECT_TRUE(p.backfill_until(whole))
        << p.messages() << " stored; " << test::db_text(p.db(), "SELECT last_error FROM accounts");
  }
  EXPECT_EQ(test::db_text(p.db(), inbox_state), "done");
}

// Each case runs a program of its own, and one waits out the inbox's retry delay: a test each.
TEST(SyncFaults, a_required_answer_that_never_comes_is_an_error_never_an_empty_result) {
  run_required_answer_case(kRequiredAnswerCases[0]);
}

TEST(SyncFaults, a_folder_list_that_never_comes_is_an_error_never_an_empty_result) {
  run_required_answer_case(kRequiredAnswerCases[1]);
}

TEST(SyncFaults, an_unfinished_backfill_refused_its_search_is_taken_up_once_the_inbox_answers) {
  run_required_answer_case(kRequiredAnswerCases[2]);
}

// A server that names no UIDNEXT when a folder is selected: the folder is still known as synced,
// so a later pass keeps its floor and its unfinished backfill instead of taking it for a new folder.
TEST(SyncFaults, a_server_that_names_no_uidnext_keeps_the_backfill_unfinished) {
  test::MailProgram p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", test::plain_messages(250)));
  ASSERT_TRUE(p.start_proxy({.withhold = R"(\* OK \[UIDNEXT )"}));
  ASSERT_TRUE(p.run());
  const std::string inbox = "SELECT ifnull(floor_uid, '-') || ' ' || ifnull(backfill_state, '-') "
                            "FROM mailboxes WHERE path = 'INBOX'";
  ASSERT_TRUE(eventually([&] { return p.messages() == 200 && test::db_text(p.db(), inbox) != "- -"; }, 120s))
      << p.messages() << " stored; inbox " << test::db_text(p.db(), inbox);
  EXPECT_EQ(test::db_text(p.db(), inbox), "51 pending");

  // A later pass, which takes in one new message, leaves the floor and the backfill as they were.
  ASSERT_TRUE(p.dv().save("INBOX", raw_message("later@x", "Later", "after the first sync")));
  ASSERT_TRUE(p.call("mail_sync_now", {{"accountId", p.account_id()}}));
  ASSERT_TRUE(eventually([&] { return p.stored("later@x") == 1; }, 120s)) << "the new message was not stored";
  EXPECT_EQ(test::db_text(p.db(), inbox), "51 pending");

  // Asked for, the rest of the history comes.
  EXPECT_TRUE(p.backfill_until([&] { return p.messages() == 251; })) << p.messages() << " stored";
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM accounts WHERE last_error IS NOT NULL"), 0);
}

// A server that answers a search as ESEARCH (as an IMAP4rev2 server does): the UIDs its ALL set
// names are the mailbox's, so every message is stored.
TEST(SyncFaults, a_search_answered_as_esearch_finds_every_message) {
  test::MailProgram p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", test::plain_messages(61)));
  ASSERT_TRUE(p.start_proxy({.esearch = true}));
  ASSERT_TRUE(p.run());
  EXPECT_TRUE(eventually([&] { return p.messages() == 61; }, 120s)) << p.messages() << " stored";
  const auto rewritten = [&] {
    for (const auto& [conn, line] : p.proxy().received())
      if (line == "!! esearch") return true;
    return false;
  };
  EXPECT_TRUE(rewritten()) << "no search was answered as ESEARCH";
  expect_later_mail_and_never_offline(p);
}

// A network that cuts every IDLE connection: the account's main session polls the watched inbox
// meanwhile, so new mail still comes in without the watcher.
TEST(SyncFaults, mail_arrives_while_every_idle_connection_is_cut) {
  test::MailProgram p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.start_proxy({.drop = R"(\S+ IDLE)"}));
  ASSERT_TRUE(p.dv().add_messages("INBOX", test::plain_messages(2)));
  ASSERT_TRUE(p.run());
  ASSERT_TRUE(eventually([&] { return p.messages() == 2; }, 120s));
  // The connection that went into IDLE was cut.
  const auto dropped = [&] {
    for (const auto& [conn, line] : p.proxy().received())
      if (line == "!! dropped") return conn;
    return 0;
  };
  ASSERT_TRUE(eventually([&] { return dropped() > 0; }, 120s));

  const auto saved_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.dv().save("INBOX", raw_message("new@x", "New", "while IDLE is down")));
  EXPECT_TRUE(eventually([&] { return p.stored("new@x") == 1; }, 240s)) << "new mail was not stored";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - saved_at);
  std::printf("stored %lld ms after delivery\n", static_cast<long long>(took.count()));

  // The inbox is polled on a connection that never went into IDLE: the main session (the one that
  // listed the folders), which goes back to it after its first sync in the watcher's stead.
  const auto polled_inbox = [&] {
    const auto lines = p.proxy().received();
    std::set<int> idled, listed;
    for (const auto& [conn, line] : lines) {
      if (line.ends_with(" IDLE")) idled.insert(conn);
      if (line.ends_with(R"( LIST "" *)")) listed.insert(conn);
    }
    std::map<int, int> inbox_selects;
    for (const auto& [conn, line] : lines)
      if (listed.contains(conn) && !idled.contains(conn) && line.ends_with(R"(SELECT "INBOX" (CONDSTORE))") &&
          ++inbox_selects[conn] >= 2)
        return true;
    return false;
  };
  EXPECT_TRUE(eventually(polled_inbox, 120s)) << "the main session never polled the inbox";
}

// Each IMAP connection of a running account (the main session and the IDLE watcher) has TCP
// keepalive on, so a link that dies without a word ends its session within about 90 s.
TEST(SyncFaults, every_imap_connection_of_a_running_account_keeps_alive) {
  test::MailProgram p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", test::plain_messages(2)));
  ASSERT_TRUE(p.run());
  ASSERT_TRUE(eventually([&] { return p.messages() == 2; }, 120s));
  std::vector<test::TcpKeepalive> found;
  const test::TcpKeepalive wanted{true, 60, 10, 3, 90'000};
  // The watcher connects after the first sync. A connection is set up just after its connect
  // completes, so one caught in between is read again rather than taken as it stands.
  EXPECT_TRUE(eventually(
      [&] {
        auto now = test::tcp_keepalive_of(p.pid(), p.dv().port());
        if (now) found = std::move(*now);
        return found.size() >= 2 && std::all_of(found.begin(), found.end(), [&](const auto& k) { return k == wanted; });
      },
      120s))
      << found.size() << " connections to the server: " << testing::PrintToString(found);
}

// A server that takes only as many connections as the account's main session needs (a limit of
// connections per user): the refused watcher leaves the account syncing on its main session,
// which syncs the watched inbox once a minute in its stead, so new mail is still found.
TEST(SyncFaults, mail_arrives_when_the_server_refuses_the_watching_connection) {
  test::MailProgram p;
  ASSERT_TRUE(p.start());
  // Connection 1 tests the login when the account is added, 2 is the main session; all later ones
  // are refused.
  ASSERT_TRUE(p.start_proxy({.refuse_from = 3}));
  ASSERT_TRUE(p.dv().add_messages("INBOX", test::plain_messages(2)));
  ASSERT_TRUE(p.run());
  ASSERT_TRUE(eventually([&] { return p.messages() == 2; }, 120s));
  const auto refused = [&] {
    for (const auto& [conn, line] : p.proxy().received())
      if (line == "!! refused") return conn;
    return 0;
  };
  ASSERT_TRUE(eventually([&] { return refused() > 0; }, 120s)) << "no connection was refused";

  const auto saved_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.dv().save("INBOX", raw_message("refused@x", "New", "while the watcher is refused")));
  EXPECT_TRUE(eventually([&] { return p.stored("refused@x") == 1; }, 240s)) << "new mail was not stored";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - saved_at);
  std::printf("stored %lld ms after delivery\n", static_cast<long long>(took.count()));

  // It came through the main session standing in for the watcher: the inbox selected again after
  // the first sync, on the one connection still relayed.
  int inbox_selects = 0;
  std::set<int> relayed;
  for (const auto& [conn, line] : p.proxy().received()) {
    if (line != "!! refused") relayed.insert(conn);
    if (conn == 2 && line.ends_with(R"(SELECT "INBOX" (CONDSTORE))")) ++inbox_selects;
  }
  EXPECT_GE(inbox_selects, 2) << "the main session never went back to the inbox";
  EXPECT_EQ(relayed, (std::set<int>{1, 2}));
  EXPECT_EQ(p.heard("offline"), 0) << "the account went offline";
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM accounts WHERE last_error IS NOT NULL"), 0);
  EXPECT_FALSE(p.logged("no watching connection").empty());
}

}  // namespace
}  // namespace tevra
