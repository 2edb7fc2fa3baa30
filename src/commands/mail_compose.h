/*
 * Declares the draft and attachment-staging commands, which take the invocation by reference,
 * except the file-picking coroutine, which takes it by value so that it stays alive while the
 * coroutine is suspended.
 */
#pragma once
// Command bodies of the draft and attachment-staging commands.
#include <boost/asio/awaitable.hpp>

#include "ipc/invocation.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::commands {

Result<Json> mail_save_draft(ipc::Invocation& inv);
Result<Json> mail_get_draft(ipc::Invocation& inv);
Result<Json> mail_list_drafts(ipc::Invocation& inv);
Result<Json> mail_discard_draft(ipc::Invocation& inv);
Result<Json> mail_stage_attachment_bytes(ipc::Invocation& inv);
boost::asio::awaitable<Result<Json>> mail_pick_attachments(ipc::Invocation inv);
Result<Json> mail_unstage_attachment(ipc::Invocation& inv);

}  // namespace tevra::commands
