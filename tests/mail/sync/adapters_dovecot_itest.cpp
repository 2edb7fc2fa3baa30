// The IMAP adapters against Dovecot: flag, copy and move steps, a stale
// UIDVALIDITY, append with the new UID, lookup by Message-ID and deletion.
#include <gtest/gtest.h>

#include <sstream>

#include "mail/host/imap_adapters.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "peers/scripted_imap.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

// The id becomes both the subject and, inside angle brackets, the Message-ID. A message made with
// raw("draft@x") is therefore looked up as "<draft@x>", brackets included.
std::string raw(const std::string& id) {
  return "From: c@example.org\r\nTo: alice@example.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         ">\r\n\r\nHi\r\n";
}

// Gives each test its own Dovecot server and one logged-in session. The constructor throws when
// the server or the login fails, because gtest's fatal assertions cannot be used in a constructor.
// Tests act through `session` but check through count(), which asks the server by way of `dv_`, so
// an adapter that reports success without changing the mailbox is still caught.
struct Adapters : ::testing::Test {
  Adapters() {
    auto dv = peers::Dovecot::start({});
    if (!dv) throw std::runtime_error(dv.error());
    dv_ = std::move(*dv);
    SessionOptions o;
    o.connect_timeout = 5s;
    o.read_timeout = 10s;
    o.write_timeout = 10s;
    auto s = run(open_imap_session({"localhost", dv_->port()}, {LoginKind::Password, dv_->user, dv_->password}, o));
    if (!s) throw std::runtime_error(s.error());
    session.emplace(std::move(*s));
  }
  // UIDs the server holds in `mailbox` matching a doveadm search query.
  std::size_t count(const std::string& mailbox, const std::string& query = "ALL") {
    auto uids = dv_->search(mailbox, {query});
    if (!uids) throw std::runtime_error(uids.error());
    return uids->size();
  }
  // Passes no SelectedMailbox, so nothing about the selection is carried from one step to the next
  // on the caller's side. Tests that need that call imap_apply_step themselves.
  ImapStepOutcome step(ImapStepJob job) { return run(imap_apply_step(*session, std::move(job))); }

  // Members are destroyed in reverse order, so the session goes first, while its server and the
  // runner still exist. The runner comes first also because the constructor body already uses it
  // to log in.
  peers::AsyncRunner run{std::chrono::seconds(30)};
  std::unique_ptr<peers::Dovecot> dv_;
  std::optional<ImapSession> session;
};

TEST(ImapFlagList, names_in_fixed_order) {
  // The bits are 1 Seen, 2 Flagged, 4 Answered, 8 Draft and 16 Deleted, so 5 = 1 + 4 names two
  // flags. In the last case 31 sets all five, and 64 has no name and adds nothing to the list.
  EXPECT_EQ(imap_flag_list(5), "(\\Seen \\Answered)");
  EXPECT_EQ(imap_flag_list(0), "()");
  EXPECT_EQ(imap_flag_list(31 | 64), "(\\Seen \\Flagged \\Answered \\Draft \\Deleted)");
}

