#pragma once
// A move on a server without MOVE: UID COPY to the target, then STORE \Deleted and UID EXPUNGE in
// the source. The COPY is the one command of the three that makes something twice when sent twice,
// so each message's copy is marked with its row before the COPY goes and again once it is answered.
// A retry goes on from the marks: a copy made is not made again, and a COPY whose answer never came
// (a time-out, a lost connection, a kill) is looked for in the target by the message's Message-ID
// before it is sent again. Marking and expunging again cost nothing.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "mail/host/imap_adapters.h"

namespace tevra {

// How long after an unanswered COPY went the target is first searched for its copy: a server that
// answers past the read time-out (30 s) may still be carrying it out.
inline constexpr std::int64_t kCopySettleMs = 60'000;

// Whether a move goes by COPY: the server has no MOVE, or a copy of it was begun already (a MOVE
// now would leave that copy beside the moved message).
[[nodiscard]] bool moves_by_copy(const ImapSession& session, const ImapStepJob& job);

// Runs the move step by COPY, on `current` as imap_apply_step does. A message whose Message-ID
// can't be searched for is copied again after an unanswered COPY: a second copy can be deleted, a
// message expunged without one can't be had back.
[[nodiscard]] boost::asio::awaitable<ImapStepOutcome> move_by_copy(ImapSession& session, ImapStepJob job,
                                                                   std::optional<SelectedMailbox>& current);

}  // namespace tevra
