#pragma once
// The in-memory record of one running mail account: what a connection needs,
// a pool of at most three authenticated IMAP sessions, the account's health
// and its count of consecutive failed connects. Also the writes of an
// account's synchronisation state.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/mail_event.h"
#include "mail/accounts/connect_password.h"
#include "mail/auth/oauth_tokens.h"
#include "mail/login.h"
#include "mail/session/imap_session.h"
#include "mail/store/mail_store.h"
#include "util/guarded.h"
#include "util/text.h"

namespace tevra {

enum class SyncState : std::uint8_t { idle, first_sync, syncing, backfilling, offline, reconnect, error };
[[nodiscard]] std::string_view sync_state_text(SyncState state);

struct SessionErrorAuth {
  ReauthReason reason;
};
struct SessionErrorConnect {
  std::string text;
};
using SessionError = std::variant<SessionErrorAuth, SessionErrorConnect>;

// Debug rendering used as an offline account's last error: Connect("…"),
// Auth(Reconnect), Auth(Transient("…")), Auth(AdminConsentRequired { provider_code: "…" }).
[[nodiscard]] std::string session_error_text(const SessionError& error);

// `is_auth_failure` (whether an IMAP failure text means the password was refused) comes with the account commands.

[[nodiscard]] std::int64_t now_secs();

// Loads the login for a new or reused session (the stored credential, with an
// OAuth token refreshed when due). Runs off the account's strand as its implementation sees fit.
using CredentialLoader = std::function<boost::asio::awaitable<std::expected<LoginSecret, ReauthReason>>()>;

class SessionPermits;

struct AccountActor {
  std::string account_id;
  std::string email;
  std::string credential_service;
  std::string credential_user;
  std::function<void(std::string_view account_id)> on_reauth_needed;
  Endpoint2 imap;
  std::optional<MailOAuthClient> oauth_client;
  std::function<std::int64_t()> clock = now_secs;
  SessionOptions session_options;  // time limits of every session this actor opens
  CredentialLoader load_credential;  // unset: the credential store through load_session_credential
  // The account's rules for its folders, set on every session this actor opens (folder_door.h).
  std::shared_ptr<FolderGate> folder_gate;

  Guarded<std::vector<ImapSession>> idle_sessions;
  std::shared_ptr<SessionPermits> pool_permits;  // 3 permits, fair
  std::atomic<std::uint32_t> connect_failures{0};
  Guarded<SyncState> health{SyncState::idle};
  // Why the account's work stopped on its own store (a full disk), in the words shown as its last
  // error. Held here because that store may not take even this write; none while all is well.
  Guarded<std::optional<std::string>> store_fault;

  AccountActor();
  ~AccountActor();
};

inline constexpr std::size_t kPoolSessions = 3;

// One permit of an actor's pool; freed when dropped.
class PoolPermit {
 public:
  PoolPermit() = default;
  explicit PoolPermit(std::shared_ptr<SessionPermits> permits) : permits_(std::move(permits)) {}
  PoolPermit(PoolPermit&& other) noexcept : permits_(std::move(other.permits_)) {}
  PoolPermit& operator=(PoolPermit&& other) noexcept;
  ~PoolPermit() { reset(); }
  void reset();
  [[nodiscard]] bool held() const { return permits_ != nullptr; }

 private:
  std::shared_ptr<SessionPermits> permits_;
};

struct LeasedSession {
  std::optional<ImapSession> session;
  PoolPermit permit;
};

[[nodiscard]] SyncState health(AccountActor& actor);
void set_health(AccountActor& actor, SyncState state);

[[nodiscard]] std::optional<std::string> store_fault(AccountActor& actor);
void hold_store_fault(AccountActor& actor, std::string words);
// True when a fault was held.
bool clear_store_fault(AccountActor& actor);

// Builds the credential source the credential store reads with (names, clock, health, reconnect).
[[nodiscard]] struct SessionCredentialSource credential_source(const std::shared_ptr<AccountActor>& actor);
// The actor's login: its loader, else the blocking credential load run in place.
boost::asio::awaitable<std::expected<LoginSecret, ReauthReason>> load_actor_credential(
    std::shared_ptr<AccountActor> actor);

// Opens a session and keeps connect_failures and health up to date.
boost::asio::awaitable<std::expected<ImapSession, SessionError>> connect_tracked(std::shared_ptr<AccountActor> actor,
                                                                                 LoginSecret secret);
// Credential first, then a permit (waiting as long as needed, in arrival order), then
// the most recently pooled session or a new one.
boost::asio::awaitable<std::expected<LeasedSession, SessionError>> lease_session(std::shared_ptr<AccountActor> actor);
// Pools the session (before the permit is freed). A holder that met an error drops the lease instead.
void release_session(AccountActor& actor, LeasedSession lease);
// Closes every pooled session.
void drop_pooled_sessions(AccountActor& actor);
// Permits free right now (for diagnostics and tests).
[[nodiscard]] std::size_t free_permits(const AccountActor& actor);

[[nodiscard]] StoreResult<void> save_sync_state(MailStore& store, std::string_view account_id, std::string_view state,
                                                std::optional<double> progress,
                                                std::optional<std::string_view> last_error);
// Writes the state (progress and last error cleared; a write failure is ignored) and announces it.
void set_sync_state(std::string_view account_id, MailStore& store, MailEventBus* events, SyncState state);
// The account needs the user to sign in again: state and last error "reconnect", announced.
void mark_account_reconnect(std::string_view account_id, MailStore& store, MailEventBus* events);

}  // namespace tevra
