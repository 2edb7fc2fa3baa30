#include "mail/sync/mailbox_claim.h"

#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tevra {

namespace asio = boost::asio;

namespace {

// Mailboxes being worked on in this process.
class MailboxClaims {
 public:
  bool claim(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

MailboxClaims& claims() {
  static MailboxClaims c;
  return c;
}

}  // namespace

MailboxClaim::~MailboxClaim() {
  if (held_) claims().release(id_);
}

MailboxClaim::MailboxClaim(MailboxClaim&& other) noexcept
    : id_(std::move(other.id_)), held_(std::exchange(other.held_, false)) {}

asio::awaitable<SyncResult<MailboxClaim>> claim_mailbox(std::string mailbox_id) {
  MailboxClaim claim(std::move(mailbox_id));
  if (claims().claim(claim.id_)) {
    claim.held_ = true;
    co_return std::move(claim);
  }
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (;;) {
    wait.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(SyncError(SyncErrorImap{"imap:sync_aborted"}));
    if (claims().claim(claim.id_)) {
      claim.held_ = true;
      co_return std::move(claim);
    }
  }
}

}  // namespace tevra
