// A history wanted when the program is killed: the real tevra-ipc program against Dovecot, behind a
// proxy that holds each header fetch a moment (so the kill comes in the middle of the older mail) and
// refuses Work's SELECT from before the fetch reaches it. Killed with SIGKILL once one folder holds
// its history and the next is half fetched, then started again, the program is asked for nothing:
// it takes the fetch up by itself, says which folder it waits for, never tells a figure below the
// one told before the kill, asks again at most the batch the kill cut short, and once Work answers
// its history comes too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "mail/host/ondemand.h"
#include "support/fetch_log.h"
#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The first pass takes the newest 200 of each folder; the rest is older mail. The inbox's is one
// chunk, Archive's fifteen: the kill comes while Archive's are fetched.
const std::map<std::string, int> kFolders = {{"INBOX", 250}, {"Archive", 1700}, {"Work", 400}};
constexpr int kAll = 250 + 1700 + 400;
const char* const kWorkSelect = R"(\S+ SELECT "?Work"?( .*)?)";

class Program : public test::MailProgram {
 public:
  ::testing::AssertionResult start() {
    if (auto started = MailProgram::start(); !started) return started;
    for (const auto& [folder, n] : kFolders) {
      std::vector<std::string> raws;
      for (int i = 0; i < n; ++i)
        raws.push_back(test::raw_message(folder + "-" + std::to_string(i) + "@x", "Kept " + std::to_string(i), "body"));
      if (auto added = dv().add_messages(folder, raws); !added) return ::testing::AssertionFailure() << added.error();
    }
    if (auto proxied = start_proxy({.slow = test::kHeaderFetch,
                                    .slow_seconds = 0.5,
                                    .refuse = kWorkSelect,
                                    .refuse_words = "[UNAVAILABLE] Work is being repaired",
                                    .refuse_armed = false});
        !proxied)
      return proxied;
    return run();
  }

