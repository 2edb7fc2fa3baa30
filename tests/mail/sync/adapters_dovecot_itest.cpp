// The IMAP adapters against Dovecot: flag, copy and move steps, a stale
// UIDVALIDITY, append with the new UID, lookup by Message-ID and deletion.
#include <gtest/gtest.h>

#include <sstream>

#include "mail/host/imap_adapters.h"
#include "peers/async.h"
#include "peers/dovecot.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

std::string raw(const std::string& id) {
  return "From: c@example.org\r\nTo: alice@example.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         ">\r\n\r\nHi\r\n";
}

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
    auto out = dv_->doveadm({"search", "-u", dv_->user, "mailbox", mailbox, query});
    if (!out) throw std::runtime_error(out.error());
    std::istringstream lines(*out);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ++n;
    return n;
  }
  ImapStepOutcome step(ImapStepJob job) { return run(imap_apply_step(*session, std::move(job))); }

  peers::AsyncRunner run{std::chrono::seconds(30)};
  std::unique_ptr<peers::Dovecot> dv_;
  std::optional<ImapSession> session;
};

TEST(ImapFlagList, names_in_fixed_order) {
  EXPECT_EQ(imap_flag_list(5), "(\\Seen \\Answered)");
  EXPECT_EQ(imap_flag_list(0), "()");
  EXPECT_EQ(imap_flag_list(31 | 64), "(\\Seen \\Flagged \\Answered \\Draft \\Deleted)");
}

TEST_F(Adapters, steps_append_lookup_and_delete) {
  ASSERT_TRUE(dv_->add_messages("INBOX", {raw("a@x"), raw("b@x"), raw("c@x")}));
  using A = ImapStepJob::Action;
  EXPECT_EQ(step({.path = "INBOX", .uids = {1, 2}, .action = A::add_flags, .bits = 1}).kind, ImapStepOutcome::Kind::done);
  EXPECT_EQ(count("INBOX", "SEEN"), 2u);
  EXPECT_EQ(step({.path = "INBOX", .uids = {2}, .action = A::remove_flags, .bits = 1}).kind, ImapStepOutcome::Kind::done);
  EXPECT_EQ(count("INBOX", "SEEN"), 1u);
  EXPECT_EQ(step({.path = "INBOX", .uids = {3}, .action = A::copy_to, .dest_path = "Archive"}).kind,
            ImapStepOutcome::Kind::done);
  EXPECT_EQ(count("Archive"), 1u);
  EXPECT_EQ(step({.path = "INBOX", .uids = {1, 99999999999}, .action = A::move_to, .dest_path = "Trash"}).kind,
            ImapStepOutcome::Kind::done)
      << "UIDs beyond 32 bits are dropped";
  EXPECT_EQ(count("Trash"), 1u);
  EXPECT_EQ(count("INBOX"), 2u);

  const auto stale = step({.uidvalidity = 1, .path = "INBOX", .uids = {2}, .action = A::add_flags, .bits = 2});
  EXPECT_EQ(stale.kind, ImapStepOutcome::Kind::retry);
  EXPECT_EQ(stale.text, "uidvalidity_changed");
  const auto refused = step({.path = "INBOX", .uids = {2}, .action = A::copy_to, .dest_path = "No Such Folder"});
  EXPECT_EQ(refused.kind, ImapStepOutcome::Kind::fail) << refused.text;
  EXPECT_TRUE(refused.text.starts_with("imap:")) << refused.text;
  EXPECT_EQ(step({.path = "INBOX", .uids = {}, .action = A::add_flags, .bits = 1}).kind, ImapStepOutcome::Kind::done);

  auto appended = run(imap_append(*session, "Drafts", {"\\Draft", "\\Seen"}, raw("draft@x")));
  ASSERT_TRUE(appended) << appended.error().text;
  EXPECT_EQ(*appended, std::optional<std::uint32_t>(1));
  EXPECT_EQ(count("Drafts", "DRAFT"), 1u);
  auto found = run(imap_find_by_message_id(*session, "Drafts", "<draft@x>"));
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  auto missing = run(imap_find_by_message_id(*session, "Drafts", "<nope@x>"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(run(imap_delete_uid(*session, "Drafts", 1)));
  EXPECT_EQ(count("Drafts"), 0u);
  EXPECT_FALSE(run(imap_delete_uid(*session, "Drafts", -4))) << "a provisional UID is never sent";
}

}  // namespace
}  // namespace tevra
