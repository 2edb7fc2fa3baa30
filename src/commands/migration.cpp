/*
 * Imports a legacy payload into the key-value store; a payload that read_legacy_payload refuses
 * ends the command before import_legacy runs.
 */
#include "commands/notes.h"
#include "notes/legacy_import.h"
#include "notes/legacy_payload.h"
#include "shared/app_state.h"

namespace tevra::commands {

boost::asio::awaitable<Result<Json>> migration_import_legacy(ipc::Invocation inv) {
  auto state = CO_TRY(inv.state<AppState>("state"));
  auto payload = CO_TRY(inv.record<LegacyPayload>("payload", read_legacy_payload));
  co_return CO_TRY(import_legacy(*state->kv_store, payload));
}

}  // namespace tevra::commands
