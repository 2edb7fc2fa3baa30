// Messages whose own fetch or command ends every session that asks for them, through the real tevra-ipc
// program against Dovecot behind a proxy that cuts the connection on them or holds their command past
// the program's read time-out. Each such message waits a delay that grows with every session it ends,
// and its try comes after all the rest of a pass: the history, the user's other actions and new mail
// go on beside it, the account stays online, and the logins it costs thin out over the minutes. A
// folder whose every body fetch ends the session has its body work set aside, at the folder's pace,
// while its actions and new mail go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::db_count;
using test::db_text;
using test::eventually;

// The account's loop comes round every few seconds in the foreground; a busy machine gets ten times that.
constexpr auto kReached = 120s;
// How long the server drops the Work STORE.
constexpr auto kDropped = 60s;

class Program : public test::MailProgram {
 public:
  // Sets the next UID the folder gives (created when missing), so its messages' UIDs are told apart
  // from another folder's by the proxy, which sees only UIDs.
  ::testing::AssertionResult uids_from(const std::string& folder, std::uint32_t first) {
    if (folder != "INBOX")
      (void)dv().doveadm({"mailbox", "create", "-u", dv().user, folder});
    auto r = dv().doveadm({"mailbox", "update", "-u", dv().user, "--min-next-uid", std::to_string(first), folder});
    if (!r) return ::testing::AssertionFailure() << r.error();
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult add(const std::string& folder, const std::vector<std::string>& ids) {
    std::vector<std::string> raws;
    for (const std::string& id : ids) raws.push_back(test::raw_message(id, "About " + id, "body of " + id));
    if (auto added = dv().add_messages(folder, raws); !added) return ::testing::AssertionFailure() << added.error();
    return ::testing::AssertionSuccess();
  }
  int logins() { return proxy_sent(" LOGIN "); }
  // The account's answer: "withheldCount/withheldBreaking".
  std::string withheld() {
    auto now = call("mail_list_accounts", Json::object());
    if (!now || now->empty()) return "none";
    return std::to_string(now->at(0).value("withheldCount", -1)) + "/" +
           std::to_string(now->at(0).value("withheldBreaking", -1));
  }
  int cuts() { return proxy_sent("!! dropped"); }
  std::int64_t in_folder(const std::string& folder) {
    return db_count(db(), "SELECT count(*) FROM message_mailboxes mm JOIN mailboxes b ON b.id = mm.mailbox_id "
                          "WHERE b.path = '" + folder + "'");
  }
  std::int64_t held_uid(const std::string& folder, std::uint32_t uid) {
    return db_count(db(), "SELECT count(*) FROM message_mailboxes mm JOIN mailboxes b ON b.id = mm.mailbox_id "
                          "WHERE b.path = '" + folder + "' AND mm.uid = " + std::to_string(uid));
  }
};

// Samples a count now and then from a thread of its own, noting when it grew.
class Watch {
 public:
  Watch(std::function<int()> count, std::chrono::milliseconds every) : count_(std::move(count)) {
    thread_ = std::thread([this, every] {
      int last = count_();
      while (!stop_) {
        std::this_thread::sleep_for(every);
        const int now = count_();
        std::lock_guard lock(mutex_);
        for (int i = last; i < now; ++i) at_.push_back(Clock::now());
        last = now;
      }
    });
  }
  ~Watch() {
    stop_ = true;
    thread_.join();
  }
  // How many times it grew within [from, to).
  int between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(at_.begin(), at_.end(), [&](auto t) { return t >= from && t < to; }));
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  std::function<int()> count_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> at_;
  std::thread thread_;
};

std::string seconds_text(const std::vector<Clock::time_point>& times, Clock::time_point from) {
  std::string out;
  for (auto t : times) out += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t - from).count()) + "s ";
  return out;
}

