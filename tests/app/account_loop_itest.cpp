// The account's loop as a user meets it when folders break, through the real tevra-ipc program
// against Dovecot behind a proxy that cuts the connection on a folder's SELECT, holds a command past
// the program's read time-out, or refuses a folder's SELECT, with the SMTP peer taking what is sent
// (or taking the connection and saying nothing). Whatever a folder or the SMTP side does, the
// user's sends and actions go out, new mail comes in, the account is not shown offline, a broken
// folder is tried again only at its own pace (few logins, few commands for it), and a copy whose
// APPEND was answered late is on the server once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;

// The account's loop comes round every few seconds in the foreground; a busy machine gets ten times that.
constexpr auto kReached = 120s;
// Longer than the program's IMAP read time-out (30 s, not set from outside): a command held this
// long is one the server never answered in time.
constexpr double kPastReadTimeout = 35;

class Program : public test::MailProgram {
 public:
  // Dovecot with `inbox` in INBOX and one message in each of `others`, the proxy, the SMTP peer, and
  // the program connected and in the foreground.
  ::testing::AssertionResult start_with(const peers::ProxyOptions& proxy, const std::vector<std::string>& inbox,
                                        const std::vector<std::string>& others = {},
                                        const peers::SmtpOptions& smtp_options = {},
                                        const test::EnvPairs& env = {}) {
    if (auto started = MailProgram::start(); !started) return started;
    if (auto seeded = seed(inbox, others); !seeded) return seeded;
    if (auto proxied = start_proxy(proxy); !proxied) return proxied;
    if (auto smtp = start_smtp(smtp_options); !smtp) return smtp;
    if (auto ran = run(env); !ran) return ran;
    return foreground();
  }
  ::testing::AssertionResult seed(const std::vector<std::string>& inbox, const std::vector<std::string>& others) {
    std::vector<std::string> raws;
    for (const std::string& id : inbox) raws.push_back(test::raw_message(id, "About " + id, "body"));
    if (auto added = dv().add_messages("INBOX", raws); !added) return ::testing::AssertionFailure() << added.error();
    for (const std::string& folder : others)
      if (auto added = dv().add_messages(folder, {test::raw_message("in-" + folder + "@x", "In " + folder, "body")});
          !added)
        return ::testing::AssertionFailure() << added.error();
    return ::testing::AssertionSuccess();
  }

  int sent(const std::string& needle) { return proxy_sent(needle); }
  int logins() { return sent(" LOGIN "); }
  // The SELECTs and EXAMINEs of the folder that reached the proxy.
  int opens(const std::string& folder) {
    const std::regex open(R"(\S+ (SELECT|EXAMINE) "?)" + folder + R"("?( .*)?)", std::regex::icase);
    int n = 0;
    for (const auto& [conn, line] : proxy().received())
      if (std::regex_match(line, open)) ++n;
    return n;
  }
  // The connections the proxy cut on an open of the folder.
  int cut_on(const std::string& folder) {
    const std::regex open(R"(\S+ (SELECT|EXAMINE) "?)" + folder + R"("?( .*)?)", std::regex::icase);
    int n = 0;
    std::map<int, std::string> last;  // by connection: other connections' lines may come between
    for (const auto& [conn, line] : proxy().received()) {
      if (line == "!! dropped" && std::regex_match(last[conn], open)) ++n;
      last[conn] = line;
    }
    return n;
  }


