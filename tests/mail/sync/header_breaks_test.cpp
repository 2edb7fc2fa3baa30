// The UIDs of header fetches that ended a session: how a set narrows down as the fetches of its
// halves end sessions or are answered, until one UID is left, which then waits longer after each
// session it ends; how a break keeps its UIDs back as withheld; and how the sets are kept, read back
// and let go.
#include <gtest/gtest.h>

#include "mail/sync/header_breaks.h"
#include "mail/sync/withheld_store.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

constexpr std::uint32_t kNothingNew = 4294967295u;

HeaderBreaks read(const std::string& text) {
  auto sets = parse_header_breaks(text);
  EXPECT_TRUE(sets) << text;
  return sets.value_or(HeaderBreaks{});
}

std::string fetches(const std::vector<std::vector<std::uint32_t>>& list) {
  std::string out;
  for (const auto& one : list) out += (out.empty() ? "" : " ") + uid_ranges_text(uid_ranges_of(one));
  return out;
}

TEST(HeaderBreaks, the_sets_read_back_as_kept_and_a_broken_text_is_none) {
  for (const char* kept : {"", "4:5/1", "4:5/1 9/2", "1:50,52/0 100/7", "4:5/1@1700000000000 9/2@5"})
    EXPECT_EQ(header_breaks_text(read(kept)), kept);
  // A record kept before the time was reads as ended at 0: due at once.
  EXPECT_EQ(read("9/2").front().ended_ms, 0);
  for (const char* broken : {"4:5", "4:5/", "/1", "4:5/x", "4:5/1 5/1", "4:5/1  9/1", "4:5/-1", "0/1", "4:5/1 ",
                             "4:5/1@", "4:5/1@x", "4:5/1@-3", "4:5/1@2@3", "1:9/1 20/0 5:6/2"})
    EXPECT_FALSE(parse_header_breaks(broken)) << '"' << broken << '"';
  // Many sets read back in one pass over them, however they interleave.
  std::string many;
  for (std::uint32_t i = 0; i < 20'000; ++i)
    many += (i ? " " : "") + std::to_string(40'000 - 2 * i) + "/1@" + std::to_string(i + 1);
  const HeaderBreaks sets = read(many);
  EXPECT_EQ(sets.size(), 20'000u);
  EXPECT_EQ(header_breaks_text(sets), many);
  EXPECT_FALSE(parse_header_breaks(many + " 40000/1")) << "a UID in two sets";
}

// One message in a fetch of UIDs 1 to 8 ends every session whose fetch names it: each step is what
// the fetches asked apart met, and the sets as they are after it.
TEST(HeaderBreaks, a_set_narrows_down_to_the_message_that_breaks_it) {
  struct Step {
    std::string what;
    std::string asked;  // "" for the fetch of the step before
    bool broke;
    std::string sets;
  };
  // Each step at its second; a set narrowing down is due at once, one UID once its own ends' wait
  // (30 s, then doubled) has passed.
  const std::vector<Step> steps = {
      {"the plain fetch of 1:8 breaks", "1:8", true, "1:8/1@1000"},
      {"the first half comes", "1:4", false, "5:8/0@1000"},
      {"the other half breaks", "5:8", true, "5:8/1@3000"},
      {"its first half breaks", "5:6", true, "5:6/1@4000"},
      {"one of those comes", "6", false, "5/0@4000"},
      {"the last breaks on its own", "5", true, "5/1@6000"},
      {"and again", "5", true, "5/2@7000"},
      {"and again", "5", true, "5/3@8000"},
      {"until the server sends it", "5", false, ""},
  };
  const std::int64_t due[] = {1000, 1000, 3000, 4000, 4000, 36'000, 67'000, 128'000};
  HeaderBreaks sets;
  std::int64_t at = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    at += 1000;
    const auto asked = uids_of(*parse_uid_ranges(s.asked));
    sets = s.broke ? after_break(sets, asked, at) : without_uids(sets, uid_ranges_of(asked));
    EXPECT_EQ(header_breaks_text(sets), s.sets);
    if (!sets.empty()) EXPECT_EQ(broken_fetch_due_ms(sets.front()), due[at / 1000 - 1]);
  }
}

TEST(HeaderBreaks, each_set_is_asked_for_apart_in_halves_until_it_is_one_uid) {
  struct Row {
    std::string what, sets;
    std::vector<std::uint32_t> uids;  // as the caller orders them
    std::string fetches;
    bool narrowing;  // whether the first set is still being narrowed down
  };
  const std::vector<Row> rows = {
      {"halves in the caller's order", "1:8/1", {8, 7, 6, 5, 4, 3, 2, 1}, "5:8 1:4", true},
      {"an odd count: the first half larger", "1:5/1", {1, 2, 3, 4, 5}, "1:3 4:5", true},
      {"only the set's UIDs, only those asked", "2:3,7/1", {9, 7, 3, 1}, "7 3", true},
      {"what is left of a set, still halved", "5:8/0", {5, 6, 7, 8}, "5:6 7:8", true},
      {"one UID: alone, narrowed no further", "5/1", {5}, "5", false},
      {"in the sets' order", "5/3 9/2 12:13/1", {13, 12, 9, 5}, "5 9 13 12", false},
      {"no set asked", "5/3", {9}, "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const HeaderBreaks sets = read(r.sets);
    EXPECT_EQ(fetches(apart_fetches(sets, r.uids)), r.fetches);
    EXPECT_EQ(narrowing(sets.front()), r.narrowing);
  }
  EXPECT_EQ(uid_ranges_text(broken_uids(read("9/2 4/1 5:6/0"))), "4:6,9");
}

// Another set, or a fetch of UIDs that were in none, is told apart from the set a fetch was cut from.
TEST(HeaderBreaks, a_break_counts_for_the_set_it_was_cut_from_and_leaves_the_others) {
  struct Row {
    std::string what, sets, asked, after;
  };
  const std::vector<Row> rows = {
      {"a first break", "", "4:5", "4:5/1"},
      {"a second set beside the first", "4:5/1", "9:10", "4:5/1 9:10/1"},
      {"a half takes its set's place, the other let go", "4:5/1 9:12/2", "9:10", "4:5/1 9:10/1"},
      {"the same set again", "4:5/1 9/1", "9", "4:5/1 9/2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(header_breaks_text(after_break(read(r.sets), uids_of(*parse_uid_ranges(r.asked)), 0)), r.after);
  }
}

struct Folder {
  test::MailFixture fx;
  Folder() {
    fx.account("a");
    fx.mailbox("a", "INBOX", "inbox");
    fx.mailbox("a", "Archive", "archive");
  }
  std::string withheld(const std::string& mailbox = "a|INBOX") {
    return fx.scalar_text(
        "SELECT COALESCE(group_concat(r, ','), '') FROM (SELECT first_uid || ':' || last_uid ||\n"
        "(CASE new_mail WHEN 1 THEN '*' ELSE '' END) AS r FROM withheld_ranges WHERE mailbox_id = '" +
        mailbox + "' ORDER BY first_uid)");
  }
  std::string sets(const std::string& mailbox = "a|INBOX") {
    auto kept = load_header_breaks(fx.store(), mailbox);
    EXPECT_TRUE(kept) << kept.error().text();
    return kept ? header_breaks_text(*kept) : "error";
  }
};

// A break keeps its UIDs back as withheld (new mail as its pass would have stored them), so no other
// fetch asks for them, and says so in one line with when it is asked for again.
TEST(HeaderBreaks, a_break_keeps_its_uids_back_and_is_told) {
  Folder f;
  struct Step {
    std::string what, asked;
    std::uint32_t new_from;
    std::string withheld, sets, line;
  };
  const std::vector<Step> steps = {
      {"a pass's fetch of new mail", "4:5", 5, "4:4,5:5*", "4:5/1@7",
       "a: INBOX: the header fetch of UID 4:5 ended the session; kept back, and asked for again apart, in halves "
       "(2 withheld)"},
      {"its half", "4", kNothingNew, "4:4,5:5*", "4/1@7",
       "a: INBOX: the header fetch of UID 4 ended the session; kept back, and asked for again alone in 30 s "
       "(2 withheld)"},
      {"on its own again", "4", kNothingNew, "4:4,5:5*", "4/2@7",
       "a: INBOX: the header fetch of UID 4 ended the session; its own fetch has done so 2 times; kept back, and "
       "asked for again alone in 60 s (2 withheld)"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ::testing::internal::CaptureStderr();
    auto note = note_header_break(f.fx.store(), "a", "a|INBOX", uids_of(*parse_uid_ranges(s.asked)), s.new_from, 7);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(note) << note.error().text();
    EXPECT_EQ(f.withheld(), s.withheld);
    EXPECT_EQ(f.sets(), s.sets);
    EXPECT_EQ(said, s.line.empty() ? "" : "[mail] " + s.line + "\n");
  }
  EXPECT_EQ(f.sets("a|Archive"), "");
  EXPECT_EQ(f.withheld("a|Archive"), "");
}

// The sets hold only UIDs the folder still keeps back: one answered (stored) or forgotten since
// leaves, and an unreadable record is forgotten with one line, its UIDs still withheld.
TEST(HeaderBreaks, the_sets_keep_only_what_is_still_kept_back) {
  Folder f;
  ASSERT_TRUE(note_header_break(f.fx.store(), "a", "a|INBOX", {4, 5, 6}, kNothingNew, 7));
  ASSERT_TRUE(forget_withheld(f.fx.store(), "a|INBOX", {{6, 6}}));
  ASSERT_TRUE(prune_header_breaks(f.fx.store(), "a|INBOX"));
  EXPECT_EQ(f.sets(), "4:5/0@7");
  ASSERT_TRUE(save_header_breaks(f.fx.store(), "a|Archive", read("9/2@3")));
  auto all = account_header_breaks(f.fx.store(), "a");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].first, "a|Archive");
  EXPECT_EQ(header_breaks_text((*all)[0].second), "9/2@3");
  EXPECT_EQ((*all)[1].first, "a|INBOX");
  EXPECT_EQ(header_breaks_text((*all)[1].second), "4:5/0@7");
  ASSERT_TRUE(save_header_breaks(f.fx.store(), "a|Archive", {}));
  ASSERT_TRUE(forget_withheld(f.fx.store(), "a|INBOX", {{4, 5}}));
  ASSERT_TRUE(prune_header_breaks(f.fx.store(), "a|INBOX"));
  EXPECT_EQ(f.fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'header_breaks:%'"), 0) << "an empty record stays";

  f.fx.kv("header_breaks:a|Archive", "4:5");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.sets("a|Archive"), "");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("could not be read back; forgotten"), std::string::npos);
  EXPECT_EQ(f.fx.scalar("SELECT COUNT(*) FROM kv WHERE key = 'header_breaks:a|Archive'"), 0);
}

}  // namespace
}  // namespace tevra