TEST_F(Adapters, steps_append_lookup_and_delete) {
  // The three messages get UIDs 1, 2 and 3 in the new mailbox, and the steps below rely on those
  // numbers. Each step also builds on the state the one before it left.
  ASSERT_TRUE(dv_->add_messages("INBOX", {raw("a@x"), raw("b@x"), raw("c@x")}));
  using A = ImapStepJob::Action;
  EXPECT_EQ(step({.path = "INBOX", .uids = {1, 2}, .action = A::add_flags, .bits = 1}).kind, ImapStepOutcome::Kind::done);
  EXPECT_EQ(count("INBOX", "SEEN"), 2u);
  EXPECT_EQ(step({.path = "INBOX", .uids = {2}, .action = A::remove_flags, .bits = 1}).kind, ImapStepOutcome::Kind::done);
  EXPECT_EQ(count("INBOX", "SEEN"), 1u);
  // A copy leaves the source alone: INBOX still holds three messages here, which is why it holds
  // two after the move that follows.
  EXPECT_EQ(step({.path = "INBOX", .uids = {3}, .action = A::copy_to, .dest_path = "Archive"}).kind,
            ImapStepOutcome::Kind::done);
  EXPECT_EQ(count("Archive"), 1u);
  // 99999999999 is above 4294967295, the largest UID IMAP allows. The step still counts as done
  // and moves UID 1, leaving 2 and 3, so UID 2 can be used again below.
  EXPECT_EQ(step({.path = "INBOX", .uids = {1, 99999999999}, .action = A::move_to, .dest_path = "Trash"}).kind,
            ImapStepOutcome::Kind::done)
      << "UIDs beyond 32 bits are dropped";
  EXPECT_EQ(count("Trash"), 1u);
  EXPECT_EQ(count("INBOX"), 2u);

  // A UIDVALIDITY that differs from the server's means the stored UIDs may now name other
  // messages. The outcome is retry, not fail, and its text is a fixed word that callers can
  // compare.
  const auto stale = step({.uidvalidity = 1, .path = "INBOX", .uids = {2}, .action = A::add_flags, .bits = 2});
  EXPECT_EQ(stale.kind, ImapStepOutcome::Kind::retry);
  EXPECT_EQ(stale.text, "uidvalidity_changed");
  // A destination the server does not have gives fail, unlike the stale case above. The "imap:"
  // prefix sets the text apart from fixed words such as "uidvalidity_changed".
  const auto refused = step({.path = "INBOX", .uids = {2}, .action = A::copy_to, .dest_path = "No Such Folder"});
  EXPECT_EQ(refused.kind, ImapStepOutcome::Kind::fail) << refused.text;
  EXPECT_TRUE(refused.text.starts_with("imap:")) << refused.text;
  // An empty set is no error: with nothing to change, the step is done.
  EXPECT_EQ(step({.path = "INBOX", .uids = {}, .action = A::add_flags, .bits = 1}).kind, ImapStepOutcome::Kind::done);

  auto appended = run(imap_append(*session, {{}, "Drafts"}, FolderWork::draft_copy, {"\\Draft", "\\Seen"}, raw("draft@x")));
  ASSERT_TRUE(appended) << appended.error().text;
  // Drafts was empty, so its first message gets UID 1. The delete below uses that same number.
  EXPECT_EQ(*appended, std::optional<std::uint32_t>(1));
  EXPECT_EQ(count("Drafts", "DRAFT"), 1u);
  auto found = run(imap_find_by_message_id(*session, {{}, "Drafts"}, FolderWork::sent_copy, "<draft@x>"));
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  auto missing = run(imap_find_by_message_id(*session, {{}, "Drafts"}, FolderWork::sent_copy, "<nope@x>"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(run(imap_delete_uid(*session, {{}, "Drafts"}, FolderWork::draft_copy, 1)));
  EXPECT_EQ(count("Drafts"), 0u);
  EXPECT_FALSE(run(imap_delete_uid(*session, {{}, "Drafts"}, FolderWork::draft_copy, -4))) << "a provisional UID is never sent";
}

TEST(SearchableMessageId, only_plain_ascii_ids_are_searched) {
  // A quote or backslash would need escaping inside an IMAP quoted string, and a line break would
  // end the command early. The é is two bytes outside ASCII. Such ids are refused, not rewritten.
  const std::pair<const char*, bool> cases[] = {
      {"<a@x>", true}, {"", false}, {"<a\"b@x>", false}, {"<a\\b@x>", false}, {"<caf\xc3\xa9@x>", false},
      {"<a\r\n@x>", false}};
  for (auto [id, ok] : cases) EXPECT_EQ(searchable_message_id(id), ok) << id;
}

TEST_F(Adapters, refusals_are_answered_before_anything_is_sent) {
  auto quoted = run(imap_find_by_message_id(*session, {{}, "INBOX"}, FolderWork::sent_copy, "<a\"b@x>"));
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().kind, 1);
  EXPECT_EQ(quoted.error().text, "unsearchable_message_id");
  auto empty = run(imap_find_by_message_id(*session, {{}, "INBOX"}, FolderWork::sent_copy, ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "unsearchable_message_id");
  // The values lie just outside the valid range of 1 to 4294967295. Cut to 32 bits, 4294967296
  // would become 0, so the error text also shows that the number is checked and reported at full
  // width.
  for (std::int64_t uid : {-1LL, 0LL, 4294967296LL}) {
    auto r = run(imap_delete_uid(*session, {{}, "INBOX"}, FolderWork::draft_copy, uid));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, 1);
    EXPECT_EQ(r.error().text, "bad uid " + std::to_string(uid));
  }
}

TEST_F(Adapters, a_long_scattered_uid_set_goes_in_several_commands_and_a_run_selects_once) {
  std::vector<std::string> raws;
  for (int i = 0; i < 3000; ++i) raws.push_back(raw("m" + std::to_string(i) + "@x"));
  ASSERT_TRUE(dv_->add_messages("INBOX", raws));
  // Every other UID: one set of ~17 KB, past what one command line may carry here.
  std::vector<std::int64_t> odd;
  // No two odd numbers are neighbours, so the set cannot be shortened to ranges such as 1:3000.
  // The loop collects 1, 3, up to 2999, which makes 1500 UIDs.
  for (std::int64_t u = 1; u <= 3000; u += 2) odd.push_back(u);
  std::optional<SelectedMailbox> selected;
  using A = ImapStepJob::Action;
  auto r = run(imap_apply_step(*session, {.path = "INBOX", .uids = odd, .action = A::add_flags, .bits = 2}, &selected));
  EXPECT_EQ(r.kind, ImapStepOutcome::Kind::done) << r.text;
  EXPECT_EQ(count("INBOX", "FLAGGED"), 1500u);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->path, "INBOX");
  // A second step on the same mailbox reuses the selection, and still checks its UIDVALIDITY.
  auto stale = run(imap_apply_step(*session, {.uidvalidity = selected->uidvalidity + 1, .path = "INBOX", .uids = {2},
                                              .action = A::add_flags, .bits = 2},
                                   &selected));
  EXPECT_EQ(stale.text, "uidvalidity_changed");
  // With the right UIDVALIDITY the same selection still serves after the refused step. The 1500
  // odd UIDs go and the 1500 even ones stay, so a part of the set left out by the split would show
  // in both counts.
  auto moved = run(imap_apply_step(*session, {.uidvalidity = selected->uidvalidity, .path = "INBOX", .uids = odd,
                                              .action = A::move_to, .dest_path = "Archive"},
                                   &selected));
  EXPECT_EQ(moved.kind, ImapStepOutcome::Kind::done) << moved.text;
  EXPECT_EQ(count("Archive"), 1500u);
  EXPECT_EQ(count("INBOX"), 1500u);
}