  // Saves a draft to Bob (a new one, or `draft_id` again); answers its id, or "" with the failure added.
  std::string save_draft(const std::string& subject, const std::string& text, const std::string& draft_id = {}) {
    Json doc = {{"fromAddr", dv().user}, {"to", {"Bob <bob@example.org>"}}, {"subject", subject}, {"text", text}};
    Json input = {{"accountId", account_id()}, {"doc", doc}};
    if (!draft_id.empty()) input["draftId"] = draft_id;
    auto saved = call("mail_save_draft", {{"input", input}});
    EXPECT_TRUE(saved) << saved.error();
    return saved ? (*saved)["draftId"].get<std::string>() : std::string();
  }
  bool draft_on_server(const std::string& draft_id) {
    auto d = call("mail_get_draft", {{"draftId", draft_id}});
    return d && d->is_object() && (*d)["serverUid"].is_number();
  }
  // The messages in a mailbox on the server with this subject, and their bodies joined.
  std::pair<int, std::string> copies_in(const std::string& mailbox, const std::string& subject) {
    auto out = dv().doveadm({"-f", "tab", "fetch", "-u", dv().user, "body", "mailbox", mailbox, "HEADER", "Subject",
                             subject});
    if (!out) return {-1, out.error()};
    auto uids = dv().search(mailbox, {"HEADER", "Subject", subject});
    if (!uids) return {-1, uids.error()};
    return {static_cast<int>(uids->size()), *out};
  }
  std::pair<int, std::string> drafts_copies(const std::string& subject) { return copies_in("Drafts", subject); }
  // Messages the SMTP peer received with this subject, and the connections it held without a word.
  int delivered(const std::string& subject) {
    int n = 0;
    for (const auto& m : smtp().messages()) n += m.data.find("Subject: " + subject + "\r\n") != std::string::npos;
    return n;
  }
  int silent_connections() {
    const auto events = smtp().events();
    return static_cast<int>(std::count(events.begin(), events.end(), "silent"));
  }
  // The message went out once, and its one Sent copy was written once: also after a later session's
  // pass, which would write a second.
  ::testing::AssertionResult sent_once_with_one_copy(const std::string& subject) {
    if (!eventually([&] { return smtp_got(subject); }, kReached)) return ::testing::AssertionFailure() << "never sent";
    if (!eventually([&] { return copies_in("Sent", subject).first == 1; }, kReached))
      return ::testing::AssertionFailure() << "the Sent copy: " << copies_in("Sent", subject).second;
    if (auto passed = next_session_passed(); !passed) return passed;
    const int appends = sent(" APPEND \"Sent\"");
    if (delivered(subject) != 1 || copies_in("Sent", subject).first != 1 || appends != 1)
      return ::testing::AssertionFailure() << delivered(subject) << " delivered, " << copies_in("Sent", subject).first
                                           << " Sent copies, " << appends << " APPENDs to Sent";
    return ::testing::AssertionSuccess();
  }
  // A new session (Sync now) has come round to the inbox: any work of the drafts' and the outbox's
  // turn came before it.
  ::testing::AssertionResult next_session_passed() {
    const int logins_before = logins();
    if (auto now = call("mail_sync_now", {{"accountId", account_id()}}); !now)
      return ::testing::AssertionFailure() << now.error();
    if (!eventually([&] { return logins() > logins_before; }, kReached))
      return ::testing::AssertionFailure() << "no new session";
    const int inbox_opens = opens("INBOX");
    if (!eventually([&] { return opens("INBOX") > inbox_opens; }, kReached))
      return ::testing::AssertionFailure() << "the new session never synced";
    return ::testing::AssertionSuccess();
  }
};

// When each client line first showed in the proxy's log (which has no times), sampled by a thread
// of its own so the test's waits don't blur it.
class LineClock {
 public:
  struct Seen {
    Clock::time_point at;
    int conn;
    std::string line;
  };
  explicit LineClock(const peers::ImapProxy& proxy) : proxy_(proxy), thread_([this] { sample(); }) {}
  ~LineClock() {
    stop_ = true;
    thread_.join();
  }
  LineClock(const LineClock&) = delete;
  LineClock& operator=(const LineClock&) = delete;

  std::vector<Seen> lines() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The longest wait from a cut connection to the next login, from `since` on; a cut still waiting
  // for its login counts up to now.
  std::chrono::milliseconds longest_pause(Clock::time_point since) {
    const auto seen = lines();
    Clock::duration longest{0};
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].line != "!! dropped" || seen[i].at < since) continue;
      auto next = Clock::now();
      for (std::size_t j = i + 1; j < seen.size(); ++j)
        if (seen[j].line.find(" LOGIN ") != std::string::npos) {
          next = seen[j].at;
          break;
        }
      longest = std::max(longest, next - seen[i].at);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
  }

 private:
  void sample() {
    while (!stop_) {
      const auto now = Clock::now();
      const auto lines = proxy_.received();
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = seen_.size(); i < lines.size(); ++i) seen_.push_back({now, lines[i].first, lines[i].second});
      }
      std::this_thread::sleep_for(200ms);
    }
  }
  const peers::ImapProxy& proxy_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Archive and Junk cut the connection whenever they are opened: each ends two sessions and is set
