/*
 * Declares commands that are coroutines answering JSON or an error. Each takes its Invocation by
 * value, so the arguments sit in the coroutine's own frame and stay valid while it is suspended.
 */
#pragma once
// Command bodies of the notes, local-store and legacy-import families.
#include <boost/asio/awaitable.hpp>

#include "ipc/invocation.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::commands {

boost::asio::awaitable<Result<Json>> notes_list(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> notes_get_doc_state(ipc::Invocation inv);

boost::asio::awaitable<Result<Json>> local_store_get(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> local_store_set(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> local_store_remove(ipc::Invocation inv);

boost::asio::awaitable<Result<Json>> migration_import_legacy(ipc::Invocation inv);

}  // namespace tevra::commands
