/*
 * Pins down how a message's preview line is cut from its text, and how a stored thread becomes the
 * detail view and JSON handed to the page. The preview cases call message_preview directly. The
 * thread cases put rows into a MailFixture, then build the view with a callback that records fetch
 * requests, so a test can check both what is shown and whether opening the thread asked for
 * bodies. Rows have to be in place before view() is called, because the view reflects the store at
 * that moment.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/store/preview.h"
#include "mail/store/reader_view.h"
#include "mail/store/thread_views.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using test::MailFixture;
using test::NewMessage;

// A greeting is dropped up to its comma, colon or exclamation mark, or as a whole line, but only
// when few words follow the greeting word: "Hello dear friends and family," has four and goes,
// while "Dear one two three four five:" has five and stays.
TEST(MessagePreview, greetings_sign_offs_and_quotes) {
  struct Case {
    std::string source;
    // "SUBJECT" is the fallback given to message_preview below, so it is expected where quotes,
    // greetings and sign-offs leave nothing over, as with "Hey!" or an empty text.
    std::string expected;
  } cases[] = {
      {"Hi team,\nThanks for the report.", "Thanks for the report."},
      {"Hi team, thanks for the report.", "thanks for the report."},
      {"Hello there how are you", "Hello there how are you"},
      {"Hello there\nSecond line", "Second line"},
      {"> quoted\n\n  \nThanks!!\nBest regards,\nSent from my iPhone", "SUBJECT"},
      {"hiking is fun", "hiking is fun"},
      {"Dear Sir or Madam: hello", "hello"},
      {"Hello dear friends and family, welcome", "welcome"},
      {"Dear Sir or Madam and Friends: hello", "Dear Sir or Madam and Friends: hello"},
      {"Dear one two three four five: text", "Dear one two three four five: text"},
      {"Hey!", "SUBJECT"},
      {"HELLO, World", "World"},
      {"Dzień dobry, panie Janie", "panie Janie"},
      {"DZIEŃ DOBRY Państwu: spotkanie", "spotkanie"},
      {"Cześć!\r\nJutro   o\tósmej.\r\n", "Jutro o ósmej."},
      {"\xC4\xB0i there: hello", "\xC4\xB0i there: hello"},
      {"", "SUBJECT"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_preview(c.source, "SUBJECT"), c.expected) << c.source;
}

TEST(MessagePreview, cut_at_140_characters_on_a_character_boundary) {
  std::string line;
  // Two blanks follow each letter, and a run of blanks counts as one. The 140 characters are
  // therefore 70 letters of two bytes and 70 single blanks, 210 bytes, with the last blank kept.
  for (int i = 0; i < 150; ++i) line += "é  ";
  auto p = message_preview(line, "s");
  EXPECT_EQ(p.size(), 70u * 2 + 70u) << "é and blank alternate: 70 of each";
  std::string sample;
  for (int i = 0; i < 70; ++i) sample += "é ";
  EXPECT_EQ(p, sample);
  // Emoji of four bytes: 140 of them, nothing split.
  std::string emoji;
  // The limit counts characters, not bytes: 140 of the 300 emoji stay, which is 560 bytes.
  for (int i = 0; i < 300; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(message_preview(emoji, "s").size(), 140u * 4);
}

class ReaderView : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("a");
    inbox = fx.mailbox("a", "INBOX", "inbox");
  }
  // Fills in the account, the mailbox and, unless the test names one, thread "t", so that view()
  // without an argument finds the message. Account and mailboxes set by a test are overwritten.
  std::int64_t msg(NewMessage s) {
    s.account = "a";
    if (s.thread.empty()) s.thread = "t";
    s.mailboxes = {inbox};
    return fx.message(s);
  }
  // The callback only notes "account/thread" and fetches nothing, so bodies stay as the test
  // stored them.
  Result<std::optional<ThreadDetail>> view(const std::string& thread = "t") {
    return build_thread_view(fx.store(), thread, [this](const std::string& account, const std::string& t) {
      fetches.push_back(account + "/" + t);
    });
  }
  MailFixture fx;
  std::string inbox;
  std::vector<std::string> fetches;
};

// Not finding the thread is a success holding no value, which becomes JSON null; it must stay
// distinct from a failed call.
TEST_F(ReaderView, unknown_thread_is_null_and_starts_nothing) {
  auto v = view("none");
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  EXPECT_TRUE(to_json(*v).is_null());
  EXPECT_TRUE(fetches.empty());
}

TEST_F(ReaderView, messages_bodies_attachments_and_previews) {
  // Flag 1 makes this message count as read; the second message has no flags and shows as unread.
  auto m1 = msg({.from_name = "Ann", .from_email = "ann@x", .subject = "Plan", .snippet = "stored snippet",
                 .date_ms = 1, .flags = 1, .body_state = "full", .message_id = "mid@x",
                 .to_json = R"([{"name":"B","email":"b@x"}])", .list_unsubscribe = "<mailto:u@x>"});
  // The body state is deliberately not a known one and has to come out as "none", which also makes
  // the thread need a fetch.
  auto m2 = msg({.from_name = "Bob", .from_email = "Bob@X", .subject = "Re: Plan", .snippet = "Hi Ann, fine by me",
                 .date_ms = 2, .body_state = "weird"});
  // Flag 16 hides the message and its attachment. It is also the newest, so the sender that
  // decides about images must be taken from the visible messages.
  auto deleted = msg({.date_ms = 3, .flags = 16});
  fx.body(m1, "Hello Ann,\nThe plan is ready.", 10, 1, "<p>x</p>");
  fx.body(m2, "   \n ", 1, 1);
  fx.attachment(m1, "b.pdf");
  fx.attachment(deleted, "hidden.pdf");
  // Added after "b.pdf", so the checks below show that attachments keep the order of adding and
  // are not sorted by name.
  fx.attachment(m1, "a.pdf");
  fx.attachment(m1, "c\xe2\x80\xae" "fdp.exe");  // stored by an older version, with its direction mark
  // The sender was stored as "Bob@X", so this key only matches if the address is lowered first.
  fx.kv("images_allow:bob@x", "1");
  fx.kv("followup:t", R"({"dueMs":77})");

  auto v = view();
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(*v);
  const auto& d = **v;
  EXPECT_EQ(d.row.follow_up_at_ms, 77);
  ASSERT_EQ(d.messages.size(), 2u);
  const auto& a = d.messages[0];
  EXPECT_EQ(a.message_id, "mid@x");
  EXPECT_EQ(a.snippet, "The plan is ready.");
  EXPECT_FALSE(a.unread);
  EXPECT_EQ(a.to, (std::vector<Address>{{"B", "b@x"}}));
  ASSERT_EQ(a.attachments.size(), 3u);
  EXPECT_EQ(a.attachments[0].filename, "b.pdf");
  EXPECT_EQ(a.attachments[1].filename, "a.pdf");
  EXPECT_EQ(a.attachments[2].filename, "cfdp.exe");
  const auto& b = d.messages[1];
  // The stored snippet goes through the same greeting rule: "Hi Ann, fine by me" loses its first
  // two words.
  EXPECT_EQ(b.snippet, "fine by me") << "blank body text: the stored snippet is the source";
  EXPECT_EQ(b.body_state, "none");
  EXPECT_EQ(b.message_id, "");
  EXPECT_TRUE(b.unread);
  EXPECT_TRUE(d.images_allowed) << "the latest sender's key counts, matched in lower case";
  EXPECT_EQ(fetches, std::vector<std::string>{"a/t"});

  auto j = to_json(d);
  // Ids leave as decimal strings, not as JSON numbers.
  EXPECT_EQ(j["messages"][0]["attachments"][0]["id"].get<std::string>(), std::to_string(a.attachments[0].id));
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so to_json has to return a JSON type that keeps
  // insertion order; a plain nlohmann::json would sort the keys and fail here.
  for (auto& [k, _] : j["messages"][1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "messageId", "from", "to", "cc", "dateMs", "subject", "snippet",
                                            "unread", "bodyState", "html", "text", "quoteOffset", "trackerCount",
                                            "attachments", "listUnsubscribe", "hasInvite", "size", "bodyMissing",
                                            "bodyMissingWords"}));
  EXPECT_EQ(j["messages"][0]["html"], "<p>x</p>");
  // A missing body keeps its key with a null value.
  EXPECT_TRUE(j["messages"][1]["html"].is_null());
}

// A chip's size: the held file's own once it is stored, else the count from the server, marked as
// an estimate.
TEST_F(ReaderView, attachment_sizes_say_whether_they_are_the_files_own) {
  auto m = msg({.from_email = "z@x", .subject = "S", .body_state = "full"});
  const auto waiting = fx.attachment(m, "waiting.bin");
  const auto held = fx.attachment(m, "held.bin", "ab12", 4608);
  const auto emptied = fx.attachment(m, "evicted.bin");
  // All three rows get the same server count, so the 4608 expected for the held file can only come
  // from its stored bytes.
  fx.exec("UPDATE attachments SET size = 4600 WHERE id IN (" + std::to_string(waiting) + ", " + std::to_string(held) +
          ", " + std::to_string(emptied) + ")");
  auto v = view();
  ASSERT_TRUE(v && *v);
  const auto j = to_json(**v)["messages"][0]["attachments"];
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["size"], 4600);
  EXPECT_EQ(j[0]["sizeExact"], false);
  EXPECT_EQ(j[1]["size"], 4608);
  EXPECT_EQ(j[1]["sizeExact"], true);
  EXPECT_EQ(j[2]["size"], 4600) << "an evicted file leaves no hash behind";
  EXPECT_EQ(j[2]["sizeExact"], false);
  std::vector<std::string> keys;
  for (auto& [k, _] : j[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "mime", "size", "isInline", "contentId", "sizeExact"}));
}

// Whether to fetch is decided by the body state, not by the presence of a body row: this message
// is marked full without one. With no text and an empty snippet, the preview falls through to the
// subject.
TEST_F(ReaderView, no_body_row_and_all_full_bodies) {
  auto m = msg({.from_email = "z@x", .subject = "S", .snippet = "", .body_state = "full"});
  auto v = view();
  ASSERT_TRUE(v && *v);
  const auto& only = (**v).messages.at(0);
  EXPECT_FALSE(only.html);
  EXPECT_FALSE(only.text);
  EXPECT_FALSE(only.quote_offset);
  EXPECT_EQ(only.tracker_count, 0);
  EXPECT_EQ(only.snippet, "S");
  EXPECT_FALSE((**v).images_allowed);
  EXPECT_TRUE(fetches.empty()) << "every visible body is stored";
  (void)m;
}

// A message whose body can't be fetched says so to the page with its size, and opening its thread
// starts no fetch for it.
TEST_F(ReaderView, a_body_too_large_to_fetch_is_shown_as_such_and_not_asked_again) {
  auto m = msg({.from_email = "z@x", .subject = "S", .snippet = "the start", .body_state = "too_large"});
  // The size goes out as stored, here 72 MiB, so the page can name it.
  fx.exec("UPDATE messages SET size = 75497472 WHERE id = " + std::to_string(m));
  auto v = view();
  ASSERT_TRUE(v && *v);
  const auto j = to_json((**v).messages.at(0));
  EXPECT_EQ(j["bodyState"], "too_large");
  EXPECT_EQ(j["size"], 75497472);
  EXPECT_EQ(j["snippet"], "the start");
  EXPECT_TRUE(fetches.empty());
}

// A thread whose messages are all deleted still gives a detail, unlike an unknown thread, which
// gives null.
TEST_F(ReaderView, all_deleted_keeps_the_row_with_no_messages) {
  auto m = msg({.from_email = "z@x"});
  // The row stays until the next rebuild; the view shows what is stored.
  fx.exec("UPDATE messages SET flags = 16 WHERE id = " + std::to_string(m));
  auto v = view();
  ASSERT_TRUE(v && *v);
  EXPECT_TRUE((**v).messages.empty());
  EXPECT_FALSE((**v).images_allowed);
}

TEST_F(ReaderView, unreadable_address_list_fails_the_call) {
  // One bad recipient list fails the whole view, rather than showing the message without
  // recipients.
  msg({.to_json = "not json"});
  auto v = view();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("mail store: Conversion error from type Text at index: 5")) << v.error();
}

}  // namespace
}  // namespace tevra
