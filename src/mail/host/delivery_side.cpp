#include "mail/host/delivery_side.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mail/outbox/outbox_sender.h"
#include "util/log.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

// The shortest pause between two deliveries nothing woke: a message due meanwhile waits this long
// at most, and no fault can make the deliveries repeat faster.
constexpr std::int64_t kLeastPauseMs = 1'000;

}  // namespace

asio::awaitable<void> run_delivery_side(AccountTaskInputs& inputs, std::shared_ptr<AccountActor> actor,
                                        std::shared_ptr<AccountContext> context,
                                        std::shared_ptr<AccountTaskServices> services,
                                        std::shared_ptr<const std::atomic<bool>> sessions_ended) {
  const DeliveryPhase& deliver = services->hooks.deliver_outbox;
  if (!deliver) co_return;
  const AccountTaskOptions& options = services->options;
  const auto over = [&] { return (inputs.stop_flag && inputs.stop_flag->load()) || sessions_ended->load(); };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Messages queued before the task started may be due already: the first look is at once.
  std::int64_t next_at = 0;
  std::int64_t failures = 0;
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const AccountWork work{inputs, actor, context};
  while (!over()) {
    std::shared_ptr<RunningAccount> entry;
    if (inputs.registry) entry = own_running_account(*inputs.registry, *context);
    const bool woken = entry && take_delivery_due(*entry, now_ms());
    if (woken || now_ms() >= next_at) {
      auto pass = co_await deliver(work);
      const std::int64_t now = now_ms();
      if (!pass) {
        // Its messages keep their rows; the delivery tries again at a pace that slows while it fails.
        log_line("mail", "account " + inputs.account_id + ": the outbox's delivery failed: " + pass.error());
        next_at = now + outbox::outbox_retry_delay_ms(failures++);
      } else {
        failures = 0;
        if (pass->handed_over && entry) note_session_work_due(*entry, now);
        const bool foreground = inputs.foreground && inputs.foreground->load();
        const std::int64_t look_again = now + (foreground ? options.foreground_wait : options.wait).count();
        next_at = std::max(std::min(pass->next_due_ms.value_or(look_again), look_again), now + kLeastPauseMs);
      }
    }
    timer.expires_after(options.tick);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tevra
