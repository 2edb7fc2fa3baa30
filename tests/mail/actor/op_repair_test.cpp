// Finding the server UIDs of an operation step's messages after a sync.
#include <gtest/gtest.h>

#include "mail/sync/op_repair.h"
#include "support/mail_fixture.h"
#include "support/statement_cost.h"

namespace tevra {
namespace {

// Mailbox `Work` of account `acc` has UIDVALIDITY 7, and that number decides the cases below. A
// step that recorded 7 sees an unchanged folder, so its known UIDs still hold. A step that
// recorded 6 sees a rebuilt one, so its UIDs mean nothing and the messages must be found again.
struct RepairFixture : ::testing::Test {
  RepairFixture() {
    fx.account("acc", "a@example.org");
    box = fx.mailbox("acc", "Work", "custom");
    fx.exec("UPDATE mailboxes SET uidvalidity = 7 WHERE id = '" + box + "'");
  }
  // The Message-ID doubles as subject and thread suffix, so two calls with the same `rfc` give two
  // local messages sharing one Message-ID. The update sets the UID on every mailbox row of the
  // message, so extra rows must be inserted after this call.
  std::int64_t message(const std::string& rfc, std::int64_t uid) {
    const auto id = fx.message(test::NewMessage{.account = "acc", .thread = "t" + rfc, .mailboxes = {box},
                                                .subject = rfc, .message_id = rfc});
    fx.exec("UPDATE message_mailboxes SET uid = " + std::to_string(uid) + " WHERE message_id = " + std::to_string(id));
    return id;
  }
  // A store error is thrown, so it fails the test and can't be mistaken for a `UidFailed` outcome,
  // which is a regular answer.
  UidResolution resolve(const RepairStep& step) {
    auto r = resolve_target_uid(*fx.store().write(), "acc", step);
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  }
  // Flattens the three outcomes into one string, so a table row can state both the kind of outcome
  // and its content.
  std::string text(const UidResolution& r) {
    if (const auto* w = std::get_if<UidWaiting>(&r)) return "waiting: " + w->text;
    if (const auto* f = std::get_if<UidFailed>(&r)) return "failed: " + f->text;
    std::string out = "uids:";
    for (auto u : std::get<UidResolved>(r).uids) out += " " + std::to_string(u);
    return out;
  }
  test::MailFixture fx;
  std::string box;
};

TEST_F(RepairFixture, resolutions) {
  // The negative UID stands for a message the server has not given a UID yet, which makes the step
  // wait.
  const auto provisional = message("p@x", -3);
  const auto twice = message("twice@x", 40);
  // A second row in the same mailbox, so the message holds UIDs 40 and 57 there and the higher one
  // has to win.
  fx.exec("INSERT INTO message_mailboxes (message_id, mailbox_id, uid) SELECT message_id, mailbox_id, 57 "
          "FROM message_mailboxes WHERE message_id = " + std::to_string(twice));
  message("dup@x", 70);
  message("dup@x", 71);
  const auto by_rfc = message("moved@x", 80);
  struct Case {
    std::string what;
    RepairStep step;
    std::string expected;
  };
  auto step = [&](std::optional<std::int64_t> validity, std::vector<RepairTarget> targets) {
    return RepairStep{box, "Work", validity, std::move(targets)};
  };
  // With `twice` and a known UID of 12, validity 7 keeps 12, while validity 6 drops it and finds
  // 57 through the local id. Local id 999 matches no message, which leaves only the Message-ID to
  // search by, or nothing at all.
  const std::vector<Case> cases = {
      {"no server copy yet", step(7, {{provisional, "p@x", std::nullopt}}), "waiting: waiting for the server copy in Work"},
      {"highest UID of the local message", step(7, {{twice, std::nullopt, std::nullopt}}), "uids: 57"},
      {"known UID kept while the mailbox is unchanged", step(7, {{twice, std::nullopt, 12}}), "uids: 12"},
      {"rebuilt: found again by local id", step(6, {{twice, std::nullopt, 12}}), "uids: 57"},
      {"rebuilt: found by Message-ID", step(6, {{999, "moved@x", 5}}), "uids: 80"},
      {"rebuilt: Message-ID held twice", step(6, {{999, "dup@x", 5}}),
       "failed: more than one message in Work has the same Message-ID"},
      {"rebuilt: gone", step(6, {{999, std::nullopt, 5}}),
       "failed: Work was rebuilt on the server and the message is no longer there"},
      {"no recorded validity is never rebuilt", step(std::nullopt, {{999, std::nullopt, 5}}), "uids: 5"},
      {"first waiting target decides", step(7, {{by_rfc, std::nullopt, std::nullopt}, {provisional, std::nullopt, std::nullopt}}),
       "waiting: waiting for the server copy in Work"},
      {"folder gone", RepairStep{"acc|Gone", "Gone", 7, {{twice, std::nullopt, 1}}}, "failed: folder Gone no longer exists"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(resolve(c.step)), c.expected) << c.what;
}

// A target found again by its Message-ID (the backfill repairs waiting plans
// after every batch) reads that Message-ID's messages, not the folder's.
TEST_F(RepairFixture, finding_by_message_id_reads_the_message_not_the_folder) {
  message("moved@x", 80);
  const RepairStep rebuilt{box, "Work", 6, {{1'000'000, "moved@x", 5}}};  // its local copy gone
  // Checks the answer as well as the cost, so a cheap lookup that finds the wrong message does not
  // pass. The figure is that of the single costliest statement.
  auto steps = [&] {
    sqlite::Connection* writer = &*fx.store().write();
    test::StatementLog log(*writer);
    EXPECT_EQ(text(resolve(rebuilt)), "uids: 80");
    return log.costliest();
  };
  fx.bulk_messages("acc", box, 200, 1'700'000'000'000);
  const auto small = steps();
  fx.bulk_messages("acc", box, 3800, 1'600'000'000'000);
  const auto large = steps();
  // The folder grows twentyfold, from 200 bulk messages to 4,000, yet the costliest statement may
  // grow by less than half: 100 steps before allow at most 149 after. A scan of the folder would
  // go far beyond that.
  EXPECT_LT(large.steps, small.steps * 3 / 2) << "with 200 messages in the folder: " << small.steps
                                              << " steps, with 4,000: " << large.steps << " in\n" << large.sql;
}

}  // namespace
}  // namespace tevra
