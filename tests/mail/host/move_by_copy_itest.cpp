// Moves on a server without MOVE (Dovecot announcing none), run through the IMAP adapters with the
// fault proxy in front for the first try: an EXPUNGE cut, a COPY whose answer never comes, a COPY
// that never reached the server, a message without a Message-ID, a target that held a message of
// the same Message-ID before. The first try's copy marks are kept as the row keeps them, and each
// retry runs on a new session, as the account's next session would: the moved messages end in the
// target once each, none is left in the source, and the retries cost only what each case needs.
#include <gtest/gtest.h>

#include <sstream>

#include "mail/host/move_by_copy.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "peers/imap_proxy.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

std::string raw(const std::string& subject, const std::string& message_id) {
  std::string head = "From: c@example.org\r\nTo: alice@example.test\r\nSubject: " + subject + "\r\n";
  if (!message_id.empty()) head += "Message-ID: <" + message_id + ">\r\n";
  return head + "\r\nHi\r\n";
}

struct Case {
  const char* name;
  peers::ProxyOptions fault;       // the first try's proxy
  std::vector<std::string> moved;  // Message-IDs of INBOX's messages, moved together ("" for none)
  bool older_copy = false;         // Archive holds a message of the first Message-ID already
  bool source_gone = false;        // another client expunged INBOX's messages before the move
  bool unanswered = false;         // the first try's COPY got no answer: its retry waits first
  std::size_t in_archive;          // messages in Archive at the end
  int copies;                      // COPY commands over all tries
  int searches;                    // Message-ID searches over all tries
};

class MoveByCopy {
 public:
  explicit MoveByCopy(const Case& c) : case_(c) {
    auto dv = peers::Dovecot::start({.capabilities = "IMAP4rev1 IDLE UIDPLUS"});
    if (!dv) throw std::runtime_error(dv.error());
    dv_ = std::move(*dv);
    if (c.older_copy && !dv_->add_messages("Archive", {raw("Older", c.moved.front())}))
      throw std::runtime_error("Archive not seeded");
    std::vector<std::string> raws;
    for (const std::string& id : c.moved) raws.push_back(raw("Moved", id));
    if (!dv_->add_messages("INBOX", raws)) throw std::runtime_error("INBOX not seeded");
    if (c.source_gone && !dv_->doveadm({"expunge", "-u", dv_->user, "mailbox", "INBOX", "all"}))
      throw std::runtime_error("INBOX not emptied");
    auto faulty = peers::ImapProxy::start(dv_->port(), c.fault);
    auto clean = peers::ImapProxy::start(dv_->port(), {});
    if (!faulty || !clean) throw std::runtime_error("no proxy");
    faulty_ = std::move(*faulty);
    clean_ = std::move(*clean);
  }