// aside, then ends one more at each of its growing delays. For two and a half minutes after that
// the user queues a message each minute, reads a message and gets new mail: all of it goes through,
// the account shows online and never offline, and the two folders cost a login or two at each of
// their retries, with never more than a minute between a cut and the next session.
TEST(AccountLoop, two_folders_cut_on_open_leave_sends_actions_and_new_mail_going) {
  Program p;
  ASSERT_TRUE(p.start_with({.drop = R"re(\S+ (SELECT|EXAMINE) "?(Archive|Junk)"?.*)re"}, {"unread@x"},
                           {"Archive", "Junk"}));
  LineClock clock(p.proxy());
  const auto aside = [&](const std::string& folder) {
    return p.folder_error(folder).find("broke the connection: connection lost") != std::string::npos;
  };
  // Each folder's cuts are counted as it is set aside: its first retry may come before the other's.
  std::map<std::string, int> cuts_when_aside;
  ASSERT_TRUE(eventually(
      [&] {
        for (const char* folder : {"Archive", "Junk"})
          if (!cuts_when_aside.contains(folder) && aside(folder)) cuts_when_aside[folder] = p.cut_on(folder);
        return cuts_when_aside.size() == 2;
      },
      kReached))
      << "Archive: " << p.folder_error("Archive") << "; Junk: " << p.folder_error("Junk") << "; " << p.logins()
      << " logins";
  // Two sessions each, at the quick pause: not the account's back-off.
  EXPECT_EQ(cuts_when_aside["Archive"], 2);
  EXPECT_EQ(cuts_when_aside["Junk"], 2);
  // The account's check at connect, four sessions ended, and the next one with its watcher.
  EXPECT_LE(p.logins(), 7) << "logins before both folders were set aside";

  const auto window_start = Clock::now();
  const int logins = p.logins();
  const int archive_cuts = p.cut_on("Archive");
  const int junk_cuts = p.cut_on("Junk");
  ASSERT_EQ(p.apply("mark_read", "unread@x"), "");
  ASSERT_TRUE(p.dv().save("INBOX", test::raw_message("later@x", "Later", "new mail")));
  int online = 0;
  int samples = 0;
  std::vector<std::string> queued;
  for (int minute = 0; minute < 3; ++minute) {
    const auto minute_start = window_start + minute * 60s;
    std::this_thread::sleep_until(minute_start);
    // What the user did a minute ago has gone out meanwhile, beside the broken folders: the last
    // message had 55 s after its 5 s to undo, the mark-read and the new mail a whole minute.
    if (minute > 0) EXPECT_TRUE(p.smtp_got(queued.back())) << queued.back() << ": not sent within its minute";
    if (minute == 1) {
      EXPECT_EQ(p.on_server("unread@x"), "INBOX(\\Seen)") << "the mark-read waited a minute";
      EXPECT_EQ(p.stored("later@x"), 1) << "the new mail waited a minute";
    }
    queued.push_back("Minute " + std::to_string(minute) + " beside broken folders");
    ASSERT_EQ(p.queue_to_bob(queued.back()), "");
    const auto minute_end = std::min(minute_start + 60s, window_start + 150s);
    while (Clock::now() < minute_end) {
      ++samples;
      online += p.online_samples(1, 0ms);
      std::this_thread::sleep_for(1s);
    }
  }
  const int window_logins = p.logins() - logins;
  const int window_archive_cuts = p.cut_on("Archive") - archive_cuts;
  const int window_junk_cuts = p.cut_on("Junk") - junk_cuts;

  for (const std::string& subject : queued)
    EXPECT_TRUE(eventually([&] { return p.smtp_got(subject); }, kReached)) << subject << ": never sent";
  EXPECT_TRUE(eventually([&] { return p.on_server("unread@x") == "INBOX(\\Seen)"; }, kReached))
      << p.on_server("unread@x");
  EXPECT_TRUE(eventually([&] { return p.stored("later@x") == 1; }, kReached)) << "new mail never came";
  EXPECT_GE(online * 10, samples * 8) << online << " of " << samples << " samples online; " << p.sync_state();
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
  EXPECT_TRUE(aside("Archive")) << p.folder_error("Archive");
  EXPECT_TRUE(aside("Junk")) << p.folder_error("Junk");
  // Each folder's delay is 30 s, then 60, then 120: at most two more cuts each in 150 s, and each
  // cut costs the session's login and its watcher's.
  EXPECT_LE(window_archive_cuts, 2);
  EXPECT_LE(window_junk_cuts, 2);
  EXPECT_LE(window_logins, 2 * (window_archive_cuts + window_junk_cuts) + 2)
      << window_archive_cuts << " + " << window_junk_cuts << " cuts";
  EXPECT_LE(clock.longest_pause(Clock::time_point{}), 60s) << "the pause between sessions grew past a minute";
}

