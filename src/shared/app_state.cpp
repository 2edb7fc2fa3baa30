#include "shared/app_state.h"

namespace tevra {

Result<AuthSession> require_session(AppState& state) {
  auto lock = TRY(state.session.lock());
  if (!lock->has_value()) return fail("Not authenticated");
  return **lock;
}

}  // namespace tevra
