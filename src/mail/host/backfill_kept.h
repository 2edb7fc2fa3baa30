#pragma once
// The history an account still owes, kept in its `kv` row so a program started again takes it up by
// itself: that a backfill is wanted and not yet done, the folders its figure is made of and the
// highest figure told. The row is there from the moment the history is owed (the page asks, a wider
// depth reopens it, a run starts) until the backfill ends or the user stops it; a narrower depth
// leaves it to the next run, which ends it once the narrower window is held; the account's removal
// takes it along. What a run changes is written where it changes, under the plan's lock
// and before the page is told, so no figure told is above the one kept.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/actor/running_account.h"
#include "mail/host/backfill_figure.h"
#include "mail/store/error.h"
#include "mail/store/mail_store.h"

namespace tevra {

// The account's history is owed a backfill: a row is kept unless one is already (whose folders and
// figure go on), and only while the account exists. On a connection the caller holds, so it joins
// the transaction of what made the history owed.
[[nodiscard]] StoreResult<void> keep_backfill_wanted(sqlite::Connection& conn, std::string_view account_id);
[[nodiscard]] StoreResult<void> keep_backfill_wanted(MailStore& store, std::string_view account_id);

// How a plan is written: a run starting keeps the row whatever was there; a run's figure or a folder
// joining its count only updates a row still kept, so a report coming after a Stop brings no wish back.
enum class KeptWrite : std::uint8_t { run_start, progress };

// Writes the plan under its lock; a write that fails is told in one line (the backfill goes on, only
// a restart would not take it up).
void keep_backfill_plan(const AccountContext& context, const BackfillPlan& plan, KeptWrite write);
// The backfill ended or was stopped: nothing is owed any more.
void forget_kept_backfill(const AccountContext& context);

// The account's kept row, read as a program's first task of it starts: none when nothing is owed. One
// that can't be read still says the history is owed (told in one line); its figure starts over.
[[nodiscard]] std::optional<BackfillPlan> kept_backfill(MailStore& store, std::string_view account_id);

// The kept plan taken up: its folders and figure, a run wanted, and waiting for those of its folders
// with history to fetch that the gate holds now, so the account says what it waits for before its
// first run ends.
void resume_backfill(BackfillPlan& plan, BackfillPlan kept, const BackfillPending& pending, const BackfillHeld& held);

}  // namespace tevra