// Archive's open is answered with the server's BYE and a close, every time: an internal error on that
// folder, not the server going away. It is set aside after two sessions, with the server's words, as
// a cut folder is; the folders listed after it are stored, a message queued goes out, and the account
// stays online.
TEST(AccountLoop, a_folder_whose_open_the_server_answers_with_bye_is_set_aside_as_a_cut_one_is) {
  Program p;
  const std::string said = "Internal error occurred. Refer to server log for more information.";
  ASSERT_TRUE(p.start_with({.drop = R"re(\S+ (SELECT|EXAMINE) "?Archive"?.*)re", .drop_words = said}, {"first@x"},
                           {"Archive", "Work", "Zeta"}));
  const std::string words = "SELECT broke the connection: the server said: " + said;
  ASSERT_TRUE(eventually([&] { return p.folder_error("Archive").find(words) != std::string::npos; }, kReached))
      << "Archive's entry: " << p.folder_error("Archive") << "; " << p.logins() << " logins";
  EXPECT_EQ(p.cut_on("Archive"), 2) << "Archive's sessions: a quick pause each, not the account's back-off";
  EXPECT_LE(p.logins(), 7) << "logins before Archive was set aside";
  for (const char* message : {"first@x", "in-Work@x", "in-Zeta@x"})
    EXPECT_TRUE(eventually([&] { return p.stored(message) == 1; }, kReached)) << message << " never stored";

  const std::string subject = "Beside a folder the server says BYE to";
  ASSERT_EQ(p.queue_to_bob(subject), "");
  const auto queued_at = Clock::now();
  int online = 0;
  int samples = 0;
  while (!p.smtp_got(subject) && Clock::now() - queued_at < kReached) {
    ++samples;
    online += p.online_samples(1, 0ms);
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(p.smtp_got(subject)) << "never sent";
  EXPECT_GE(online * 10, samples * 8) << online << " of " << samples << " samples online; " << p.sync_state();
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
}

// A message queued while the program was not running, with a folder whose SELECT cuts the
// connection from the start: the next start sends it whatever that folder does to its sessions (the
// delivery needs none), once, and one of those sessions writes its one Sent copy.
TEST(AccountLoop, a_queued_message_goes_out_in_a_first_session_that_a_folder_ends) {
  Program p;
  ASSERT_TRUE(p.start_with({.drop = R"(\S+ SELECT "?Work"?.*)"}, {"first@x"}, {"Work"}));
  ASSERT_TRUE(eventually([&] { return p.stored("first@x") == 1; }, kReached)) << "INBOX never synced";
  const std::string subject = "Queued before the start";
  const auto queued_at = Clock::now();
  ASSERT_EQ(p.queue_to_bob(subject), "");
  // Killed before its undo time is over; the next start finds it due.
  p.ipc().kill_now();
  ASSERT_LT(Clock::now() - queued_at, 4s) << "the program was not stopped before the message came due";
  ASSERT_FALSE(p.smtp_got(subject));
  std::this_thread::sleep_until(queued_at + 6s);

  const int cuts = p.cut_on("Work");
  ASSERT_TRUE(p.launch());
  ASSERT_TRUE(p.foreground());
  EXPECT_TRUE(eventually([&] { return p.cut_on("Work") > cuts; }, kReached)) << "Work never ended a session";
  EXPECT_TRUE(p.sent_once_with_one_copy(subject));
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
}

// What the user did, from when it was made until it shows where the user would look for it.
struct Doing {
  std::string what;
  std::function<bool()> shows;
  Clock::time_point made = Clock::now();
  std::optional<Clock::duration> took;
};

// Polls until every doing shows or `bound` has passed, noting each one's time as it shows.
void watch(std::vector<Doing>& doings, Clock::duration bound) {
  const auto until = Clock::now() + bound;
  for (;;) {
    bool all = true;
    for (Doing& d : doings) {
      if (!d.took && d.shows()) d.took = Clock::now() - d.made;
      all = all && d.took.has_value();
    }
    if (all || Clock::now() >= until) return;
    std::this_thread::sleep_for(500ms);
  }
}

// Each doing showed within a minute of being made.
void expect_within_a_minute(const std::vector<Doing>& doings) {
  for (const Doing& d : doings) {
    ASSERT_TRUE(d.took.has_value()) << d.what << ": never";
    EXPECT_LE(*d.took, 60s) << d.what << ": " << std::chrono::duration_cast<std::chrono::seconds>(*d.took).count()
                            << " s";
  }
}

// The server never answers Work's STORE of one message in time while the proxy holds it: every
// session that sends it ends on it. The action waits its own growing delay from each stall and goes
// last in the sessions after, so beside it the mark-reads in INBOX and the messages queued go out,
// and new mail comes in, each within a minute, through two stalls; the page hears which action
// waits and why. The account is never shown offline, Work carries no fault, and each stall costs one
// session and its watcher. Once the server answers again, the action reaches it once and is done.
TEST(AccountLoop, an_action_that_keeps_stalling_waits_last_while_everything_else_goes) {
  Program p;
  // Work's message and INBOX's first have UID 1, the only UID the proxy holds a STORE of: the
  // mark-reads in INBOX go to UIDs 2 and 3.
  ASSERT_TRUE(p.start_with({.slow = R"(\S+ UID STORE 1 .*)", .slow_seconds = kPastReadTimeout, .slow_armed = false},
                           {"first@x", "read1@x", "read2@x"}, {"Work"}));
  ASSERT_TRUE(eventually([&] { return p.messages() == 4; }, kReached)) << p.messages() << " stored";
  ASSERT_TRUE(eventually([&] { return p.sent(" IDLE") >= 1; }, kReached)) << "no watcher";
  const auto uid = [&](const std::string& id) {
    return test::db_text(p.db(), "SELECT mm.uid FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
                                 "WHERE m.message_id = '" + id + "'");
  };
  ASSERT_EQ(uid("in-Work@x"), "1");
  ASSERT_EQ(uid("read1@x"), "2");
  ASSERT_EQ(uid("read2@x"), "3");
  const int logins = p.logins();

  ASSERT_TRUE(p.proxy().arm_slow(true));
  ASSERT_EQ(p.apply("mark_read", "in-Work@x"), "");
  ASSERT_TRUE(eventually([&] { return p.sent("!! slowed") == 1; }, kReached)) << "Work's mark-read never went";

  // Beside a stall: a mark-read in INBOX, a message queued and new mail, each timed from its making.
  const auto beside_stall = [&](const std::string& stall, const std::string& read_id) {
    std::vector<Doing> doings;
    doings.push_back(
        {stall + " stall: INBOX mark-read", [&p, read_id] { return p.on_server(read_id) == "INBOX(\\Seen)"; }});
    EXPECT_EQ(p.apply("mark_read", read_id), "");
    const std::string subject = "Beside the " + stall + " stall";
    doings.push_back({stall + " stall: send", [&p, subject] { return p.smtp_got(subject); }});
    EXPECT_EQ(p.queue_to_bob(subject), "");
    const std::string new_id = "new-" + stall + "@x";
    doings.push_back({stall + " stall: new mail", [&p, new_id] { return p.stored(new_id) == 1; }});
    EXPECT_TRUE(p.dv().save("INBOX", test::raw_message(new_id, "New mail", "beside the " + stall + " stall")));
    return doings;
  };

  std::vector<Doing> first = beside_stall("first", "read1@x");
  // The page hears which action waits, and why, once its first try has failed.
  first.push_back({"the page's words", [&] {
                     auto counts = p.call("mail_counts", Json::object());
                     if (!counts) return false;
                     for (const auto& op : (*counts)["waitingOps"])
                       if (op["kind"] == "mark_read" && op["subject"] == "In Work" &&
                           op["lastError"] == "the server drops the connection when asked for it (imap:io: timed out)")
                         return true;
                     return false;
                   }});
  watch(first, kReached);
  expect_within_a_minute(first);

  // Tried again once its delay has passed, last in a later session: it stalls a second time, and
  // the same goes out beside it.
  ASSERT_TRUE(eventually([&] { return p.sent("!! slowed") == 2; }, kReached)) << "tried only once";
  std::vector<Doing> second = beside_stall("second", "read2@x");
  watch(second, kReached);
  expect_within_a_minute(second);

  // The server answers again: the action reaches it once more, unheld, and is done.
  ASSERT_TRUE(p.proxy().arm_slow(false));
  const auto settled = [&] {
    return test::db_text(p.db(), "SELECT group_concat(state) FROM ops WHERE kind = 'mark_read'") ==
           "done,done,done";
  };
  ASSERT_TRUE(eventually(settled, 2 * kReached)) << test::db_text(p.db(), "SELECT group_concat(state || ':' || "
                                                                        "attempts) FROM ops");
  const int stalls = p.sent("!! slowed");
  EXPECT_EQ(p.sent(" UID STORE 1 "), stalls + 1) << "every try but the last was held";
  EXPECT_LE(stalls, 3);

  // No later session sent the STORE before its first pass was over (Trash, which nothing here
  // touches, synced on its connection) and its watcher had logged in on a connection of its own.
  const std::regex trash(R"(\S+ SELECT "?Trash"?( .*)?)", std::regex::icase);
  std::map<int, std::size_t> login_at;
  std::set<int> first_pass_done;
  int stores = 0;
  const auto lines = p.proxy().received();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [conn, line] = lines[i];
    if (line.find(" LOGIN ") != std::string::npos) login_at.emplace(conn, i);
    if (std::regex_match(line, trash)) first_pass_done.insert(conn);
    if (line.find(" UID STORE 1 ") == std::string::npos || stores++ == 0) continue;  // the first try
    EXPECT_TRUE(first_pass_done.contains(conn)) << "connection " << conn << " sent the STORE before its first pass";
    const bool watched = std::any_of(login_at.begin(), login_at.end(), [&, c = conn](const auto& login) {
      return login.first != c && login.second > login_at[c];
    });
    EXPECT_TRUE(watched) << "connection " << conn << " sent the STORE before its watcher logged in";
  }
  EXPECT_EQ(stores, stalls + 1);
  // Each stall ends the session and its watcher; the next session logs in with its watcher.
  EXPECT_LE(p.logins() - logins, 2 * stalls);
  EXPECT_EQ(p.folder_error("Work"), "null") << "one message's stall is not its folder's";
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
}

