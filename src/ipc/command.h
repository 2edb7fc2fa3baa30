#pragma once
// Command bodies: synchronous ones answer inside the handler call; asynchronous ones are
// coroutines spawned on the task runtime and own their request.
#include <boost/asio/awaitable.hpp>

#include "ipc/invocation.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::ipc {

enum class CommandKind { Sync, Async };

using SyncBody = Result<Json> (*)(Invocation&);
using AsyncBody = boost::asio::awaitable<Result<Json>> (*)(Invocation);

}  // namespace tevra::ipc
