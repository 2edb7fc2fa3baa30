// Bodies stored after the reader said they are missing: the page hears of their threads, once per
// fetch and once per body, and of no body it was never told is missing.
#include "mail/host/body_arrivals.h"

#include <gtest/gtest.h>

#include "mail/bodies/body_misses.h"
#include "mail/host/mail_host.h"
#include "support/mail_fixture.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

class Arrivals {
 public:
  Arrivals() {
    if (!start_mail_host(*host, root.path(), "u", nullptr, MailAuthConfig{})) throw std::runtime_error("host");
    fx.emplace(*running_mail_store(*host));
    fx->account("acc");
    inbox = fx->mailbox("acc", "INBOX", "inbox");
  }
  ~Arrivals() { stop_mail_host(*host); }

  std::int64_t message(const std::string& thread) {
    return fx->message({.account = "acc", .thread = thread, .mailboxes = {inbox}});
  }
  // The reader said the body is missing.
  void said_missing(std::int64_t id) {
    (void)misses().note(id, body_miss_of("not sent by the server: fetch failed: INBOX broke the connection"));
  }
  BodyMisses& misses() { return *(*running_mail_engine(*host))->body_misses; }
  // The thread lists of the threads_changed events sent since the last look.
  std::vector<std::vector<std::string>> told() {
    std::vector<std::vector<std::string>> out;
    for (;;) {
      auto v = rx.try_recv();
      if (std::holds_alternative<BroadcastEmpty>(v)) return out;
      auto* e = std::get_if<MailEvent>(&v);
      if (!e) continue;
      if (auto* t = std::get_if<ThreadsChangedEvent>(e)) {
        EXPECT_TRUE(t->view_keys.empty()) << "only the threads are named";
        out.push_back(t->thread_ids);
      }
    }
  }

  test::TempDir root;
  std::shared_ptr<MailHostState> host = std::make_shared<MailHostState>();
  MailEventBus::Receiver rx = host->events->subscribe();
  std::optional<test::MailFixture> fx;
  std::string inbox;
};

using Told = std::vector<std::vector<std::string>>;

TEST(BodyArrivals, the_threads_of_bodies_the_reader_said_were_missing_are_named_once) {
  Arrivals a;
  const std::int64_t first = a.message("t1"), second = a.message("t1"), other = a.message("t2"),
                     never_said = a.message("t3"), later = a.message("t4");
  for (const std::int64_t id : {first, second, other, later}) a.said_missing(id);

  // One fetch stored both bodies of t1, t2's and t3's: one event names t1 and t2, not t3, which the
  // reader never said was missing.
  tell_bodies_stored(*a.host, {first, never_said, second, other});
  EXPECT_EQ(a.told(), (Told{{"t1", "t2"}}));
  EXPECT_FALSE(a.misses().find(first)) << "a stored body keeps no reason to be missing";
  EXPECT_FALSE(a.misses().find(other));
  EXPECT_TRUE(a.misses().find(later)) << "a body not stored keeps its reason";

  // The same bodies stored again (a prefetch after an opening): the page heard of them already.
  tell_bodies_stored(*a.host, {first, other});
  // A prefetch of bodies the page was never told of sends nothing at all.
  std::vector<std::int64_t> unasked;
  for (int i = 0; i < 200; ++i) unasked.push_back(a.message("bulk" + std::to_string(i)));
  tell_bodies_stored(*a.host, unasked);
  EXPECT_EQ(a.told(), Told{});

  tell_bodies_stored(*a.host, {later});
  EXPECT_EQ(a.told(), (Told{{"t4"}}));
}

}  // namespace
}  // namespace tevra