// One INBOX message (UID 5003) whose every header fetch cuts the connection; the whole history of an
// older folder still to fetch; a Work mark-read whose STORE cuts the connection for a minute. The
// message waits longer after each session it ends (its first wait 4 s here, doubling), and comes after
// the rest: the older folder is stored whole, the Work mark reaches the server once the server takes
// it, an INBOX mark-read goes out at once, and the logins thin out. The message is never stored empty.
TEST(MessageTurn, a_message_that_keeps_ending_sessions_waits_longer_each_time_and_nothing_waits_behind_it) {
  Program p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.uids_from("INBOX", 5000));
  ASSERT_TRUE(p.add("INBOX", {"in1@x", "in2@x", "in3@x"}));
  ASSERT_TRUE(p.uids_from("Work", 9000));
  ASSERT_TRUE(p.add("Work", {"work@x"}));
  std::vector<std::string> old;
  for (int i = 0; i < 1500; ++i) old.push_back("old" + std::to_string(i) + "@x");
  ASSERT_TRUE(p.add("Old", old));
  ASSERT_TRUE(p.start_proxy({.drop = R"(\S+ UID STORE 9000 .*)", .drop_armed = false, .drop_fetch_uid = 5003}));
  ASSERT_TRUE(p.run({{"TEVRA_MESSAGE_RETRY_FIRST_MS", "4000"}}));
  ASSERT_TRUE(p.foreground());
  ASSERT_TRUE(eventually([&] { return p.in_folder("INBOX") == 3 && p.in_folder("Work") == 1; }, kReached))
      << "INBOX " << p.in_folder("INBOX") << ", Work " << p.in_folder("Work");
  ASSERT_LT(p.in_folder("Old"), 1500) << "the older folder's history came with the first pass";

  // The message arrives with another, and the Work mark-read meets a server that drops its STORE.
  Watch cuts([&] { return p.cuts(); }, 500ms);
  Watch logins([&] { return p.logins(); }, 500ms);
  const auto start = Clock::now();
  // Delivered one after the other: UIDs 5003 (the message) and 5004.
  ASSERT_TRUE(p.dv().save("INBOX", test::raw_message("poison@x", "Poison", "a file the server can't read")));
  ASSERT_TRUE(p.dv().save("INBOX", test::raw_message("in4@x", "About in4@x", "body")));
  ASSERT_TRUE(p.proxy().arm_drop(true));
  ASSERT_EQ(p.apply("mark_read", "work@x"), "");
  ASSERT_TRUE(eventually([&] { return p.in_folder("INBOX") == 4; }, kReached)) << "the mail beside it never came";
  ASSERT_TRUE(eventually([&] { return p.proxy_sent("UID STORE 9000") >= 1; }, kReached)) << "no Work STORE";
  const auto stall_began = Clock::now();

  // The history is asked for while the message keeps ending sessions: it is stored whole.
  const bool whole = [&] {
    auto asked = Clock::time_point{};
    while (Clock::now() - start < 6min) {
      if (p.in_folder("Old") == 1500) return true;
      if (Clock::now() - asked > 10s) {
        (void)p.call("mail_backfill", {{"accountId", p.account_id()}});
        asked = Clock::now();
      }
      std::this_thread::sleep_for(1s);
    }
    return false;
  }();
  EXPECT_TRUE(whole) << "the older folder stopped at " << p.in_folder("Old") << " of 1500";

  // The server takes the STORE again: the Work mark reaches it, its STORE sent no more than a few times.
  std::this_thread::sleep_until(stall_began + kDropped);
  ASSERT_TRUE(p.proxy().arm_drop(false));
  const auto stall_ended = Clock::now();
  EXPECT_TRUE(eventually([&] { return p.on_server("work@x") == "Work(\\Seen)"; }, 180s))
      << "the set-aside mark never reached the server: " << p.on_server("work@x");
  const int stores = p.proxy_sent("UID STORE 9000");
  EXPECT_LE(stores, 6) << "the Work STORE was sent again and again";

  // An INBOX mark-read made now goes out at once, beside the message.
  ASSERT_EQ(p.apply("mark_read", "in1@x"), "");
  EXPECT_TRUE(eventually([&] { return p.on_server("in1@x") == "INBOX(\\Seen)"; }, 60s)) << p.on_server("in1@x");
  EXPECT_GE(p.online_samples(20, 1s), 16) << p.sync_state();

  // Its waits grow: past the first minutes it ends a session now and then, no more.
  const auto settled = std::max(start + 150s, stall_ended);
  std::this_thread::sleep_until(std::max(Clock::now(), settled + 150s));
  EXPECT_LE(cuts.between(settled, settled + 150s), 2) << "cuts at " << seconds_text(cuts.times(), start);
  EXPECT_LE(logins.between(settled, settled + 150s), 6) << "logins at " << seconds_text(logins.times(), start);
  EXPECT_GE(cuts.times().size(), 3u) << "the message was not asked for again";
  EXPECT_EQ(p.held_uid("INBOX", 5003), 0) << "stored without its header";
  EXPECT_EQ(p.withheld(), "1/1") << "the account does not say the message makes the server drop the connection";
  EXPECT_EQ(p.stored("in4@x"), 1);
  EXPECT_EQ(p.folder_error("INBOX"), "null") << "the folder carries words for one message";
  EXPECT_EQ(p.heard("offline"), 0) << "the account went offline";
}