  // The step as the executor hands it over, with the marks kept so far.
  ImapStepJob job() {
    ImapStepJob j{.path = "INBOX", .action = ImapStepJob::Action::move_to, .dest_mailbox_id = "a|Archive",
                  .dest_path = "Archive", .mailbox_id = "a|INBOX"};
    for (std::size_t i = 0; i < case_.moved.size(); ++i) {
      const std::int64_t uid = static_cast<std::int64_t>(i) + 1;
      j.uids.push_back(uid);
      if (!case_.moved[i].empty()) j.message_ids[uid] = case_.moved[i];
    }
    j.copies = kept;
    j.dest_uid_next = case_.older_copy ? 2 : 1;
    j.keep_copies = [this](const std::map<std::int64_t, StepCopy>& changed) {
      for (const auto& [uid, c] : changed) kept[uid] = c;
      return true;
    };
    return j;
  }
  // One try on a new session through the proxy; the session's wait for an answer is short on the
  // faulty one, where an answer withheld must end the try.
  ImapStepOutcome attempt(peers::ImapProxy& proxy, std::chrono::seconds wait) {
    SessionOptions o;
    o.read_timeout = wait;
    auto s = run(open_imap_session({"localhost", proxy.port()}, {LoginKind::Password, dv_->user, dv_->password}, o));
    if (!s) throw std::runtime_error(s.error());
    EXPECT_FALSE(s->caps.move_ext);
    return run(imap_apply_step(*s, job()));
  }
  std::size_t count(const std::string& mailbox) {
    auto uids = dv_->search(mailbox, {"ALL"});
    if (!uids) throw std::runtime_error(uids.error());
    return uids->size();
  }
  // Client lines holding `needle` that reached either proxy.
  int sent(const std::string& needle) { return sent_through(*faulty_, needle) + sent_through(*clean_, needle); }
  static int sent_through(const peers::ImapProxy& proxy, const std::string& needle) {
    int n = 0;
    for (const auto& [conn, line] : proxy.received())
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

  const Case& case_;
  std::map<std::int64_t, StepCopy> kept;
  peers::AsyncRunner run{60s};
  std::unique_ptr<peers::Dovecot> dv_;
  std::unique_ptr<peers::ImapProxy> faulty_, clean_;
};

TEST(MoveByCopy, a_retry_goes_on_from_the_copies_made_and_looks_for_those_unanswered) {
  using K = ImapStepOutcome::Kind;
  const Case cases[] = {
      // The copies were made and marked: the retry marks and expunges, and copies nothing again.
      {"expunge cut", {.drop = R"(\S+ UID EXPUNGE .*)"}, {"m1@x", "m2@x", "m3@x"}, false, false, false, 3, 1, 0},
      // The server made the copies; the answer never came. Found by their Message-IDs, once each.
      {"copy answer lost", {.withhold = R"(\S+ OK \[COPYUID)"}, {"m1@x", "m2@x"}, false, false, true, 2, 1, 2},
      // The COPY never reached the server: looked for, not found, copied.
      {"copy never arrived", {.drop = R"(\S+ UID COPY .*)"}, {"m1@x"}, false, false, true, 1, 2, 1},
      // The copy of an older move in Archive, below the next UID when this COPY went, is not this one's.
      {"an older copy", {.drop = R"(\S+ UID COPY .*)"}, {"m1@x"}, true, false, true, 2, 2, 1},
      // Nothing to search by: copied again rather than expunged without a copy known.
      {"no message id", {.withhold = R"(\S+ OK \[COPYUID)"}, {""}, false, false, true, 2, 2, 0},
      // The message left INBOX before the move reached it: nothing to copy, and nothing copied again.
      {"source gone", {.drop = R"(\S+ UID EXPUNGE .*)"}, {"m1@x"}, false, true, false, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveByCopy m(c);
    const ImapStepOutcome first = m.attempt(*m.faulty_, 3s);
    ASSERT_EQ(first.kind, K::retry) << first.text;
    ASSERT_EQ(m.kept.size(), c.moved.size()) << "every message's copy is marked";
    if (c.unanswered) {
      // Not looked for while the server may still be carrying the COPY out: no command goes.
      const StepCopy mark = m.kept.at(1);
      ASSERT_EQ(mark.state, StepCopy::State::sent);
      EXPECT_EQ(first.not_before_ms, mark.at_ms + kCopySettleMs);
      const ImapStepOutcome early = m.attempt(*m.clean_, 30s);
      EXPECT_EQ(early.kind, K::retry);
      EXPECT_EQ(early.not_before_ms, mark.at_ms + kCopySettleMs);
      for (const char* command : {" UID ", " SELECT ", " EXAMINE "})
        EXPECT_EQ(MoveByCopy::sent_through(*m.clean_, command), 0) << command;
      for (auto& [uid, k] : m.kept) k.at_ms -= kCopySettleMs;  // as if the wait had passed
    } else {
      for (const auto& [uid, k] : m.kept) EXPECT_EQ(k.state, StepCopy::State::made) << uid;
      const auto copy_uid = c.source_gone ? std::nullopt : std::optional<std::uint32_t>(1);
      EXPECT_EQ(m.kept.at(1).uid, copy_uid) << "the copy's UID, as COPYUID said";
    }
    const ImapStepOutcome last = m.attempt(*m.clean_, 30s);
    EXPECT_EQ(last.kind, K::done) << last.text;
    EXPECT_EQ(m.count("INBOX"), 0u);
    EXPECT_EQ(m.count("Archive"), c.in_archive);
    EXPECT_EQ(m.sent(" UID COPY "), c.copies);
    EXPECT_EQ(m.sent(" UID SEARCH "), c.searches);
    for (const auto& [uid, k] : m.kept) EXPECT_EQ(k.state, StepCopy::State::made) << uid;
  }
}

}  // namespace
}  // namespace tevra
