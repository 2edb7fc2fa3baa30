#pragma once
// Finding a message's invitation and answering it.
#include <cstdint>
#include <optional>
#include <string>

#include "mail/invite/ics_parse.h"
#include "mail/invite/rsvp_reply.h"
#include "mail/reader/reader_seams.h"
#include "mail/store/mail_store.h"
#include "mail/unsubscribe/message_lookup.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

// The first calendar part of the message, parsed: none when there is none, it
// is over 1 MiB or holds no event.
[[nodiscard]] Result<std::optional<Invite>> find_invite(MailStore& store, const AttachmentFileFetcher& fetch,
                                                        const UnsubscribeHeaders& message);

// The card the page shows (null when the start can't be read). The account
// addresses decide which attendee is the user.
[[nodiscard]] Json invite_view_json(const Invite& invite, const std::vector<std::string>& account_addresses);

// Writes the reply draft and queues it; answers {outboxId, sendAtMs}.
[[nodiscard]] Result<Json> answer_invite(MailStore& store, const OutboxEnqueuer& enqueue,
                                         const UnsubscribeHeaders& message, const std::string& thread_id,
                                         const Invite& invite, RsvpAnswer answer, std::int64_t now_ms);

}  // namespace tevra
