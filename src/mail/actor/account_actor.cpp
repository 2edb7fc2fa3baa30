#include "mail/actor/account_actor.h"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "mail/actor/session_permits.h"
#include "mail/auth/session_credential.h"
#include "util/time.h"
#include "util/text.h"

namespace tevra {

namespace asio = boost::asio;

AccountActor::AccountActor() : pool_permits(std::make_shared<SessionPermits>(kPoolSessions)) {}
AccountActor::~AccountActor() = default;

PoolPermit& PoolPermit::operator=(PoolPermit&& other) noexcept {
  if (this != &other) {
    reset();
    permits_ = std::move(other.permits_);
  }
  return *this;
}

void PoolPermit::reset() {
  if (auto p = std::move(permits_)) p->release();
  permits_.reset();
}

std::string_view sync_state_text(SyncState state) {
  switch (state) {
    case SyncState::idle: return "idle";
    case SyncState::first_sync: return "first_sync";
    case SyncState::syncing: return "syncing";
    case SyncState::backfilling: return "backfilling";
    case SyncState::offline: return "offline";
    case SyncState::reconnect: return "reconnect";
    case SyncState::error: return "error";
  }
  return "error";
}

std::string session_error_text(const SessionError& error) {
  if (const auto* c = std::get_if<SessionErrorConnect>(&error)) return "Connect(" + debug_quoted(c->text) + ")";
  const auto& reason = std::get<SessionErrorAuth>(error).reason;
  std::string inner;
  if (std::holds_alternative<ReauthReconnect>(reason)) inner = "Reconnect";
  else if (std::holds_alternative<ReauthMissingSecret>(reason)) inner = "MissingSecret";
  else if (const auto* a = std::get_if<ReauthAdminConsent>(&reason))
    inner = "AdminConsentRequired { provider_code: " + debug_quoted(a->provider_code) + " }";
  else inner = "Transient(" + debug_quoted(std::get<ReauthTransient>(reason).detail) + ")";
  return "Auth(" + inner + ")";
}

std::int64_t now_secs() { return now_ms() / 1000; }

SyncState health(AccountActor& actor) { return *actor.health.lock_ignoring_poison(); }

void set_health(AccountActor& actor, SyncState state) { *actor.health.lock_ignoring_poison() = state; }

std::optional<std::string> store_fault(AccountActor& actor) { return *actor.store_fault.lock_ignoring_poison(); }

void hold_store_fault(AccountActor& actor, std::string words) { *actor.store_fault.lock_ignoring_poison() = std::move(words); }

bool clear_store_fault(AccountActor& actor) {
  auto fault = actor.store_fault.lock_ignoring_poison();
  const bool held = fault->has_value();
  fault->reset();
  return held;
}

SessionCredentialSource credential_source(const std::shared_ptr<AccountActor>& actor) {
  std::weak_ptr<AccountActor> weak = actor;
  SessionCredentialSource s;
  s.service = actor->credential_service;
  s.user_id = actor->credential_user;
  s.account_id = actor->account_id;
  s.login_name = actor->email;
  s.oauth_client = actor->oauth_client;
  s.now_seconds = actor->clock;
  s.health = [weak] {
    auto a = weak.lock();
    return a ? static_cast<int>(health(*a)) : 0;
  };
  s.set_health = [weak](int value) {
    if (auto a = weak.lock()) set_health(*a, static_cast<SyncState>(value));
  };
  s.mark_account_reconnect = [weak](std::string_view id) {
    if (auto a = weak.lock(); a && a->on_reauth_needed) a->on_reauth_needed(id);
  };
  return s;
}

asio::awaitable<std::expected<LoginSecret, ReauthReason>> load_actor_credential(std::shared_ptr<AccountActor> actor) {
  if (actor->load_credential) co_return co_await actor->load_credential();
  co_return load_session_credential(credential_source(actor));
}

asio::awaitable<std::expected<ImapSession, SessionError>> connect_tracked(std::shared_ptr<AccountActor> actor,
                                                                          LoginSecret secret) {
  const Endpoint2 endpoint = actor->imap;
  const SessionOptions options = actor->session_options;
  auto opened = co_await open_imap_session(endpoint, secret, options);
  if (opened) {
    opened->owner = actor->account_id;
    opened->gate = actor->folder_gate;
    actor->connect_failures.exchange(0);
    auto h = actor->health.lock_ignoring_poison();
    if (*h == SyncState::offline) *h = SyncState::idle;
    co_return std::move(*opened);
  }
  if (is_auth_failure(opened.error()) && secret.kind == LoginKind::Password) {
    set_health(*actor, SyncState::reconnect);
    if (actor->on_reauth_needed) actor->on_reauth_needed(actor->account_id);
    co_return std::unexpected(SessionError{SessionErrorAuth{ReauthReconnect{}}});
  }
  actor->connect_failures.fetch_add(1);
  set_health(*actor, SyncState::offline);
  co_return std::unexpected(SessionError{SessionErrorConnect{opened.error()}});
}

namespace {

// Gives the permit back when a lease is abandoned while it waits.
struct WaitGuard {
  std::shared_ptr<SessionPermits> permits;
  std::shared_ptr<SessionPermits::Waiter> waiter;
  bool taken = false;
  ~WaitGuard() {
    if (!taken && permits) permits->abandon(waiter);
  }
};

}  // namespace

asio::awaitable<std::expected<LeasedSession, SessionError>> lease_session(std::shared_ptr<AccountActor> actor) {
  auto secret = co_await load_actor_credential(actor);
  if (!secret) co_return std::unexpected(SessionError{SessionErrorAuth{std::move(secret.error())}});

  WaitGuard guard{actor->pool_permits, actor->pool_permits->enqueue()};
  while (!guard.permits->granted(guard.waiter))
    co_await guard.permits->async_wait_granted(guard.waiter, asio::use_awaitable);
  guard.taken = true;
  LeasedSession lease{.session = std::nullopt, .permit = PoolPermit(actor->pool_permits)};

  {
    auto pooled = actor->idle_sessions.lock_ignoring_poison();
    if (!pooled->empty()) {
      lease.session.emplace(std::move(pooled->back()));
      pooled->pop_back();
      // A pooled session's work of its last holder is over; the account's gate is the one now.
      lease.session->visit.reset();
      lease.session->gate = actor->folder_gate;
    }
  }
  if (lease.session) co_return lease;
  LoginSecret login = std::move(*secret);
  auto fresh = co_await connect_tracked(actor, std::move(login));
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));  // the permit is freed with `lease`
  lease.session.emplace(std::move(*fresh));
  co_return lease;
}