// Work's SELECT is answered only after the program's read time-out, every time: the first two
// sessions end on it, waiting half a minute each, and Work is set aside with words that say the
// server did not answer. A message queued and a mark-read made meanwhile go out all the same.
TEST(AccountLoop, a_folder_answering_late_is_set_aside_while_sends_and_actions_go_out) {
  Program p;
  ASSERT_TRUE(p.start_with({.slow = R"(\S+ SELECT "?Work"?.*)", .slow_seconds = kPastReadTimeout}, {"unread@x"},
                           {"Work"}));
  ASSERT_TRUE(eventually([&] { return p.stored("unread@x") == 1; }, kReached)) << "INBOX never synced";
  ASSERT_TRUE(eventually([&] { return p.sent("!! slowed") >= 1; }, kReached)) << "Work was never opened";
  ASSERT_EQ(p.apply("mark_read", "unread@x"), "");
  ASSERT_EQ(p.queue_to_bob("While Work is silent"), "");

  EXPECT_TRUE(eventually([&] { return p.smtp_got("While Work is silent"); }, kReached)) << "never sent";
  EXPECT_TRUE(eventually([&] { return p.on_server("unread@x") == "INBOX(\\Seen)"; }, kReached))
      << p.on_server("unread@x");
  const std::string words = "SELECT: the server did not answer in time";
  ASSERT_TRUE(eventually([&] { return p.folder_error("Work").find(words) != std::string::npos; }, 180s))
      << "Work's entry: " << p.folder_error("Work");
  // Two SELECTs, one session each; the third session and its watcher go past Work (and the
  // account's check at connect logged in once).
  EXPECT_EQ(p.opens("Work"), 2);
  EXPECT_LE(p.logins(), 5);
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
}

