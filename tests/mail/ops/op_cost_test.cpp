// An action on one thread reads that thread, not the account: what its
// statements step through is the same with 200 or 4,000 other messages.
#include <gtest/gtest.h>

#include <numeric>

#include "mail/ops/apply_op.h"
#include "support/mail_fixture.h"
#include "support/statement_cost.h"

namespace tevra::ops {
namespace {

// A fixed clock reading, so both account sizes get the same dates and the same submit time.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Steps are summed over the logged runs; the costliest run is kept so that a failed bound can show
// which statement grew.
struct Cost {
  std::int64_t total = 0;
  test::StatementLog::Run costliest;
};

// Each call builds a fresh store, so the two sizes share no state. The bulk mail and both messages
// of t1 go in before the log is attached, which keeps their inserts out of the sum.
Cost apply_in_account_of(int others, OpKind kind, std::optional<std::string> target) {
  test::MailFixture fx;
  fx.account("a");
  fx.mailbox("a", "INBOX", "inbox");
  fx.mailbox("a", "Archive", "archive");
  fx.mailbox("a", "Trash", "trash");
  fx.bulk_messages("a", "a|INBOX", others, kNow);
  for (int i = 0; i < 2; ++i)
    fx.message({.account = "a", .thread = "t1", .mailboxes = {"a|INBOX"}, .date_ms = kNow + i,
                .message_id = "m" + std::to_string(i) + "@x"});
  sqlite::Connection* writer = &*fx.store().write();
  test::StatementLog log(*writer);
  auto applied = submit_op(fx.store(), OpRequest{.thread_ids = {"t1"}, .target = std::move(target), .kind = kind}, kNow);
  // gtest's ASSERT macros need a void function, so a failed submit is thrown instead.
  if (!applied) throw std::runtime_error(applied.error().text());
  Cost cost;
  for (const auto& run : log.runs()) cost.total += run.steps;
  cost.costliest = log.costliest();
  return cost;
}

TEST(OpCost, an_action_on_one_thread_reads_the_thread_not_the_account) {
  struct Case {
    OpKind kind;
    std::optional<std::string> target;
  };
  const Case cases[] = {{OpKind::MarkRead, {}}, {OpKind::Done, {}}, {OpKind::Pin, {}}, {OpKind::Move, "a|Trash"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(op_kind_name(c.kind)));
    const Cost small = apply_in_account_of(200, c.kind, c.target);
    const Cost large = apply_in_account_of(4000, c.kind, c.target);
    // Integer arithmetic: 1,000 steps in the small account allow at most 1,499 in the large one,
    // while the account itself grows about twentyfold.
    EXPECT_LT(large.total, small.total * 3 / 2)
        << "steps with 200 other messages: " << small.total << ", with 4,000: " << large.total
        << "; costliest with 4,000: " << large.costliest.steps << " in\n" << large.costliest.sql;
  }
}

}  // namespace
}  // namespace tevra::ops