void release_session(AccountActor& actor, LeasedSession lease) {
  // A session whose connection was closed or failed is dropped, never handed out again.
  if (lease.session && session_lost(*lease.session)) lease.session.reset();
  if (lease.session) {
    auto pooled = actor.idle_sessions.lock_ignoring_poison();
    pooled->push_back(std::move(*lease.session));
  }
  lease.session.reset();
  lease.permit.reset();
}

void drop_pooled_sessions(AccountActor& actor) {
  std::vector<ImapSession> dropped;
  {
    auto pooled = actor.idle_sessions.lock_ignoring_poison();
    dropped.swap(*pooled);
  }
  for (auto& s : dropped) close_session(s);
}

std::size_t free_permits(const AccountActor& actor) { return actor.pool_permits->free_count(); }

StoreResult<void> save_sync_state(MailStore& store, std::string_view account_id, std::string_view state,
                                  std::optional<double> progress, std::optional<std::string_view> last_error) {
  auto conn = store.write();
  auto st = conn->cached("UPDATE accounts SET sync_state = ?2, backfill_progress = ?3, last_error = ?4 WHERE id = ?1");
  if (!st) return std::unexpected(MailStoreError(st.error()));
  st->bind(1, account_id).bind(2, state).bind(3, progress);
  if (last_error) st->bind(4, *last_error);
  else st->bind_null(4);
  auto r = st->run();
  if (!r) return std::unexpected(MailStoreError(r.error()));
  return {};
}

void set_sync_state(std::string_view account_id, MailStore& store, MailEventBus* events, SyncState state) {
  (void)save_sync_state(store, account_id, sync_state_text(state), std::nullopt, std::nullopt);
  if (events) events->send(SyncStatusEvent{std::string(account_id), std::string(sync_state_text(state)), std::nullopt});
}

void mark_account_reconnect(std::string_view account_id, MailStore& store, MailEventBus* events) {
  (void)save_sync_state(store, account_id, "reconnect", std::nullopt, "reconnect");
  if (events) events->send(SyncStatusEvent{std::string(account_id), "reconnect", std::nullopt});
}

}  // namespace tevra