// The server holds an archive's UID MOVE past the read time-out, once; two mark-reads and a message
// are queued behind it. The session ends on the stall and the next one carries out the mark-reads
// and the send first, and the move last; INBOX, where the move was made, never carries a fault.
TEST(AccountLoop, a_stalled_move_holds_later_actions_only_until_the_next_session) {
  Program p;
  ASSERT_TRUE(p.start_with({.slow = R"(\S+ UID MOVE .*)", .slow_seconds = kPastReadTimeout, .slow_armed = false},
                           {"move@x", "read1@x", "read2@x"}));
  ASSERT_TRUE(eventually([&] { return p.messages() == 3; }, kReached)) << p.messages() << " stored";
  ASSERT_TRUE(eventually([&] { return p.sent(" IDLE") >= 1; }, kReached)) << "no watcher";
  ASSERT_EQ(p.folder_error("INBOX"), "null");
  const int logins = p.logins();

  ASSERT_TRUE(p.proxy().arm_slow(true));
  ASSERT_EQ(p.apply("done", "move@x"), "");
  ASSERT_TRUE(eventually([&] { return p.sent("!! slowed") == 1; }, kReached)) << "the move never went";
  // The server answers moves again from here: only the one held goes unanswered.
  ASSERT_TRUE(p.proxy().arm_slow(false));
  ASSERT_EQ(p.apply("mark_read", "read1@x"), "");
  ASSERT_EQ(p.apply("mark_read", "read2@x"), "");
  ASSERT_EQ(p.queue_to_bob("Behind a stalled move"), "");

  bool inbox_clean = true;
  std::string inbox_words;
  const auto watch_inbox = [&] {
    const std::string e = p.folder_error("INBOX");
    if (e != "null") inbox_clean = false, inbox_words = e;
  };
  EXPECT_TRUE(eventually(
      [&] {
        watch_inbox();
        return p.on_server("read1@x") == "INBOX(\\Seen)" && p.on_server("read2@x") == "INBOX(\\Seen)" &&
               p.on_server("move@x") == "Archive()";
      },
      kReached))
      << p.on_server("read1@x") << " " << p.on_server("read2@x") << " " << p.on_server("move@x");
  // Past the moment the held move reaches the server: still no fault on INBOX.
  for (int i = 0; i < 10; ++i) {
    watch_inbox();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(inbox_clean) << "INBOX's entry: " << inbox_words;
  // Tried again once its own wait (30 s from the stall's end) has passed.
  EXPECT_TRUE(eventually([&] { return p.sent(" UID MOVE ") >= 2; }, kReached)) << "the held move was never tried again";
  EXPECT_EQ(p.sent(" UID MOVE "), 2) << "the held move and one more";
  EXPECT_TRUE(eventually([&] { return p.smtp_got("Behind a stalled move"); }, kReached)) << "never sent";
  // The move that ended a session went after the next session's other work: the mark-reads, and the
  // Sent copy of the message sent.
  std::vector<std::string> order;
  for (const auto& [conn, line] : p.proxy().received()) {
    if (line.find(" UID MOVE ") != std::string::npos) order.push_back("move");
    if (line.find(" UID STORE ") != std::string::npos) order.push_back("mark-read");
    if (line.find(" APPEND \"Sent\"") != std::string::npos) order.push_back("sent copy");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"move", "mark-read", "mark-read", "sent copy", "move"}));
  // The stalled session's end and the next session with its watcher.
  EXPECT_LE(p.logins() - logins, 2);
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
}

