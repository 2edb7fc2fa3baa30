#pragma once
// Opening a thread whose messages lack their bodies: one task per thread fetches them at once on a
// session leased from the account's pool, outside the account task, and tells the page which
// thread changed. A failure is logged and noted as why the body is missing (the engine's
// BodyMisses, which the reader's answer reads); the next opening retries every missing body but
// one whose fetch ended a session, which waits its own delay (MessageBreaks).
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mail/host/account_task.h"
#include "mail/host/host_state.h"

namespace tevra {

// Starts `fetch_thread_bodies` on a strand of its own on `executor` unless one runs for this thread;
// returns at once.
void spawn_thread_body_fetch(std::weak_ptr<MailHostState> host, BodyFetch fetch, boost::asio::any_io_executor executor,
                             std::string account_id, std::string thread_id);

// The task: missing bodies newest first; then the thread's bodies are marked read now
// (`last_access_ms`). A threads_changed naming the thread is sent when any body came in, and
// also when none was missing any more (stored meanwhile by the prefetch), or when why a body is
// missing changed: the page that opened the thread waits for it. A message the server did not
// send, or no longer has, is passed over; the first such
// failure, or the error that ended the task, is logged as "[mail] open <thread id>: <error>".
boost::asio::awaitable<void> fetch_thread_bodies(std::weak_ptr<MailHostState> host, BodyFetch fetch,
                                                 std::string account_id, std::string thread_id);

}  // namespace tevra