// A server that answers APPEND without APPENDUID: the copy is found by its Message-ID, and a
// message without one is never searched for (an empty HEADER search matches every message).
TEST(AdaptersWithoutAppendUid, the_new_copy_is_found_by_its_message_id) {
  // The exchange is in strict order: login, capabilities, an APPEND whose OK carries no UID, then
  // SELECT and a search for the Message-ID. The second APPEND has an empty flag list and no
  // Message-ID, and the script ends with its OK, leaving no reply for a further command.
  const std::string script = R"JSON([{"send": "* OK ready"}, {"expect": "\\S+ LOGIN \"u\" \"pw\""},
      {"send": "{tag} OK"}, {"expect": "\\S+ CAPABILITY"}, {"send": "* CAPABILITY IMAP4rev1"}, {"send": "{tag} OK"},
      {"expect": "\\S+ APPEND \"Drafts\" \\(\\\\Draft\\) \\{\\d+\\}"}, {"send": "+ go"},
      {"expect_exact": "From: c@example.org"}, {"expect_exact": "Message-ID: <s@x>"}, {"expect_exact": ""},
      {"expect_exact": "Hi"}, {"expect_exact": ""}, {"send": "{tag} OK APPEND completed"},
      {"expect": "\\S+ SELECT \"Drafts\""}, {"send": "* 9 EXISTS"}, {"send": "* OK [UIDVALIDITY 5] ok"},
      {"send": "* OK [UIDNEXT 12] ok"}, {"send": "{tag} OK [READ-WRITE] selected"},
      {"expect": "\\S+ UID SEARCH HEADER Message-ID \"<s@x>\""}, {"send": "* SEARCH 4 11 9"}, {"send": "{tag} OK"},
      {"expect": "\\S+ APPEND \"Drafts\" \\(\\) \\{\\d+\\}"}, {"send": "+ go"},
      {"expect_exact": "From: c@example.org"}, {"expect_exact": ""}, {"expect_exact": "Hi"}, {"expect_exact": ""},
      {"send": "{tag} OK APPEND completed"}])JSON";
  auto server = peers::ScriptedImap::start(script);
  ASSERT_TRUE(server) << server.error();
  peers::AsyncRunner run{std::chrono::seconds(30)};
  SessionOptions o;
  o.read_timeout = 10s;
  auto s = run(open_imap_session({"localhost", (*server)->port()}, {LoginKind::Password, "u", "pw"}, o));
  ASSERT_TRUE(s) << s.error();
  auto appended = run(imap_append(*s, {{}, "Drafts"}, FolderWork::draft_copy, {"\\Draft"}, "From: c@example.org\r\nMessage-ID: <s@x>\r\n\r\nHi\r\n"));
  ASSERT_TRUE(appended) << appended.error().text;
  // The search answers 4, 11, 9, out of order, so taking the first or the last number would give
  // the wrong UID. The highest is the newest copy, as UIDs only grow within a mailbox.
  EXPECT_EQ(*appended, std::optional<std::uint32_t>(11)) << "the highest UID found";
  auto anonymous = run(imap_append(*s, {{}, "Drafts"}, FolderWork::draft_copy, {}, "From: c@example.org\r\n\r\nHi\r\n"));
  ASSERT_TRUE(anonymous) << anonymous.error().text;
  // An empty optional inside a successful result means the message was stored but its UID is not
  // known. It is not an error.
  EXPECT_EQ(*anonymous, std::nullopt) << "answered at once: a search would have had no reply";
  for (const auto& line : (*server)->received()) EXPECT_EQ(line.find("!!"), std::string::npos) << line;
}

}  // namespace
}  // namespace tevra
