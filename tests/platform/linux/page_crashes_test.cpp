#include "platform/linux/page_crashes.h"

#include <gtest/gtest.h>

#include <vector>

namespace tevra {
namespace {

struct Step {
  std::int64_t at_ms;
  CrashLoad load;
  std::int64_t wait_ms;
};

// Replays crashes at the given times, each answered load starting when it is due.
void replay(const char* name, const std::vector<Step>& steps) {
  PageCrashes crashes;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const CrashAnswer answer = on_page_crash(crashes, step.at_ms);
    EXPECT_EQ(answer.load, step.load) << name << ", crash " << i + 1;
    EXPECT_EQ(answer.wait_ms, step.wait_ms) << name << ", crash " << i + 1;
    note_crash_load(crashes, step.at_ms + answer.wait_ms);
  }
}

TEST(PageCrashes, loads_are_spaced_and_a_run_of_crashes_gives_way_to_the_crash_page) {
  replay("one crash now and then is loaded again at once",
         {{0, CrashLoad::app, 0}, {70'000, CrashLoad::app, 0}, {140'000, CrashLoad::app, 0}});
  replay("a crash soon after a load waits for its spacing",
         {{0, CrashLoad::app, 0}, {2'000, CrashLoad::app, 3'000}});
  replay("the third crash within a minute shows the crash page",
         {{0, CrashLoad::app, 0}, {5'000, CrashLoad::app, 0}, {10'000, CrashLoad::crash_page, 0}});
  replay("crashes as fast as the loads: the crash page after the third, itself spaced",
         {{0, CrashLoad::app, 0}, {1'000, CrashLoad::app, 4'000}, {6'000, CrashLoad::crash_page, 4'000},
          {11'000, CrashLoad::crash_page, 4'000}, {16'000, CrashLoad::crash_page, 4'000}});
  replay("three crashes spread over more than a minute never give up",
         {{0, CrashLoad::app, 0}, {40'000, CrashLoad::app, 0}, {80'000, CrashLoad::app, 0},
          {120'000, CrashLoad::app, 0}});
  replay("once the run is a minute old the page is loaded again",
         {{0, CrashLoad::app, 0}, {5'000, CrashLoad::app, 0}, {10'000, CrashLoad::crash_page, 0},
          {75'000, CrashLoad::app, 0}});
}

TEST(PageCrashes, the_crash_page_runs_no_script_and_links_back_to_where_the_page_was) {
  const std::string html = crash_page_html("tevra://localhost/mail/u/inbox?q=\"a\"&b=<c>");
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(html.find("href=\"tevra://localhost/mail/u/inbox?q=&quot;a&quot;&amp;b=&lt;c&gt;\""), std::string::npos)
      << html;
  EXPECT_NE(html.find("Reload"), std::string::npos);
}

}  // namespace
}  // namespace tevra