// Every body fetch of INBOX cuts the connection. After a few of its messages' bodies in a row, the
// folder's body work is what breaks: it is set aside with its words, at the folder's pace, and asks
// for no session while it waits, also when conversations are opened; the account stays online, and
// INBOX's mark-reads and new mail go on.
TEST(MessageTurn, a_folder_whose_every_body_fetch_ends_the_session_has_its_body_work_set_aside) {
  Program p;
  ASSERT_TRUE(p.start());
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back("m" + std::to_string(i) + "@x");
  ASSERT_TRUE(p.add("INBOX", ids));
  // A fetch asking for a message's content without its flags: a body, never the header fetch.
  ASSERT_TRUE(p.start_proxy({.drop = R"(\S+ UID FETCH \S+ (?!.*FLAGS).*(BODY|BINARY).*)"}));
  ASSERT_TRUE(p.run());
  ASSERT_TRUE(p.foreground());
  ASSERT_TRUE(eventually([&] { return p.in_folder("INBOX") == 12; }, kReached)) << p.in_folder("INBOX");
  ASSERT_TRUE(eventually([&] { return p.folder_error("INBOX").find("bodies") != std::string::npos; }, 180s))
      << "the folder's body work was never set aside: " << p.folder_error("INBOX") << "; " << p.cuts() << " cuts";
  const auto aside = Clock::now();
  Watch logins([&] { return p.logins(); }, 500ms);
  Watch cuts([&] { return p.cuts(); }, 500ms);

  // Conversations opened meanwhile say why at once, and cost no session.
  for (int i = 0; i < 3; ++i) {
    const std::string answer = p.first_body(p.thread_of(ids[static_cast<std::size_t>(i)]));
    EXPECT_TRUE(answer.starts_with("none/")) << answer;
  }
  // The folder's actions and new mail go on.
  ASSERT_EQ(p.apply("mark_read", ids[5]), "");
  EXPECT_TRUE(eventually([&] { return p.on_server(ids[5]) == "INBOX(\\Seen)"; }, 60s)) << p.on_server(ids[5]);
  ASSERT_TRUE(p.add("INBOX", {"later@x"}));
  EXPECT_TRUE(eventually([&] { return p.stored("later@x") == 1; }, 90s)) << "new mail waited";
  EXPECT_GE(p.online_samples(20, 1s), 16) << p.sync_state();

  std::this_thread::sleep_until(aside + 240s);
  EXPECT_LE(logins.between(aside, aside + 240s), 8) << "logins at " << seconds_text(logins.times(), aside);
  EXPECT_LE(cuts.between(aside, aside + 240s), 4) << "cuts at " << seconds_text(cuts.times(), aside);
  EXPECT_EQ(p.heard("offline"), 0) << "the account went offline";
}

}  // namespace
}  // namespace tevra
