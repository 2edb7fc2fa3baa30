// The flag sweep's resume point and slices, and the flag FETCH items.
#include <gtest/gtest.h>

#include <set>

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

// A message left unanswered (or answered unreadably) is asked for again by the next pass, which
// resumes at it; a pass that began at it and still has no answer moves past its slice, so a message
// that never answers can't hold the sweep on one slice for good.
TEST(FlagSweep, a_message_that_never_answers_is_asked_again_and_holds_nothing) {
  std::vector<std::uint32_t> uids;
  for (std::uint32_t u = 1; u <= 4500; ++u) uids.push_back(u * 2);  // 2, 4, …, 9000
  struct Case {
    std::string what;
    std::set<std::uint32_t> silent;         // never answered
    std::vector<std::uint32_t> want_first;  // the first UID of each pass's slice
  };
  const std::vector<Case> cases = {
      {"every message answers", {}, {2, 4002, 8002, 2}},
      {"4100 never answers", {4100}, {2, 4002, 4100, 8100, 2, 4002, 4100}},
      {"2, the first, never answers", {2}, {2, 4002, 8002, 2, 4002}},
      {"a whole slice never answers", {uids.begin() + 2000, uids.begin() + 4000}, {2, 4002, 8002, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t resume = 0;
    std::vector<std::uint32_t> firsts;
    for (std::size_t pass = 0; pass < c.want_first.size(); ++pass) {
      const SweepSlice slice = sweep_slice(uids, resume);
      firsts.push_back(slice.first);
      std::vector<FetchedFlags> answers;
      for (const std::uint32_t u : uids)
        if (u >= slice.first && u <= slice.last && !c.silent.contains(u)) answers.push_back({u, 0, std::nullopt, std::nullopt});
      resume = sweep_resume(uids, slice, answers);
    }
    EXPECT_EQ(firsts, c.want_first);
  }
}

TEST(FlagFetch, items_follow_capabilities) {
  EXPECT_EQ(flag_fetch_items({}, std::nullopt), "(UID FLAGS)");
  EXPECT_EQ(flag_fetch_items({.condstore = true}, 913), "(UID FLAGS MODSEQ) (CHANGEDSINCE 913)");
  EXPECT_EQ(flag_fetch_items({.condstore = true, .gmail_ext = true}, std::nullopt), "(UID FLAGS MODSEQ X-GM-LABELS)");
}

}  // namespace
}  // namespace tevra
