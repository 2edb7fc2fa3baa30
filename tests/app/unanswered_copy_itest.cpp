// A draft's server copy whose APPEND has no answer when the program is killed, through the real
// tevra-ipc program against Dovecot behind a proxy that holds each APPEND into Drafts on its way
// (the server stores it after the kill, as a slow server would). Started again, the program looks
// for that copy before it copies the draft again, and whatever turns up late goes: the server ends
// with one copy of a draft that is kept, the one the draft names, and none of one discarded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_text;
using test::eventually;

// The account's loop comes round every few seconds in the foreground, and the held APPEND lands
// kHeldSeconds after it went; a busy machine gets ten times that.
constexpr double kHeldSeconds = 10;
constexpr auto kReached = 200s;
const test::EnvPairs kEnv = {{"TEVRA_COPY_RETRY_FIRST_MS", "2000"}};

class Program : public test::MailProgram {
 public:
  std::string save(const std::string& subject) {
    Json doc = {{"fromAddr", dv().user}, {"to", {"Bob <bob@example.org>"}}, {"subject", subject}, {"text", "Hi"}};
    auto saved = call("mail_save_draft", {{"input", {{"accountId", account_id()}, {"doc", doc}}}});
    EXPECT_TRUE(saved) << saved.error();
    return saved ? (*saved)["draftId"].get<std::string>() : std::string();
  }
  // The APPENDs into Drafts the proxy passed on, held or not.
  int appends() {
    int n = 0;
    for (const auto& [conn, line] : proxy().received()) n += line.find(" APPEND \"Drafts\"") != std::string::npos;
    return n;
  }
  // Messages the server ever stored in Drafts, deleted or not.
  int stored_ever() {
    auto out = dv().doveadm({"mailbox", "status", "-u", dv().user, "uidnext", "Drafts"});
    if (!out) return -1;
    const auto at = out->find("uidnext=");
    return at == std::string::npos ? -1 : std::stoi(out->substr(at + 8)) - 1;
  }
  // The UIDs of the messages with that subject in Drafts on the server.
  std::vector<std::int64_t> on_server(const std::string& subject) {
    auto found = dv().search("Drafts", {"HEADER", "Subject", subject});
    if (!found) return {-1};
    return {found->begin(), found->end()};
  }
};

TEST(UnansweredCopy, a_draft_copy_unanswered_at_a_kill_is_on_the_server_once_or_not_at_all_once_discarded) {
  struct Case {
    const char* name;
    bool discarded;  // right after the start that follows the kill
  };
  const Case cases[] = {{"kept", false}, {"discarded", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.start_proxy({.slow = R"(\S+ APPEND "Drafts" .*)", .slow_seconds = kHeldSeconds}));
    ASSERT_TRUE(p.run(kEnv));
    ASSERT_TRUE(p.foreground());
    const std::string subject = std::string("Plans, ") + c.name;
    const std::string draft = p.save(subject);
    ASSERT_FALSE(draft.empty());

    // Killed while the copy's APPEND is held on its way: no answer ever reached the program.
    ASSERT_TRUE(eventually([&] { return p.appends() == 1; }, kReached)) << "the copy was never asked for";
    p.ipc().kill_now();
    ASSERT_TRUE(p.proxy().arm_slow(false));
    ASSERT_TRUE(p.launch(kEnv));
    ASSERT_TRUE(p.foreground());
    if (c.discarded) ASSERT_EQ(p.call("mail_discard_draft", {{"draftId", draft}}), Result<Json>(Json(nullptr)));

    // Every APPEND that went, the held one included, has reached the server.
    ASSERT_TRUE(eventually([&] { return p.stored_ever() == p.appends(); }, kReached))
        << p.stored_ever() << " stored of " << p.appends() << " asked";
    const auto settled = [&] { return db_text(p.db(), "SELECT count(*) FROM kv WHERE key LIKE 'mail_draft_asked:%'") == "0"; };
    if (c.discarded) {
      EXPECT_TRUE(eventually([&] { return p.on_server(subject).empty() && settled(); }, kReached))
          << p.on_server(subject).size() << " copies of the discarded draft left";
      continue;
    }
    EXPECT_TRUE(eventually([&] { return p.on_server(subject).size() == 1 && settled(); }, kReached))
        << p.on_server(subject).size() << " copies";
    const auto uids = p.on_server(subject);
    ASSERT_EQ(uids.size(), 1u);
    auto got = p.call("mail_get_draft", {{"draftId", draft}});
    ASSERT_TRUE(got && got->is_object()) << (got ? got->dump() : got.error());
    EXPECT_EQ((*got)["serverUid"], uids[0]) << "the draft names another copy than the one left";
    // The sync of Drafts brings in that one copy alone.
    EXPECT_TRUE(eventually(
        [&] {
          return db_text(p.db(), "SELECT count(*) FROM messages m JOIN message_mailboxes mm ON mm.message_id = m.id "
                                 "JOIN mailboxes mb ON mb.id = mm.mailbox_id WHERE mb.role = 'drafts' AND "
                                 "m.subject = '" + subject + "'") == "1";
        },
        kReached));
  }
}

}  // namespace
}  // namespace tevra
