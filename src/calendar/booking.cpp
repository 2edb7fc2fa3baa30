/*
 * Sends the Google tokens of one account to the cloud backend in a single POST. The session is
 * read first, then the tokens are refreshed, and only then is the stored entry loaded, so the
 * expiry and refresh token are read after the refresh. Each failing step returns its own error
 * text, and nothing is retried here.
 */
#include "calendar/booking.h"

#include "calendar/cal_url.h"
#include "calendar/secrets.h"
#include "net/http/http_client.h"
#include "shared/app_state.h"
#include "util/json.h"

namespace tevra::calendar {

Status publish_booking_token(AppState& state, const CalendarEndpoints& endpoints, std::string_view account_id) {
  std::string user_id, cloud_token;
  {
    // The id and token are copied out so that the session lock is not held during the request.
    auto lock = state.session.lock();
    if (!lock || !(**lock)) return fail("sign_in_required");
    user_id = (**lock)->user.id;
    cloud_token = (**lock)->access_token;
  }
  std::string access = TRY(refresh_calendar_tokens("google", account_id, state, endpoints));
  auto entry = load_calendar_tokens(state.config.keychain_service, "google", user_id, account_id);
  if (!entry) return fail("google_calendar_not_connected");
  if (!entry->refresh_token || entry->refresh_token->empty()) return fail("google_calendar_needs_reconnect");

  // Alphabetical keys, as the backend expects them.
  Json body = Json::object();
  body["access_token"] = access;
  body["expires_at"] = entry->expires_at ? Json(*entry->expires_at) : Json(nullptr);
  body["provider"] = "google_calendar";
  body["refresh_token"] = *entry->refresh_token;

  // Trailing slashes are dropped so that the joined URL has just one before "functions".
  std::string base = state.config.cloud_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/functions/v1/manage-integration";
  auto parsed = parse_url(url);
  if (!parsed) return fail("integration_supabase_url_invalid:" + parsed.error());
  // The request carries the user's cloud session and calendar tokens: never in the clear.
  if (parsed->scheme != "https") return fail("integration_supabase_url_invalid:https_required");

  http::Request req;
  req.method = "POST";
  req.url = parsed->text;
  req.bearer_token = cloud_token;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json_text(body);
  req.connect_timeout = std::chrono::milliseconds(10'000);
  req.total_timeout = std::chrono::milliseconds(60'000);
  auto resp = http::send(req);
  // The body holds both calendar tokens, so it is overwritten as soon as the send returns, ahead
  // of the error returns below.
  std::fill(req.body->begin(), req.body->end(), '\0');
  if (!resp) return fail("integration_supabase_request_failed:" + resp.error());
  if (resp->status < 200 || resp->status > 299) return fail("integration_supabase_upsert_failed:" + resp->body);
  return {};
}

}  // namespace tevra::calendar
