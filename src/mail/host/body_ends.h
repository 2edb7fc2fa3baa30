#pragma once
// What a body fetch's outcome costs its message and its folder, wherever the fetch ran (the prefetch,
// the message turn, a thread's opening): a fetch that ended the session alone is the message's, which
// waits its own growing delay (message_breaks.h); the folder's bodies ending sessions one after another,
// none answered between, are the folder's body work breaking, set aside at the folder's pace.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mail/actor/running_account.h"

namespace tevra {

// The message's own fetch ended the session, meeting `error` (a fetch_error_text of a break).
void note_body_ended(const AccountContext& context, std::int64_t message_id, const std::string& error);
// A fetch of several bodies ended the session with none of them named (`bodies`: id and folder): each
// is asked for alone from now on, and the fetch counts as one end in each of their folders' runs.
void note_bodies_ended_together(const AccountContext& context,
                                const std::vector<std::pair<std::int64_t, std::string>>& bodies);
// Its body came, or it is gone: nothing more is kept of it, and its folder's run of ends is over.
void note_body_came(const AccountContext& context, std::int64_t message_id);

}  // namespace tevra
