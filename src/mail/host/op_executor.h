#pragma once
// Replays the account's queued operations on the server: the first steps of the
// session loop's work block, and, one at a time in the loop's message turn, those
// whose command ended an earlier session. Housekeeping and claiming run in one transaction;
// then each claimed row's steps go to the server one after the other and the
// row ends done, back to pending with a later retry time, or failed.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/mail_event.h"
#include "mail/actor/message_breaks.h"
#include "mail/host/account_task.h"
#include "mail/host/imap_adapters.h"
#include "mail/ops/op_records.h"
#include "mail/store/mail_store.h"
#include "util/guarded.h"

namespace tevra {

inline constexpr std::int64_t kDoneOpRetentionMs = 86'400'000;
inline constexpr std::int64_t kRetabUndoRetentionMs = 86'400'000;
inline constexpr std::int64_t kOpMaxAgeMs = 86'400'000;
inline constexpr std::int64_t kOpRetryBaseMs = 2'000;
inline constexpr std::int64_t kOpRetryMaxShift = 19;
inline constexpr std::int64_t kOpRetryCapMs = 300'000;

// min(2,000 × 2^min(attempts, 19), 300,000) for the count stored before the failure.
[[nodiscard]] std::int64_t op_retry_delay_ms(std::int64_t stored_attempts);

struct ClaimedOps {
  std::vector<ops::OpRow> rows;          // now in_flight, oldest first
  std::vector<std::string> bad_plan_ids;  // unreadable due rows, marked failed
  std::vector<std::string> aside_gone;    // of the ids set aside, those whose row waits no more
};

// One transaction: this account's rows left in_flight by a failed block go back
// to pending (only this loop claims them, one block at a time); done rows and
// re-tab images older than a day are deleted; due pending rows are claimed: in the
// first turn all but those in `set_aside`, in the last turn only those (and the ids
// among them whose row no longer waits are named). A due row whose plan can't be
// read is failed with "bad plan: …".
[[nodiscard]] StoreResult<ClaimedOps> housekeep_and_claim(MailStore& store, const std::string& account_id,
                                                          std::int64_t now, ActionTurn turn = ActionTurn::first,
                                                          const std::set<std::string>& set_aside = {});

// Runs one step on the server; the program's is imap_apply_step on the loop's session.
using StepRunner = std::function<boost::asio::awaitable<ImapStepOutcome>(ImapStepJob job)>;

// How the session stands, asked before each row and after it.
enum class SessionStanding : std::uint8_t {
  usable,
  lost,          // the connection went: the rows not run wait, untried, for the next session
  ended_by_row,  // the row's own command ended it: no answer in time, the server closing on it
};

// What a block runs its rows with.
struct BlockRun {
  StepRunner run_step;
  MailEventBus* events = nullptr;
  // Collects, once each, the mailboxes whose UIDs rows wait for.
  std::vector<std::string>* waiting_on = nullptr;
  // Empty: usable throughout.
  std::function<SessionStanding()> session;
  // The time a row's outcome is written at, read once its steps have ended, so a retry waits its
  // delay from when it failed; empty: now_ms.
  std::function<std::int64_t()> clock;
  // The actions set aside for ending a session: a row whose command ends one joins them and waits its
  // own growing delay (message_pace.h), words saying so; a row that runs without ending one leaves
  // them. None: nothing is kept, and such a row waits as any other.
  MessageBreaks* breaks = nullptr;
};

// Each claimed row in order; server failures become the row's outcome, a store
// failure ends the block (the rows not finished stay in_flight). Sends op_failed
// for each failed row and one counts event once any row ran (the counts name the
// rows that wait again, with their words). Once the session is no longer usable,
// the rows not yet run are left in flight for the next block, which runs them
// before the row that ended it.
boost::asio::awaitable<StoreResult<void>> execute_claimed_ops(MailStore& store, ClaimedOps claimed,
                                                              const BlockRun& run);

// The session loop's operations phase.
[[nodiscard]] WorkPhase operation_executor();

}  // namespace tevra
