#pragma once
// How the mail modules are joined in the running program: the seams each module leaves for its
// neighbours, filled with the real implementations in one place.
#include "mail/ops/apply_op.h"
#include "mail/ops/undo.h"

namespace tevra {

class AppHandle;
struct AccountTaskServices;

// The snooze-until-reply bookkeeping that every operation runs inside its transaction.
[[nodiscard]] ops::SnoozeReplyTracker snooze_reply_tracker();
// Undo of an action id also puts back the tabs the rule job changed under it.
[[nodiscard]] ops::RetabUndoHook retab_undo_hook();

// Classification, the operation executor, operation repair and rule actions inside the sync
// passes, and operations for the rule job.
void wire_mail_modules(AppHandle& app, AccountTaskServices& services);

}  // namespace tevra
