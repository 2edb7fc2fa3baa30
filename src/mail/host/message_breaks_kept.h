#pragma once
// The account's book of messages whose own try ended a session (message_breaks.h), kept in its `kv`
// row, so a new start of the program waits out the same delays and still gives those messages their
// turn last.
#include "mail/actor/running_account.h"

namespace tevra {

// Writes the book to the account's row when it changed since it was last kept; a write that fails
// is told in one line and tried again at the next change.
void keep_message_breaks(const AccountContext& context);
// Takes in the book kept for the account (a program's first task of it): false when none was kept or
// it could not be read (then told, and forgotten).
bool restore_kept_message_breaks(const AccountContext& context);

}  // namespace tevra
