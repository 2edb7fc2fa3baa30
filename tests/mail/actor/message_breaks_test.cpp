// The book of messages whose own try ended a session: each waits a delay that grows with its ends and
// leaves once it goes without ending one; bodies asked for together when one did are set apart; a
// folder's bodies ending sessions in a row make its body work wait at the folder's pace, until one of
// its bodies comes; and the book reads back as it was kept.
#include "mail/actor/message_breaks.h"

#include <gtest/gtest.h>

namespace tevra {
namespace {

const FolderRetryDelays kFolder{std::chrono::seconds(30), std::chrono::seconds(300)};

TEST(MessageBreaks, an_action_waits_longer_after_each_end_and_leaves_once_it_ends_none) {
  MessageBreaks book;
  struct Step {
    std::int64_t at;  // when its command ended a session
    std::int64_t due;
  };
  for (const Step s : {Step{1'000, 31'000}, Step{40'000, 100'000}, Step{200'000, 320'000}}) {
    const MessageBreak kept = book.note_action_end("op1", s.at, "imap:io: timed out");
    EXPECT_EQ(book.due_ms(kept), s.due) << s.at;
    EXPECT_EQ(book.waiting(MessageWork::action, "op1", s.due - 1), "imap:io: timed out");
    EXPECT_FALSE(book.waiting(MessageWork::action, "op1", s.due));
  }
  EXPECT_FALSE(book.find(MessageWork::body, "op1")) << "an action's entry is no body's";
  EXPECT_TRUE(book.forget(MessageWork::action, "op1"));
  EXPECT_FALSE(book.forget(MessageWork::action, "op1"));
  EXPECT_EQ(book.due_ms(book.note_action_end("op1", 0, "again")), 30'000) << "one let go starts over";
}

TEST(MessageBreaks, bodies_set_apart_are_due_at_once_and_keep_an_earlier_wait) {
  MessageBreaks book;
  (void)book.note_body_end(5, "a|INBOX", 100, "broke", kFolder);
  book.note_bodies_apart({{5, "a|INBOX"}, {6, "a|INBOX"}, {7, "a|Work"}}, 200);
  EXPECT_EQ(book.find_body(5)->ends, 1u) << "one that ended a session on its own keeps its wait";
  EXPECT_EQ(book.due_ms(*book.find_body(5)), 30'100);
  EXPECT_EQ(book.find_body(6)->ends, 0u);
  EXPECT_EQ(book.due_ms(*book.find_body(6)), 200);
  EXPECT_EQ(book.find_body(7)->mailbox_id, "a|Work");
  EXPECT_EQ(book.all(MessageWork::body).size(), 3u);
  EXPECT_TRUE(book.all(MessageWork::action).empty());
}

// INBOX's bodies end sessions one after another; a body of Work between them changes nothing of
// INBOX's run, one of INBOX's own ends it.
TEST(MessageBreaks, a_folder_whose_bodies_end_sessions_in_a_row_has_its_body_work_wait_at_the_folders_pace) {
  MessageBreaks book;
  struct Step {
    const char* what;
    std::int64_t id;
    std::string mailbox;
    bool answered;
    std::optional<std::int64_t> folder_wait;
  };
  const Step steps[] = {
      {"a first", 1, "a|INBOX", false, std::nullopt},
      {"another folder's body comes", 9, "a|Work", true, std::nullopt},
      {"a second", 2, "a|INBOX", false, std::nullopt},
      {"a third: the folder's body work breaks", 3, "a|INBOX", false, 30'000},
      {"and goes on breaking", 4, "a|INBOX", false, 60'000},
      {"a body of it comes", 5, "a|INBOX", true, std::nullopt},
      {"a run starts over", 6, "a|INBOX", false, std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.answered) {
      book.note_body_answered(s.mailbox);
      continue;
    }
    EXPECT_EQ(book.note_body_end(s.id, s.mailbox, 0, "broke", kFolder).folder_delay_ms, s.folder_wait);
  }
  // A fetch of several of its bodies that ended a session counts as one end of the folder's run.
  EXPECT_FALSE(book.note_folder_body_end("a|INBOX", kFolder));
  EXPECT_EQ(book.note_folder_body_end("a|INBOX", kFolder), 30'000);
  EXPECT_FALSE(book.note_folder_body_end("", kFolder)) << "a body of no known folder is no folder's";
}

TEST(MessageBreaks, the_book_reads_back_as_it_was_kept) {
  MessageBreaks book;
  (void)book.note_action_end("op1", 1'000, "imap:io: timed out");
  (void)book.note_body_end(5, "a|INBOX", 2'000, "words \xff not UTF-8", kFolder);
  book.note_bodies_apart({{6, "a|INBOX"}}, 3'000);
  EXPECT_TRUE(book.take_changed());
  EXPECT_FALSE(book.take_changed());

  MessageBreaks again;
  ASSERT_TRUE(again.restore(book.text()));
  for (const MessageWork work : {MessageWork::action, MessageWork::body}) {
    const auto a = book.all(work);
    const auto b = again.all(work);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].first, b[i].first);
      EXPECT_EQ(a[i].second.ends, b[i].second.ends);
      EXPECT_EQ(a[i].second.ended_ms, b[i].second.ended_ms);
      EXPECT_EQ(a[i].second.mailbox_id, b[i].second.mailbox_id);
    }
  }
  // The folder's run goes on where it was: two more ends reach the third.
  EXPECT_FALSE(again.note_folder_body_end("a|INBOX", kFolder));
  EXPECT_EQ(again.note_folder_body_end("a|INBOX", kFolder), 30'000);

  MessageBreaks untouched;
  (void)untouched.note_action_end("mine", 5, "x");
  for (const char* broken : {"", "{", "[]", R"({"messages": [{"work": "mail"}], "body_rows": {}})"})
    EXPECT_FALSE(untouched.restore(broken)) << broken;
  EXPECT_EQ(untouched.all(MessageWork::action).size(), 1u) << "a text that can't be read changed the book";
  EXPECT_TRUE(untouched.restore(book.text()));
  EXPECT_EQ(untouched.find(MessageWork::action, "mine")->ended_ms, 5) << "the book's own entries come first";
  EXPECT_TRUE(untouched.find(MessageWork::action, "op1"));
}

}  // namespace
}  // namespace tevra
