// Server copies the server refuses, through the real tevra-ipc program against Dovecot behind a
// proxy that refuses the APPENDs in the server's stead, and the SMTP peer. A delivered message whose
// Sent copy is refused (no such folder, then over quota) is sent once, stays in the outbox as sent
// with its words and the refusal's across a kill, and gets exactly one Sent copy once the server
// takes it. A draft whose copy is refused is tried again with a growing wait (the default waits)
// and says why.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The account's loop comes round every few seconds in the foreground; a busy machine gets ten times that.
constexpr auto kReached = 120s;

class Program : public test::MailProgram {
 public:
  ::testing::AssertionResult start_refusing(const std::string& refuse, const std::string& words,
                                            const test::EnvPairs& env) {
    if (auto started = MailProgram::start(); !started) return started;
    if (auto proxied = start_proxy({.refuse = refuse, .refuse_words = words}); !proxied) return proxied;
    if (auto smtp = start_smtp(); !smtp) return smtp;
    if (auto ran = run(env); !ran) return ran;
    return foreground();
  }
  ::testing::AssertionResult foreground() {
    if (auto fg = call("mail_set_foreground", {{"foreground", true}}); !fg)
      return ::testing::AssertionFailure() << fg.error();
    return ::testing::AssertionSuccess();
  }
  // Saves a draft to Bob; answers its id, or "" with the failure added to the test.
  std::string save(const std::string& subject, const std::string& text) {
    Json doc = {{"fromAddr", dv().user}, {"to", {"Bob <bob@example.org>"}}, {"subject", subject}, {"text", text}};
    auto saved = call("mail_save_draft", {{"input", {{"accountId", account_id()}, {"doc", doc}}}});
    EXPECT_TRUE(saved) << saved.error();
    return saved ? (*saved)["draftId"].get<std::string>() : std::string();
  }
  // The outbox entry of that subject as the page reads it; null when there is none.
  Json outbox_entry(const std::string& subject) {
    auto items = call("mail_list_outbox", {{"accountId", nullptr}});
    if (!items) return Json(nullptr);
    for (const Json& item : *items)
      if (item.value("subject", "") == subject) return item;
    return Json(nullptr);
  }
  int delivered(const std::string& subject) {
    int n = 0;
    for (const auto& m : smtp().messages())
      if (m.data.find("Subject: " + subject) != std::string::npos) ++n;
    return n;
  }
  // The APPENDs into that mailbox that reached the proxy, refused or not.
  int appends(const std::string& mailbox) {
    int n = 0;
    for (const auto& [conn, line] : proxy().received())
      if (line.find(" APPEND \"" + mailbox + "\"") != std::string::npos) ++n;
    return n;
  }
  // How often a message with that subject is in the mailbox on the server.
  int on_server(const std::string& mailbox, const std::string& subject) {
    auto uids = dv().search(mailbox, {"HEADER", "Subject", subject});
    return uids ? static_cast<int>(uids->size()) : -1;
  }
};

std::string copy_error(const Json& item) {
  return item.is_object() && item.contains("copyError") && item["copyError"].is_string() ? item["copyError"].get<std::string>()
                                                                                       : std::string();
}

TEST(ServerCopies, a_refused_sent_copy_keeps_the_delivered_message_until_one_copy_is_saved) {
  Program p;
  ASSERT_TRUE(p.start_refusing(R"(\S+ APPEND "Sent" .*)", "[TRYCREATE] Mailbox doesn't exist: Sent",
                               {{"TEVRA_COPY_RETRY_FIRST_MS", "2000"}}));
  const std::string subject = "Quarterly figures";
  const std::string draft = p.save(subject, "The figures are attached in words: up 4 per cent.");
  ASSERT_FALSE(draft.empty());
  ASSERT_TRUE(p.call("mail_queue_send", {{"input", {{"draftId", draft}, {"undoSeconds", 5}}}}));

  // Delivered, and shown as sent with its words and the refusal's.
  ASSERT_TRUE(eventually([&] { return copy_error(p.outbox_entry(subject)).find("TRYCREATE") != std::string::npos; },
                         kReached))
      << p.outbox_entry(subject).dump();
  Json held = p.outbox_entry(subject);
  EXPECT_EQ(held["state"], "sent");
  EXPECT_NE(held.value("sentText", "").find("up 4 per cent"), std::string::npos) << held.dump();
  EXPECT_TRUE(held["copyRetryAtMs"].is_number()) << held.dump();
  EXPECT_EQ(p.delivered(subject), 1);
  auto counts = p.call("mail_counts", Json::object());
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ((*counts)["outbox"], 1) << "the outbox shows it until its copy is saved";
  auto gone = p.call("mail_get_draft", {{"draftId", draft}});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(gone->is_null()) << "the delivered message's draft would offer to send it again";

  // Over quota now: the words change, the message stays, nothing is sent again.
  ASSERT_TRUE(p.proxy().set_refusal_words("[OVERQUOTA] Quota exceeded (mailbox for user is full)"));
  ASSERT_TRUE(eventually([&] { return copy_error(p.outbox_entry(subject)).find("OVERQUOTA") != std::string::npos; },
                         kReached))
      << p.outbox_entry(subject).dump();
  EXPECT_GE(p.outbox_entry(subject).value("copyAttempts", 0), 2);

  // Killed while the copy waits: the next start still holds the message and never sends it again.
  p.ipc().kill_now();
  ASSERT_TRUE(p.launch({{"TEVRA_COPY_RETRY_FIRST_MS", "2000"}}));
  ASSERT_TRUE(p.foreground());
  EXPECT_EQ(p.outbox_entry(subject)["state"], "sent") << "the delivered message was lost across the kill";

  // The server takes the copy: exactly one in Sent, the outbox empty, one delivery in all.
  ASSERT_TRUE(p.proxy().arm_refusal(false));
  ASSERT_TRUE(eventually([&] { return p.outbox_entry(subject).is_null() && p.on_server("Sent", subject) >= 1; },
                         kReached))
      << p.outbox_entry(subject).dump();
  std::this_thread::sleep_for(5s);  // a second copy would come with the next pass
  EXPECT_EQ(p.on_server("Sent", subject), 1);
  EXPECT_EQ(p.delivered(subject), 1);
  EXPECT_GE(p.appends("Sent"), 3);
}

