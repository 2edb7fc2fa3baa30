/*
 * Gives the page get, set and remove on the key-value store held in the application state, each
 * addressed by a namespace and a key.
 */
#include "commands/notes.h"
#include "notes/local_store.h"
#include "shared/app_state.h"

namespace tevra::commands {

boost::asio::awaitable<Result<Json>> local_store_get(ipc::Invocation inv) {
  auto state = CO_TRY(inv.state<AppState>("state"));
  auto ns = CO_TRY(inv.text("namespace"));
  auto key = CO_TRY(inv.text("key"));
  // The tevra:: prefix names the store's function rather than this command of the same name.
  co_return CO_TRY(tevra::local_store_get(*state->kv_store, ns, key));
}

boost::asio::awaitable<Result<Json>> local_store_set(ipc::Invocation inv) {
  auto state = CO_TRY(inv.state<AppState>("state"));
  auto ns = CO_TRY(inv.text("namespace"));
  auto key = CO_TRY(inv.text("key"));
  // Taken as raw JSON with no check of its type here, unlike the namespace and key, which must be
  // text.
  auto value = CO_TRY(inv.any("value"));
  CO_TRY(tevra::local_store_set(*state->kv_store, ns, key, value));
  co_return Json(nullptr);
}

boost::asio::awaitable<Result<Json>> local_store_remove(ipc::Invocation inv) {
  auto state = CO_TRY(inv.state<AppState>("state"));
  auto ns = CO_TRY(inv.text("namespace"));
  auto key = CO_TRY(inv.text("key"));
  CO_TRY(tevra::local_store_remove(*state->kv_store, ns, key));
  co_return Json(nullptr);
}

}  // namespace tevra::commands
