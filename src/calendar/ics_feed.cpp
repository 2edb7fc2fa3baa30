/*
 * Saves, fetches and deletes subscribed feeds, with the keychain as the only store used here.
 * Saving returns the id that fetching and deleting need to find the entry again.
 */
#include "calendar/ics_feed.h"

#include "calendar/cal_http.h"
#include "calendar/ics_check.h"
#include "calendar/secrets.h"
#include "mail/auth/keychain.h"
#include "shared/app_state.h"

namespace tevra::calendar {

namespace {
// The owner is part of the entry name, so an id saved under one owner does not lead to that entry
// under another.
std::string feed_entry(AppState& state, std::string_view feed_id) {
  return calendar_entry_name("ics", calendar_owner_id(state), feed_id);
}
}  // namespace

Result<std::string> ics_save_feed(AppState& state, std::string_view url) {
  CalUrl u = TRY(normalize_calendar_url(url));
  // Derived from the normalized address, so saving the same feed again gives the same id and
  // writes to the same entry.
  std::string id = short_digest(u.text);
  auto written = write_keychain_secret(state.config.keychain_service, feed_entry(state, id), write_ics_feed_secret(u.text));
  if (!written) return fail("ics_feed_save_failed:" + written.error());
  return id;
}

Result<std::string> ics_fetch(AppState& state, std::string_view feed_id) {
  auto secret = read_keychain_secret_or_none(state.config.keychain_service, feed_entry(state, feed_id));
  std::optional<std::string> stored;
  // A failed keychain read, an absent entry and a secret that does not decode all leave `stored`
  // empty and end in the same error.
  if (secret && secret->has_value()) stored = read_ics_feed_secret(**secret);
  if (!stored) return fail("ics_feed_missing:reconnect_feed");
  CalUrl u = TRY(normalize_calendar_url(*stored));
  CalendarHttpClient client = TRY(build_calendar_http_client());
  CaldavRequest req;
  req.method = "GET";
  req.url = std::move(u);
  auto r = TRY(caldav_request(client, req));
  if (r.status < 200 || r.status > 299) return fail("ics_fetch_failed:" + std::to_string(r.status));
  // An empty answer, an error page or a cut calendar would read as a feed without events.
  if (auto whole = check_ics_feed(r.body); !whole) return fail("ics_fetch_failed:" + whole.error());
  // The move is spelled out because a member of a local is not moved implicitly on return.
  return std::move(r.body);
}

Status ics_delete_feed(AppState& state, std::string_view feed_id) {
  auto deleted = delete_keychain_secret(state.config.keychain_service, feed_entry(state, feed_id));
  if (!deleted) return fail("ics_feed_delete_failed:" + deleted.error());
  return {};
}

}  // namespace tevra::calendar