// The search for a held copy before its next try is cut with the connection: the network's
// doing, so the copy keeps its count of refusals, their words and its wait.
TEST(ServerCopies, a_sent_search_cut_with_the_connection_costs_the_held_copy_nothing) {
  Program p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.start_proxy({.drop = R"(\S+ UID SEARCH HEADER Message-ID .*)",
                             .refuse = R"(\S+ APPEND "Sent" .*)",
                             .refuse_words = "[OVERQUOTA] Quota exceeded (mailbox for user is full)"}));
  ASSERT_TRUE(p.start_smtp());
  ASSERT_TRUE(p.run({{"TEVRA_COPY_RETRY_FIRST_MS", "2000"}}));
  ASSERT_TRUE(p.foreground());
  const std::string subject = "Minutes of Monday";
  const std::string draft = p.save(subject, "Nothing was decided.");
  ASSERT_FALSE(draft.empty());
  ASSERT_TRUE(p.call("mail_queue_send", {{"input", {{"draftId", draft}, {"undoSeconds", 5}}}}));
  ASSERT_TRUE(eventually([&] { return copy_error(p.outbox_entry(subject)).find("OVERQUOTA") != std::string::npos; },
                         kReached))
      << p.outbox_entry(subject).dump();
  const Json held = p.outbox_entry(subject);
  ASSERT_EQ(held.value("copyAttempts", 0), 1) << held.dump();

  const auto cut = [&] {
    int n = 0;
    for (const auto& [conn, line] : p.proxy().received()) n += line == "!! dropped";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return cut() >= 2; }, kReached)) << "the copy was never looked for";
  const Json after = p.outbox_entry(subject);
  EXPECT_EQ(after.value("copyAttempts", 0), 1) << after.dump();
  EXPECT_EQ(after["copyRetryAtMs"], held["copyRetryAtMs"]) << "the wait grew";
  EXPECT_EQ(copy_error(after), copy_error(held));
  EXPECT_EQ(p.delivered(subject), 1);
}

TEST(ServerCopies, a_refused_draft_copy_waits_longer_each_time_and_says_why) {
  Program p;
  // The default waits, as a user meets them.
  ASSERT_TRUE(p.start_refusing(R"(\S+ APPEND "Drafts" .*)", "[OVERQUOTA] Quota exceeded (mailbox for user is full)",
                               {}));
  const std::string draft = p.save("Plans for May", "Let's meet on the 4th.");
  ASSERT_FALSE(draft.empty());
  ASSERT_TRUE(eventually([&] { return p.appends("Drafts") >= 1; }, kReached)) << "the copy was never tried";
  const auto first = std::chrono::steady_clock::now();

  // Its words on the draft, as the Drafts list and the composer read it.
  Json refused;
  ASSERT_TRUE(eventually(
      [&] {
        auto d = p.call("mail_get_draft", {{"draftId", draft}});
        if (!d || !d->is_object() || !d->contains("copyRefused")) return false;
        refused = (*d)["copyRefused"];
        return true;
      },
      kReached));
  EXPECT_NE(refused.value("error", "").find("OVERQUOTA"), std::string::npos) << refused.dump();
  EXPECT_GE(refused.value("refusals", 0), 1);
  auto listed = p.call("mail_list_drafts", {{"accountId", nullptr}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].contains("copyRefused"));

  // 90 seconds from the first try: at most 4 tries (passes come every few seconds).
  std::this_thread::sleep_until(first + 90s);
  EXPECT_LE(p.appends("Drafts"), 4);
  EXPECT_GE(p.appends("Drafts"), 2) << "the copy was not tried again";
}

}  // namespace
}  // namespace tevra
