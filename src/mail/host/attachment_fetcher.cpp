#include "mail/host/attachment_fetcher.h"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "mail/actor/account_actor.h"
#include "mail/actor/running_account.h"
#include "mail/bodies/attachment_fetch.h"
#include "mail/bodies/body_store.h"
#include "mail/host/account_requests_host.h"
#include "mail/host/host_state.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

// Longer than any one server exchange of the fetch; a fetch that outlives it is abandoned.
constexpr auto kFetchLimit = std::chrono::minutes(3);

asio::awaitable<Result<std::filesystem::path>> fetch_over_lease(MailStoreHandle store,
                                                                std::shared_ptr<AccountActor> actor,
                                                                std::int64_t attachment_id) {
  auto lease = co_await lease_session(actor);
  if (!lease) co_return fail("offline:" + session_error_text(lease.error()));
  if (!lease->session) co_return fail("offline");
  // The mailbox the pooled session has open: no EXAMINE when the attachment's mailbox is already open.
  std::optional<std::string> selected;
  if (!lease->session->selected.empty()) selected = lease->session->selected;
  BodySession session{*lease->session, selected};
  auto path = co_await fetch_attachment_with_session(store, attachment_id, session);
  if (!path) co_return fail(fetch_error_text(path.error()));  // the lease is dropped, never pooled
  release_session(*actor, std::move(*lease));
  co_return std::move(*path);
}

}  // namespace

AttachmentFileFetcher make_attachment_file_fetcher(std::weak_ptr<MailHostState> host, asio::io_context& tasks) {
  return [host, &tasks](const std::string& account_id, std::int64_t attachment_id) -> Result<std::filesystem::path> {
    auto state = host.lock();
    if (!state) return fail("mail_not_started");
    auto store = TRY(running_mail_store(*state));
    auto local = served_blob_path(*store, attachment_id);
    if (!local) return fail(mail_error_text(local.error()));
    if (*local) return **local;
    auto account = TRY(host_running_account(*state, account_id));
    std::future<Result<std::filesystem::path>> done;
    try {
      done = asio::co_spawn(asio::make_strand(tasks), fetch_over_lease(store, account->actor, attachment_id),
                            asio::use_future);
    } catch (...) {
      return fail("attachment_fetch_failed");
    }
    // The runtime stopping (the program quits) ends the wait: the fetch would never finish.
    const auto until = std::chrono::steady_clock::now() + kFetchLimit;
    while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (tasks.stopped() || std::chrono::steady_clock::now() >= until) return fail("attachment_fetch_timeout");
    }
    try {
      return done.get();
    } catch (...) {
      return fail("attachment_fetch_failed");
    }
  };
}

}  // namespace tevra
