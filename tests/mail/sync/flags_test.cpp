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

// The sweep moves on only past a slice every message of which was answered: one left out keeps
// its stored flags and is asked for again. Messages outside the slice are not its business.
TEST(FlagSweep, a_slice_is_done_only_when_every_message_in_it_was_answered) {
  const std::vector<std::uint32_t> held = {4, 5, 9, 12};
  auto answers = [](std::vector<std::uint32_t> uids) {
    std::vector<FetchedFlags> out;
    for (auto u : uids) out.push_back({u, 0, std::nullopt, std::nullopt});
    return out;
  };
  struct Case {
    SweepSlice slice;
    std::vector<std::uint32_t> answered;
    bool done;
  };
  const std::vector<Case> cases = {
      {{4, 12, 0}, {4, 5, 9, 12}, true},  {{4, 12, 0}, {12, 9, 5, 4}, true}, {{4, 12, 0}, {4, 9, 12}, false},
      {{4, 12, 0}, {}, false},            {{5, 9, 12}, {5, 9}, true},        {{5, 9, 12}, {4, 12}, false},
      {{4, 12, 0}, {4, 5, 9, 12, 30}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answers_every_uid(held, c.slice, answers(c.answered)), c.done)
        << c.slice.first << ":" << c.slice.last << " answered " << c.answered.size();
}

TEST(FlagFetch, items_follow_capabilities) {
  EXPECT_EQ(flag_fetch_items({}, std::nullopt), "(UID FLAGS)");
  EXPECT_EQ(flag_fetch_items({.condstore = true}, 913), "(UID FLAGS MODSEQ) (CHANGEDSINCE 913)");
  EXPECT_EQ(flag_fetch_items({.condstore = true, .gmail_ext = true}, std::nullopt), "(UID FLAGS MODSEQ X-GM-LABELS)");
}

}  // namespace
}  // namespace tevra