// Drafts' SELECT is refused for a while: a draft discarded and another saved again meanwhile wait
// for it, trying the folder only at its delay, not at every pass. Once Drafts opens, the discarded
// draft's copy is gone from the server and the other has exactly one copy, its latest.
TEST(AccountLoop, refused_drafts_are_tried_at_their_pace_and_settled_once_the_folder_opens) {
  Program p;
  ASSERT_TRUE(p.start_with({.refuse = R"(\S+ SELECT "?Drafts"?.*)",
                            .refuse_words = "[UNAVAILABLE] Drafts is being repaired",
                            .refuse_armed = false},
                           {"first@x"}));
  ASSERT_TRUE(eventually([&] { return p.stored("first@x") == 1; }, kReached)) << "INBOX never synced";
  const std::string discarded = p.save_draft("Thrown away", "Never mind.");
  const std::string kept = p.save_draft("Kept draft", "First words.");
  ASSERT_FALSE(discarded.empty());
  ASSERT_FALSE(kept.empty());
  ASSERT_TRUE(eventually([&] { return p.draft_on_server(discarded) && p.draft_on_server(kept); }, kReached))
      << "the drafts were never copied";
  ASSERT_EQ(p.drafts_copies("Thrown away").first, 1);
  ASSERT_EQ(p.drafts_copies("Kept draft").first, 1);

  ASSERT_TRUE(p.proxy().arm_refusal(true));
  const int opens = p.opens("Drafts");
  const auto armed_at = Clock::now();
  auto gone = p.call("mail_discard_draft", {{"draftId", discarded}});
  ASSERT_TRUE(gone) << gone.error();
  ASSERT_EQ(p.save_draft("Kept draft", "Second words.", kept), kept);
  ASSERT_TRUE(eventually([&] { return p.sent("!! refused") >= 1; }, kReached)) << "Drafts was never opened";
  // The folder's delay is 30 s, then 60: the third try comes some 90 s after the first.
  std::this_thread::sleep_until(armed_at + 80s);
  const int refused_opens = p.opens("Drafts") - opens;
  EXPECT_LE(refused_opens, 3) << "SELECTs of Drafts while it was refused";
  EXPECT_GE(p.sent("!! refused"), 1);
  EXPECT_EQ(p.drafts_copies("Thrown away").first, 1) << "nothing can go while Drafts is refused";

  ASSERT_TRUE(p.proxy().arm_refusal(false));
  EXPECT_TRUE(eventually([&] { return p.drafts_copies("Thrown away").first == 0; }, kReached))
      << "the discarded draft's copy stayed: " << p.drafts_copies("Thrown away").second;
  EXPECT_TRUE(eventually(
      [&] {
        const auto [n, bodies] = p.drafts_copies("Kept draft");
        return n == 1 && bodies.find("Second words.") != std::string::npos;
      },
      kReached))
      << p.drafts_copies("Kept draft").first << " copies: " << p.drafts_copies("Kept draft").second;
  // A second copy would come with the next pass: Sync now starts a session whose drafts' turn runs
  // before it opens the inbox.
  ASSERT_TRUE(p.next_session_passed());
  EXPECT_EQ(p.drafts_copies("Kept draft").first, 1);
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
}

