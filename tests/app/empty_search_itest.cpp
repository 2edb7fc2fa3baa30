// A search for every message answered with none while the folder counts 11, through the real
// tevra-ipc program against Dovecot behind a proxy that empties every SEARCH answer while it is
// armed: the folder's ten stored conversations stay listed with their bodies, the eleventh arrives
// all the same (listed by UID), the folder's entry says why its search waits, and once the server
// answers whole the entry clears without any of the ten being downloaded again. The folder's first
// wait is two seconds here, so the search's retry comes within the test's pace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_count;
using test::db_text;
using test::eventually;

// A pass of the account's loop takes seconds; a busy machine gets ten times that.
constexpr auto kPass = 120s;

class Program : public test::MailProgram {
 public:
  std::string work() const { return account_id() + "|Work"; }
  // Work's entry in the folder list: its lastError, "null", or "" when there is no such entry.
  std::string work_error() {
    auto boxes = call("mail_list_mailboxes", {{"accountId", account_id()}});
    if (!boxes) return "";
    for (const Json& b : *boxes)
      if (b.value("path", "") == "Work") return b.contains("lastError") ? b["lastError"].dump() : "";
    return "";
  }
  // The conversations the page lists in Work.
  std::size_t listed() {
    auto page = call("mail_list_threads", {{"input", {{"view", {{"kind", "mailbox"}, {"mailboxId", work()}}},
                                                      {"limit", 100}}}});
    return page ? (*page)["rows"].size() : 0;
  }
  // The messages stored with their downloaded bodies, by row: "id,id,…".
  std::string with_bodies() {
    return db_text(db(), "SELECT group_concat(id, ',') FROM (SELECT m.id FROM messages m JOIN bodies b ON "
                         "b.message_id = m.id WHERE m.body_state = 'full' ORDER BY m.id)");
  }
};

TEST(EmptySearch, an_empty_answer_the_folders_count_contradicts_keeps_the_folder_as_it_was) {
  Program p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("Work", test::plain_messages(10)));
  ASSERT_TRUE(p.start_proxy({.rewrite = R"(\* SEARCH[^\r]*)", .rewrite_to = "* SEARCH", .armed = false}));
  ASSERT_TRUE(p.run({{"TEVRA_FOLDER_RETRY_FIRST_MS", "2000"}}));
  ASSERT_TRUE(p.call("mail_set_foreground", {{"foreground", true}}));
  ASSERT_TRUE(eventually([&] { return p.messages() == 10 && p.listed() == 10; }, kPass)) << p.messages() << " stored";
  ASSERT_TRUE(eventually([&] { return db_count(p.db(), "SELECT count(*) FROM bodies") == 10; }, kPass))
      << "the bodies were not downloaded";
  const std::string bodies = p.with_bodies();

  // Work gains an eleventh message, and every search answer lists none.
  ASSERT_TRUE(p.proxy().arm(true));
  ASSERT_TRUE(p.dv().save("Work", test::raw_message("eleventh@x", "Eleventh", "body")));
  ASSERT_TRUE(p.call("mail_sync_now", {{"accountId", p.account_id()}}));
  const std::string words = "contradicts the folder's count of 11";
  EXPECT_TRUE(eventually([&] { return p.work_error().find(words) != std::string::npos; }, kPass))
      << "Work's entry: " << p.work_error();
  // Nothing stored is forgotten while the server answers so, and the new mail still comes.
  EXPECT_TRUE(eventually([&] { return p.stored("eleventh@x") == 1; }, kPass)) << "new mail never came";
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);
    EXPECT_EQ(p.listed(), 11u);
    EXPECT_EQ(p.with_bodies().substr(0, bodies.size()), bodies);
  }
  EXPECT_EQ(p.messages(), 11);
  bool rewritten = false;
  for (const auto& [conn, line] : p.proxy().received()) rewritten = rewritten || line.starts_with("!! rewritten");
  EXPECT_TRUE(rewritten) << "the proxy never emptied a search answer";

  // The server answers whole again; the user opens Work.
  const std::size_t healed_at = p.proxy().received().size();
  ASSERT_TRUE(p.proxy().arm(false));
  ASSERT_TRUE(p.call("mail_open_folder", {{"mailboxId", p.work()}}));
  EXPECT_TRUE(eventually([&] { return p.work_error() == "null"; }, kPass)) << "Work's entry: " << p.work_error();
  EXPECT_EQ(p.messages(), 11);
  EXPECT_EQ(p.listed(), 11u);
  EXPECT_EQ(p.with_bodies().substr(0, bodies.size()), bodies) << "a stored body was downloaded again";
  // What was downloaded after the heal: the eleventh's body at most (UID 11 of Work; the inbox is empty).
  const auto lines = p.proxy().received();
  for (std::size_t i = healed_at; i < lines.size(); ++i) {
    const std::string& line = lines[i].second;
    const auto at = line.find(" UID FETCH ");
    if (at == std::string::npos || line.find("BODY") == std::string::npos) continue;
    EXPECT_TRUE(line.substr(at).starts_with(" UID FETCH 11 ")) << line;
  }
  EXPECT_EQ(p.heard("offline"), 0);
}

}  // namespace
}  // namespace tevra