  Json account() {
    auto list = call("mail_list_accounts", Json::object());
    return list && list->is_array() && !list->empty() ? list->at(0) : Json::object();
  }
  std::int64_t in_folder(const std::string& folder) {
    return test::db_count(db(), "SELECT count(*) FROM messages WHERE message_id LIKE '" + folder + "-%'");
  }
  std::string backfill_state(const std::string& folder) {
    return test::db_text(db(), "SELECT coalesce(backfill_state, 'none') FROM mailboxes WHERE path = '" + folder + "'");
  }
  // The figures the running program told the page so far.
  std::vector<double> figures() {
    (void)ipc().wait_event([](const Json&) { return false; }, 200ms);  // reads what has come so far
    std::vector<double> out;
    for (const Json& e : ipc().events()) {
      const Json& p = e.contains("payload") ? e["payload"] : Json::object();
      if (p.value("kind", "") == "sync_status" && p.contains("progress") && p["progress"].is_number())
        out.push_back(p["progress"].get<double>());
    }
    return out;
  }
  // The UIDs of `folder` whose headers were asked for on the connections `keep` accepts: each
  // connection's fetches belong to the folder it selected last.
  template <typename Keep>
  std::set<std::uint32_t> header_fetches(const std::string& folder, Keep keep) {
    const std::regex select(R"re(\S+ (SELECT|EXAMINE) "?([^" ]+)"?.*)re");
    const std::regex fetch(test::kHeaderFetch);
    std::map<int, std::string> selected;
    std::set<std::uint32_t> out;
    std::smatch m;
    for (const auto& [conn, line] : proxy().received()) {
      if (std::regex_match(line, m, select)) selected[conn] = m[2].str();
      else if (keep(conn) && selected[conn] == folder && std::regex_match(line, m, fetch))
        out.merge(test::uid_set(m[1].str()));
    }
    return out;
  }
  int last_connection() {
    int n = 0;
    for (const auto& [conn, line] : proxy().received()) n = std::max(n, conn);
    return n;
  }
};

std::string waits_on(const Json& account) {
  const Json& w = account.contains("backfillWaitsOn") ? account["backfillWaitsOn"] : Json();
  return w.is_string() ? w.get<std::string>() : "";
}

TEST(KeptHistory, a_history_wanted_before_a_kill_goes_on_after_the_restart_with_no_request) {
  Program p;
  ASSERT_TRUE(p.start());
  const std::string work = p.account_id() + "|Work";
  // The first pass holds the newest of each folder; then Work can't be opened any more, and the
  // older mail is asked for once, as the page does.
  ASSERT_TRUE(eventually([&] { return p.messages() == 3 * 200 && p.in_folder("Work") == 200; }, 120s))
      << p.messages() << " stored";
  ASSERT_TRUE(p.proxy().arm_refusal(true));
  ASSERT_TRUE(eventually([&] { return p.call("mail_backfill", {{"accountId", p.account_id()}}).has_value(); }, 60s));

  // Killed once a folder holds its history and Archive's is in the middle of its fetch.
  double before = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const auto told = p.figures();
        before = told.empty() ? 0 : *std::max_element(told.begin(), told.end());
        return before >= 0.4 && p.backfill_state("Archive") == "pending";
      },
      180s))
      << "figure " << before << ", Archive " << p.in_folder("Archive") << " stored";
  p.ipc().kill_now();
  const int killed_after = p.last_connection();
  const std::int64_t archive_at_kill = p.in_folder("Archive");
  ASSERT_LT(archive_at_kill, kFolders.at("Archive")) << "Archive's history was whole before the kill";
  // What the page was last told, as the account's row kept it, counts as told as well.
  before = std::max(before, std::stod(test::db_text(p.db(), "SELECT coalesce(backfill_progress, 0) FROM accounts")));
  std::printf("killed at %.3f told, Archive %lld of %d stored\n", before, static_cast<long long>(archive_at_kill),
              kFolders.at("Archive"));

  // Started again and asked for nothing: Archive's history comes, and the fetch waits for Work.
  ASSERT_TRUE(p.launch());
  Json waiting;
  ASSERT_TRUE(eventually(
      [&] {
        waiting = p.account();
        return p.in_folder("Archive") == kFolders.at("Archive") && p.backfill_state("Archive") == "done" &&
               waits_on(waiting) == work;
      },
      180s))
      << "Archive " << p.in_folder("Archive") << " stored; account " << waiting.dump();
  EXPECT_EQ(p.in_folder("Work"), 200);
  EXPECT_FALSE(waiting.value("historyHeld", true));
  ASSERT_TRUE(waiting["backfillProgress"].is_number()) << waiting.dump();
  EXPECT_GE(waiting["backfillProgress"].get<double>(), before);
  EXPECT_LT(waiting["backfillProgress"].get<double>(), 1.0);
  const auto told = p.figures();
  ASSERT_FALSE(told.empty()) << "the restarted program told no figure";
  EXPECT_GE(*std::min_element(told.begin(), told.end()), before) << "a figure below the one told before the kill";
  // The cost: the batch the kill cut short is asked for again, nothing of what was saved before it.
  const auto old_run = p.header_fetches("Archive", [&](int conn) { return conn <= killed_after; });
  const auto new_run = p.header_fetches("Archive", [&](int conn) { return conn > killed_after; });
  std::size_t again = 0;
  for (const auto uid : new_run) again += old_run.count(uid);
  EXPECT_LE(again, kBackfillBatch) << "of Archive's UIDs asked for before the kill, asked for again";
  EXPECT_TRUE(p.header_fetches("INBOX", [&](int conn) { return conn > killed_after; }).empty())
      << "the inbox's whole history was asked for again";

  // Work answers again: its history comes, with no request either, and the fetch ends.
  ASSERT_TRUE(p.proxy().arm_refusal(false));
  Json after;
  EXPECT_TRUE(eventually(
      [&] {
        after = p.account();
        return p.messages() == kAll && after.value("historyHeld", false) && after["backfillProgress"].is_null() &&
               waits_on(after).empty();
      },
      240s))
      << p.messages() << " of " << kAll << " stored; account " << after.dump();
}

}  // namespace
}  // namespace tevra
