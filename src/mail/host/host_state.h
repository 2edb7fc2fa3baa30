#pragma once
// The slot of the running mail engine: the signed-in user's store and folder.
// Starting and stopping the host fills and empties the slot.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ipc/mail_event.h"
#include "mail/bodies/body_misses.h"
#include "mail/store/mail_store.h"
#include "util/guarded.h"
#include "util/result.h"

namespace tevra {

struct MailEngine {
  std::string user_id;
  std::filesystem::path folder;  // the user's mail folder, holding "mail.db"
  MailStoreHandle store;
  // Why bodies the reader asked for are missing, as their last fetch found.
  std::shared_ptr<BodyMisses> body_misses = std::make_shared<BodyMisses>();
};

struct MailHostState {
  std::shared_ptr<MailEventBus> events = std::make_shared<MailEventBus>(kMailEventBusCapacity);
  std::shared_ptr<std::atomic<bool>> foreground = std::make_shared<std::atomic<bool>>(true);
  Guarded<std::shared_ptr<MailEngine>> engine;          // empty: no engine runs
  Guarded<std::optional<std::string>> forgotten_user;   // set by forget, for the rest of the run
};

inline constexpr const char* kMailNotStarted = "mail_not_started";

// The running engine, or "mail_not_started". The slot's lock is held only for the lookup.
[[nodiscard]] Result<std::shared_ptr<MailEngine>> running_mail_engine(MailHostState& host);
// The running engine's store, or "mail_not_started".
[[nodiscard]] Result<MailStoreHandle> running_mail_store(MailHostState& host);
// The running engine's user id, or none.
[[nodiscard]] std::optional<std::string> mail_host_user(MailHostState& host);

// Puts an engine into the slot and answers the one it replaced (if any).
std::shared_ptr<MailEngine> install_mail_engine(MailHostState& host, std::shared_ptr<MailEngine> engine);
// Empties the slot and answers what it held.
std::shared_ptr<MailEngine> take_mail_engine(MailHostState& host);

}  // namespace tevra
