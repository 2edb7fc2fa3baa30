// The flag sweep's resume point and slices, and the flag FETCH items.
#include <gtest/gtest.h>

#include "mail/sync/flags.h"

namespace tevra {
namespace {

TEST(FlagSweep, resume_point_text) {
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases = {
      {std::nullopt, 0}, {"", 0},   {"abc", 0},         {"-5", 0},          {"+", 0},
      {"99999999999", 0}, {"12x", 0}, {"+42", 42},      {"4294967295", 4294967295u}, {"0", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_sweep_cursor(text), want) << text.value_or("<none>");
}

TEST(FlagSweep, passes_rotate_over_the_mailbox) {
  std::vector<std::uint32_t> uids;
  for (std::uint32_t u = 1; u <= 4500; ++u) uids.push_back(u * 2);  // 2, 4, …, 9000
  std::uint32_t resume = 0;
  const std::vector<SweepSlice> want = {{2, 4000, 4002}, {4002, 8000, 8002}, {8002, 9000, 0}, {2, 4000, 4002}};
  for (const auto& w : want) {
    const SweepSlice s = sweep_slice(uids, resume);
    EXPECT_EQ(s.first, w.first);
    EXPECT_EQ(s.last, w.last);
    EXPECT_EQ(s.next, w.next);
    resume = s.next;
  }
  // A resume point beyond every UID wraps to the start; one between UIDs starts at the next.
  EXPECT_EQ(sweep_slice(uids, 100000).first, 2u);
  EXPECT_EQ(sweep_slice(uids, 4001).first, 4002u);
  EXPECT_EQ(sweep_slice({7}, 0).next, 0u);
}

TEST(FlagFetch, items_follow_capabilities) {
  EXPECT_EQ(flag_fetch_items({}, std::nullopt), "(UID FLAGS)");
  EXPECT_EQ(flag_fetch_items({.condstore = true}, 913), "(UID FLAGS MODSEQ) (CHANGEDSINCE 913)");
  EXPECT_EQ(flag_fetch_items({.condstore = true, .gmail_ext = true}, std::nullopt), "(UID FLAGS MODSEQ X-GM-LABELS)");
}

}  // namespace
}  // namespace tevra