// The mail server's SMTP side takes the connection and says nothing while a message is due. The
// account's IMAP work goes on beside the waiting delivery: a mark-read made then reaches the server
// and new mail comes in within seconds, the account never shows offline, and once the SMTP side
// greets, late, the message goes out once, with one Sent copy.
TEST(AccountLoop, a_silent_smtp_server_never_holds_the_accounts_imap_work) {
  test::TempDir dir;
  const auto silence = dir / "silent";
  test::write_file(silence, "while this file exists the SMTP peer says nothing");
  Program p;
  // The SMTP side waits ten minutes on the silent server here, so an IMAP side it held would stay
  // held for longer than any bound below.
  ASSERT_TRUE(p.start_with({}, {"unread@x"}, {}, {.silent_file = silence}, {{"TEVRA_SMTP_TIMEOUT_MS", "600000"}}));
  ASSERT_TRUE(eventually([&] { return p.stored("unread@x") == 1; }, kReached)) << "INBOX never synced";
  ASSERT_TRUE(eventually([&] { return p.sent(" IDLE") >= 1; }, kReached)) << "no watcher";
  const std::string subject = "While the SMTP side is silent";
  ASSERT_EQ(p.queue_to_bob(subject), "");
  ASSERT_TRUE(eventually([&] { return p.silent_connections() >= 1; }, kReached)) << "the message never went out";

  // The mark-read waits out its undo time (8 s) and goes with the next pass; the new mail comes by
  // the watcher. A pass held by the delivery would keep both until the SMTP side gives up.
  ASSERT_EQ(p.apply("mark_read", "unread@x"), "");
  ASSERT_TRUE(p.dv().save("INBOX", test::raw_message("later@x", "Later", "new mail")));
  EXPECT_TRUE(eventually([&] { return p.on_server("unread@x") == "INBOX(\\Seen)"; }, 150s))
      << "the mark-read waited for the SMTP side: " << p.on_server("unread@x");
  EXPECT_TRUE(eventually([&] { return p.stored("later@x") == 1; }, 150s)) << "new mail waited for the SMTP side";
  EXPECT_FALSE(p.smtp_got(subject)) << "the SMTP side was still silent";
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";

  // The server greets, late: the waiting delivery goes on, or its next try after its time-out does.
  std::filesystem::remove(silence);
  EXPECT_TRUE(p.sent_once_with_one_copy(subject));
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
}

// Every APPEND is answered only after the program's read time-out, though the server stores it: a
// draft saved and a message sent meanwhile each get one APPEND that goes unanswered. Once answers
// are right, the draft's copy and the Sent copy are each found by their Message-ID and taken as
// they are: one copy of each on the server, no second APPEND, and the account never offline.
TEST(AccountLoop, a_late_answered_append_leaves_one_copy_of_a_draft_and_of_a_sent_message) {
  Program p;
  ASSERT_TRUE(p.start_with({.slow = R"(\S+ APPEND .*)", .slow_seconds = kPastReadTimeout, .slow_armed = false},
                           {"first@x"}));
  ASSERT_TRUE(eventually([&] { return p.stored("first@x") == 1; }, kReached)) << "INBOX never synced";
  ASSERT_TRUE(p.proxy().arm_slow(true));
  const std::string draft = p.save_draft("Late draft", "Words that stay.");
  ASSERT_FALSE(draft.empty());
  const std::string subject = "Sent while appends are late";
  ASSERT_EQ(p.queue_to_bob(subject), "");
  EXPECT_TRUE(eventually([&] { return p.smtp_got(subject); }, kReached)) << "the send waited for the APPENDs";
  // Both copies' APPENDs went unanswered, one session each (a minute and more).
  ASSERT_TRUE(eventually([&] { return p.sent("!! slowed") >= 2; }, 180s)) << p.sent("!! slowed") << " held";
  ASSERT_TRUE(p.proxy().arm_slow(false));

  EXPECT_TRUE(eventually([&] { return p.draft_on_server(draft); }, kReached)) << "the draft's copy was never taken";
  EXPECT_TRUE(eventually(
      [&] {
        auto listed = p.call("mail_list_outbox", {{"accountId", p.account_id()}});
        return listed && listed->empty();
      },
      kReached))
      << "the delivered message stayed in the outbox";
  // Past the moment every held APPEND reached the server, and after a later session's pass.
  EXPECT_TRUE(p.sent_once_with_one_copy(subject)) << "the Sent copy was appended again";
  EXPECT_EQ(p.drafts_copies("Late draft").first, 1) << p.drafts_copies("Late draft").second;
  EXPECT_EQ(p.sent(" APPEND \"Drafts\""), 1) << "the draft was appended again";
  EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
}

}  // namespace
}  // namespace tevra
