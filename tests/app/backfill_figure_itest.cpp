// The "Fetching older mail" figure the page shows, through the real tevra-ipc program against
// Dovecot: the end of each batch of a folder's history is reported, however fast the batch came,
// and with several folders behind a slow server the figure is one for the account that only grows.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// `n` messages for `folder`, each with a Message-ID of its own.
std::vector<std::string> mail_for(const std::string& folder, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(test::raw_message(folder + std::to_string(i) + "@x", folder + " " + std::to_string(i), "body"));
  return out;
}

class Program : public test::MailProgram {
 public:
  // The figures of the account's backfilling sync_status events so far, in order.
  std::vector<double> figures() {
    (void)ipc().wait_event([](const Json&) { return false; }, 200ms);  // reads what has come so far
    std::vector<double> out;
    for (const Json& line : ipc().events()) {
      if (!line.contains("payload") || !line["payload"].is_object()) continue;
      const Json& e = line["payload"];
      if (e.value("kind", "") == "sync_status" && e.value("state", "") == "backfilling" && e.contains("progress") &&
          e["progress"].is_number())
        out.push_back(e["progress"].get<double>());
    }
    return out;
  }
};

std::string listed(const std::vector<double>& figures) {
  std::string out;
  for (const double f : figures) out += (out.empty() ? "" : " ") + std::to_string(f);
  return out;
}

bool has(const std::vector<double>& figures, double value) {
  for (const double f : figures)
    if (std::abs(f - value) < 1e-9) return true;
  return false;
}

// 750 messages: the first pass holds the newest 200, the backfill the other 550 in a batch of 500
// and one of 50. Each batch's end is reported: 200/750, 700/750, 1.
TEST(BackfillFigure, a_750_message_backfill_reports_the_end_of_each_batch) {
  Program p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", mail_for("inbox", 750)));
  ASSERT_TRUE(p.run());
  ASSERT_TRUE(eventually([&] { return p.messages() >= 200; }, 120s)) << p.messages() << " stored";
  ASSERT_TRUE(p.backfill_until([&] { return p.messages() == 750; })) << p.messages() << " stored";
  std::vector<double> figures;
  EXPECT_TRUE(eventually([&] { return has(figures = p.figures(), 1.0); }, 60s)) << listed(figures);
  EXPECT_TRUE(has(figures, 200.0 / 750)) << listed(figures);
  EXPECT_TRUE(has(figures, 700.0 / 750)) << "the end of the first batch was not reported: " << listed(figures);
  for (std::size_t i = 1; i < figures.size(); ++i) EXPECT_GE(figures[i], figures[i - 1]) << listed(figures);
}

// Three folders of 450, each with 250 older messages to fetch, behind a server that takes a while
// over each header fetch: the figure only grows from the first folder's start to 1.
TEST(BackfillFigure, three_folders_behind_a_slow_server_share_one_figure_that_only_grows) {
  Program p;
  ASSERT_TRUE(p.start());
  for (const char* folder : {"INBOX", "Archive", "Projects"})
    ASSERT_TRUE(p.dv().add_messages(folder, mail_for(folder, 450)));
  ASSERT_TRUE(p.start_proxy({.slow = R"(\S+ UID FETCH \S+ \(UID FLAGS INTERNALDATE RFC822\.SIZE .*)",
                             .slow_seconds = 0.3}));
  ASSERT_TRUE(p.run());
  ASSERT_TRUE(eventually([&] { return p.messages() >= 600; }, 180s)) << p.messages() << " stored";
  ASSERT_TRUE(p.backfill_until([&] { return p.messages() == 1350; })) << p.messages() << " stored";
  std::vector<double> figures;
  EXPECT_TRUE(eventually([&] { return has(figures = p.figures(), 1.0); }, 60s)) << listed(figures);
  ASSERT_GE(figures.size(), 3u) << listed(figures);
  EXPECT_LT(figures.front(), 0.5) << listed(figures);
  for (std::size_t i = 1; i < figures.size(); ++i)
    EXPECT_GE(figures[i], figures[i - 1]) << "the figure went back at " << i << ": " << listed(figures);
}

}  // namespace
}  // namespace tevra
