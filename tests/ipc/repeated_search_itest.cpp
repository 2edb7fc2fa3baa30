// The server search and the password connect probe, each of which opens a connection of its own and
// races its waits against a timer, asked again as soon as they answer, with one and then several in
// flight, through the real tevra-ipc program against Dovecot (the search behind a proxy, healthy and
// with INBOX's search cut or refused). Every answer comes and says what happened, each search is one
// search on the server, and the program is alive and answering at the end with nothing reported by a
// sanitizer. Built with ThreadSanitizer (TEVRA_SANITIZE_THREAD) or AddressSanitizer, a race between
// the threads of the program's task pool is reported or ends the program, and the test fails.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A pass of the account's loop takes seconds; a busy machine (or a sanitizer build) gets ten times that.
constexpr auto kPass = 120s;
// One answer takes well under a second here.
constexpr auto kAnswer = 60s;

struct Request {
  std::string cmd;
  Json args;
};

class Program : public test::MailProgram {
 public:
  // Asks `total` requests, `request(i)` the i-th, `in_flight` at a time: each time one answers, the next
  // goes. `check(i, answer)` judges each answer. Fails when an answer does not come.
  ::testing::AssertionResult keep_asking(int total, int in_flight, const std::function<Request(int)>& request,
                                         const std::function<void(int, const Result<Json>&)>& check) {
    std::map<long, int> pending;  // request id → its number
    int sent = 0;
    const auto send_next = [&]() -> bool {
      Request r = request(sent);
      auto id = ipc().send(r.cmd, std::move(r.args));
      if (!id) return false;
      pending[*id] = sent++;
      return true;
    };
    while (sent < std::min(in_flight, total))
      if (!send_next()) return ::testing::AssertionFailure() << "the program was gone at request " << sent;
    int answered = 0;
    while (!pending.empty()) {
      std::vector<long> ids;
      for (const auto& [id, n] : pending) ids.push_back(id);
      auto [id, answer] = ipc().answer_of_any(ids, kAnswer);
      if (!id)
        return ::testing::AssertionFailure() << answered << " of " << total << " answered, then " << answer.error();
      check(pending[*id], answer);
      pending.erase(*id);
      ++answered;
      if (sent < total && !send_next())
        return ::testing::AssertionFailure() << "the program was gone at request " << sent;
    }
    return ::testing::AssertionSuccess();
  }

  // The program still answers a command of its own, and its standard error holds no sanitizer's report.
  ::testing::AssertionResult alive_and_clean() {
    auto accounts = call("mail_list_accounts", Json::object());
    if (!accounts) return ::testing::AssertionFailure() << "mail_list_accounts: " << accounts.error();
    if (auto reports = logged("Sanitizer"); !reports.empty())
      return ::testing::AssertionFailure() << "a sanitizer reported: " << reports.front();
    return ::testing::AssertionSuccess();
  }

  Request search(const std::string& query) {
    return {"mail_search_server", {{"input", {{"accountId", account_id()}, {"query", query}}}}};
  }
};

std::string zebra(int i) {
  return test::raw_message("zebra" + std::to_string(i) + "@x", "Zebra " + std::to_string(i), "a zebra crossing");
}

// The search asked again as soon as it answers, one at a time and then four at a time: each answer
// finds the three zebras, and each search is one search on the server.
TEST(RepeatedServerSearch, asked_again_as_soon_as_it_answers) {
  Program p;
  ASSERT_TRUE(p.start());
  std::vector<std::string> mail = test::plain_messages(5);
  for (int i = 0; i < 3; ++i) mail.push_back(zebra(i));
  ASSERT_TRUE(p.dv().add_messages("INBOX", mail));
  ASSERT_TRUE(p.start_proxy({}));
  ASSERT_TRUE(p.run());
  ASSERT_TRUE(eventually([&] { return p.messages() == 8; }, kPass)) << p.messages() << " stored";

  int total = 0;
  for (const auto& [count, in_flight] : {std::pair{12, 1}, std::pair{48, 4}}) {
    SCOPED_TRACE(std::to_string(in_flight) + " in flight");
    const auto asked = p.keep_asking(
        count, in_flight, [&](int) { return p.search("zebra"); },
        [&](int n, const Result<Json>& r) {
          ASSERT_TRUE(r) << "search " << n << ": " << r.error();
          EXPECT_EQ((*r)["status"], "ok") << "search " << n << ": " << r->dump();
          EXPECT_EQ((*r)["envelopes"].size(), 3u) << "search " << n << ": " << r->dump();
        });
    EXPECT_TRUE(asked);
    total += count;
  }
  EXPECT_EQ(p.proxy_sent("UID SEARCH TEXT \"zebra\""), total);
  EXPECT_TRUE(p.alive_and_clean());
}

// With INBOX's search cut by the server for one query and refused for another, mixed with healthy
// ones, four in flight: each answer says what became of its search, and the program lives on.
TEST(RepeatedServerSearch, asked_again_while_the_inbox_search_is_cut_or_refused) {
  Program p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", {zebra(0), zebra(1)}));
  ASSERT_TRUE(p.start_proxy({.drop = R"(\S+ UID SEARCH TEXT "cut")", .refuse = R"(\S+ UID SEARCH TEXT "refused")"}));
  ASSERT_TRUE(p.run());
  ASSERT_TRUE(eventually([&] { return p.messages() == 2; }, kPass)) << p.messages() << " stored";

  const std::string queries[] = {"cut", "zebra", "refused"};
  std::map<std::string, int> asked;
  const auto answered = p.keep_asking(
      48, 4, [&](int n) { return p.search(queries[n % 3]); },
      [&](int n, const Result<Json>& r) {
        const std::string& query = queries[n % 3];
        ++asked[query];
        ASSERT_TRUE(r) << query << " " << n << ": " << r.error();
        EXPECT_EQ((*r)["status"], query == "zebra" ? "ok" : "error") << query << " " << n << ": " << r->dump();
        if (query == "zebra") EXPECT_EQ((*r)["envelopes"].size(), 2u) << n << ": " << r->dump();
      });
  EXPECT_TRUE(answered);
  for (const std::string& query : queries)
    EXPECT_EQ(p.proxy_sent("UID SEARCH TEXT \"" + query + "\""), asked[query]) << query;
  EXPECT_TRUE(p.alive_and_clean());
}

// The password connect probe, which opens a connection of its own and races each wait against a
// timer as the search does, asked again as soon as it answers, four at a time: each answers that the
// server refused the password, and the program lives on.
TEST(RepeatedServerSearch, the_connect_probe_asked_again_as_soon_as_it_answers) {
  Program p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.run());
  const auto answered = p.keep_asking(
      24, 4,
      [&](int) -> Request {
        return {"mail_connect_password", {{"input", test::password_account(p.dv().user, "wrong", p.dv().port(), 465)}}};
      },
      [&](int n, const Result<Json>& r) {
        ASSERT_FALSE(r) << "probe " << n << ": " << r->dump();
        EXPECT_EQ(r.error(), "auth_rejected") << "probe " << n;
      });
  EXPECT_TRUE(answered);
  EXPECT_TRUE(p.alive_and_clean());
}

}  // namespace
}  // namespace tevra
