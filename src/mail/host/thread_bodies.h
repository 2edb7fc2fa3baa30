#pragma once
// Opening a thread whose messages lack their bodies: one task per thread fetches them at once on a
// session leased from the account's pool, outside the account task, and tells the page which
// thread changed. A failure is only logged; the next opening retries every missing body.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mail/host/account_task.h"
#include "mail/host/host_state.h"

namespace tevra {

// Starts `fetch_thread_bodies` on `executor` unless one runs for this thread; returns at once.
void spawn_thread_body_fetch(std::weak_ptr<MailHostState> host, BodyFetch fetch, boost::asio::any_io_executor executor,
                             std::string account_id, std::string thread_id);

// The task: missing bodies newest first; then the thread's bodies are marked read now
// (`last_access_ms`) and a threads_changed naming the thread is sent when any body came in.
// An error ends it with the line "[mail] open <thread id>: <error>" and no event.
boost::asio::awaitable<void> fetch_thread_bodies(std::weak_ptr<MailHostState> host, BodyFetch fetch,
                                                 std::string account_id, std::string thread_id);

}  // namespace tevra
