/*
 * Reads Outlook events from Graph, either as a plain view of a window or as changes since a
 * cursor. Both ways refresh the token once, list the calendars and then page through each one, and
 * an error in one calendar fails the whole call. The change feed first tries the link stored for a
 * calendar and starts a fresh round when that link is lost or its window is too small. The new
 * cursor is built only after every calendar has succeeded, so a caller that gets an error can
 * repeat the call with its old one.
 */
#include "calendar/outlook_sync.h"

#include <algorithm>
#include <map>
#include <variant>

#include "calendar/cal_url.h"
#include "calendar/outlook_pages.h"
#include "calendar/provider_http.h"
#include "calendar/secrets.h"
#include "net/http/http_client.h"
#include "util/json_read.h"

namespace tevra::calendar {

namespace {

constexpr const char* kPreferUtc = "outlook.timezone=\"UTC\"";
// The delta request asks for its page size in this header, whereas the plain view uses "$top".
constexpr const char* kPreferDelta = "outlook.timezone=\"UTC\", odata.maxpagesize=250";
constexpr const char* kAllTimeMin = "1970-01-01T00:00:00.000Z";
constexpr const char* kAllTimeMax = "9999-12-31T00:00:00.000Z";
// 30 days in milliseconds, added to the end of a fresh window.
constexpr std::int64_t kFreshWindowTailMs = 2'592'000'000;
// 9999-12-31T23:59:59.999Z: a window text keeps its four-digit year, so the cursor stays readable.
constexpr std::int64_t kLastWindowMs = 253'402'300'799'999;
constexpr const char* kRemovedCheckFields =
    "id,subject,start,end,isAllDay,isCancelled,bodyPreview,location,recurrence,onlineMeeting";

// The pages of one finished round put together; the delta link is where the next round starts.
struct DeltaRound {
  std::vector<Json> events;
  std::vector<std::string> removed;
  std::string delta_link;
};
// The service no longer knows the state behind a link. This is an outcome and not an error, so the
// caller can start again.
struct Gone {};
using RoundOutcome = std::variant<DeltaRound, Gone>;

// Follows next links until a page brings a delta link. Events gathered before a failure are
// dropped, because without a delta link there is no point from which to continue.
Result<RoundOutcome> fetch_delta_round(const std::string& graph_base, std::string link, const std::string& token) {
  DeltaRound round;
  for (int pages = 0;; ++pages) {
    if (pages >= kGraphPageCap) return fail("calendar_feed_too_large:microsoft_delta");
    auto answer = TRY(api_get(link, token, "microsoft_events", std::string(kPreferDelta)));
    // Status 410 means a lost state by itself; status 400 does so only when the body names one of
    // the known codes.
    if (answer.status == 410) return RoundOutcome{Gone{}};
    if (answer.status < 200 || answer.status > 299) {
      if (answer.status == 400 && mentions_lost_sync_state(answer.body)) return RoundOutcome{Gone{}};
      return fail("microsoft_events_failed:" + std::to_string(answer.status));
    }
    auto page = TRY(read_delta_page(answer.body));
    for (auto& e : page.events) round.events.push_back(std::move(e));
    for (auto& r : page.removed) round.removed.push_back(std::move(r));
    // A usable delta link ends the round even if the page also has a next link. One outside the
    // Graph base is passed over, and the round then needs a next link to go on.
    if (page.delta_link && is_graph_link(graph_base, *page.delta_link)) {
      round.delta_link = std::move(*page.delta_link);
      return RoundOutcome{std::move(round)};
    }
    auto& next = page.next_link;
    if (!next || !is_graph_link(graph_base, *next)) return fail("microsoft_delta_incomplete");
    link = *next;
  }
}

// Names a calendar and a window: one that was just read from the start, or the widest one for a
// calendar that is gone from the list.
Json scope(const std::string& key, const std::string& min, const std::string& max) {
  Json j = Json::object();
  j["calendarId"] = key;
  j["timeMin"] = min;
  j["timeMax"] = max;
  return j;
}

}  // namespace

Result<Json> outlook_events_sync(AppState& state, const CalendarEndpoints& endpoints, std::string_view account_id,
                                 std::string_view time_min, std::string_view time_max) {
  std::string token = TRY(refresh_calendar_tokens("microsoft", account_id, state, endpoints));
  auto list = TRY(api_get_json(endpoints.graph_base + "/me/calendars?$select=id,name", token, "microsoft_calendars"));
  std::vector<std::string> ids;
  TRY(collect_calendar_ids(list, ids));

  Json out = Json::array();
  for (const std::string& id : ids) {
    // The same key tags the events, names the scopes and indexes the cursor, so its form must stay
    // equal in both sync functions.
    std::string key = std::string(account_id) + ":" + id;
    std::string link = endpoints.graph_base + "/me/calendars/" + percent_encode_segment(id) + "/calendarView?" +
                       http::form_encode({{"startDateTime", std::string(time_min)},
                                          {"endDateTime", std::string(time_max)},
                                          {"$top", "250"}});
    for (int pages = 0;; ++pages) {
      // Paging stays on the Graph host and is bounded.
      if (pages >= kGraphPageCap) return fail("calendar_feed_too_large:microsoft_events");
      auto answer = TRY(api_get_json(link, token, "microsoft_events", std::string(kPreferUtc)));
      auto page = TRY(read_view_page(std::move(answer)));
      for (Json& e : page.events) out.push_back(tag_event_calendar(std::move(e), key));
      auto& next = page.next_link;
      if (!next) break;
      // Never followed off the Graph host, and never cut short silently either.
      if (!is_graph_link(endpoints.graph_base, *next)) return fail("microsoft_events_next_link_off_host");
      link = *next;
    }
  }
  return out;
}

Result<Json> outlook_changes_sync(AppState& state, const CalendarEndpoints& endpoints, std::string_view account_id,
                                  std::string_view time_min, std::string_view time_max,
                                  const std::optional<std::string>& cursor) {
  // Input is checked before the token refresh, so a bad account, window or cursor size costs no
  // request.
  if (account_id.size() < 8 || account_id.size() > 512 || account_id.substr(0, 8) != "outlook:") {
    return fail("microsoft_bad_account");
  }
  std::int64_t min_ms = TRY(parse_window_bound(time_min));
  std::int64_t max_ms = TRY(parse_window_bound(time_max));
  if (min_ms >= max_ms) return fail("microsoft_bad_window");
  if (cursor && cursor->size() > kMaxCursorBytes) return fail("microsoft_bad_cursor");

  std::string token = TRY(refresh_calendar_tokens("microsoft", account_id, state, endpoints));
  const std::string& base = endpoints.graph_base;

  std::vector<std::string> ids;
  std::string link = base + "/me/calendars?$select=id";
  for (int pages = 0;; ++pages) {
    if (pages >= kGraphPageCap) return fail("microsoft_calendars_too_many");
    auto page = TRY(api_get_json(link, token, "microsoft_calendars"));
    TRY(collect_calendar_ids(page, ids));
    // Tested after each page, so the list stops growing at most one page past the limit.
    if (ids.size() > kMaxOutlookCalendars) return fail("microsoft_calendars_too_many");
    auto next = TRY(next_link_of(page, "microsoft_calendars"));
    if (!next) break;
    // The list must be whole: every calendar it leaves out would read as one the account no
    // longer has, and lose its events.
    if (!is_graph_link(base, *next)) return fail("microsoft_calendars_next_link_off_host");
    link = *next;
  }

  std::map<std::string, CursorEntry> previous;
  if (cursor) {
    // An unreadable cursor counts as none: every calendar is read afresh, and calendars that have
    // vanished since get no scope.
    if (auto read = read_cursor(*cursor)) previous.insert(read->begin(), read->end());
  }

  Json events = Json::array();
  Json removed = Json::array();
  Json scopes = Json::array();
  std::map<std::string, CursorEntry> next_map;
  std::map<std::string, bool> seen;

  for (const std::string& id : ids) {
    std::string key = std::string(account_id) + ":" + id;
    seen[key] = true;
    std::optional<DeltaRound> incremental;
    CursorEntry entry;
    bool covered = false;
    auto prev = previous.find(key);
    // The stored token is a full link that came back with the cursor. It is requested with the
    // bearer token only if it lies under the Graph base; otherwise the calendar gets a fresh
    // round.
    if (prev != previous.end() && is_graph_link(base, prev->second.token)) {
      auto outcome = TRY(fetch_delta_round(base, prev->second.token, token));
      // On Gone, `incremental` stays empty and the fresh round below takes over.
      if (auto* round = std::get_if<DeltaRound>(&outcome)) {
        // read_cursor kept only entries whose bounds read.
        std::int64_t pmin = *parse_window_bound(prev->second.time_min);
        std::int64_t pmax = *parse_window_bound(prev->second.time_max);
        // The stored window must contain the requested one. January to March covers a request for
        // February but not one that runs into April. A covered entry keeps its old bounds, because
        // the delta link still belongs to them.
        if (pmin <= min_ms && pmax >= max_ms) {
          covered = true;
          entry = {round->delta_link, prev->second.time_min, prev->second.time_max};
        }
        // Must follow the copy of the delta link above, since the round is moved from here.
        incremental = std::move(*round);
      }
    }
    DeltaRound result;
    if (covered) {
      result = std::move(*incremental);
    } else {
      std::string start = window_text(min_ms);
      // The extra 30 days keep later requests covered while their end moves forward: a request up
      // to 2024-01-31 is read up to 2024-03-01.
      std::string end = window_text(std::min(max_ms + kFreshWindowTailMs, kLastWindowMs));
      std::string fresh_link = base + "/me/calendars/" + percent_encode_segment(id) + "/calendarView/delta?" +
                               http::form_encode({{"startDateTime", start}, {"endDateTime", end}});
      if (auto check = parse_url(fresh_link); !check) return fail("microsoft_delta_url:" + check.error());
      auto outcome = TRY(fetch_delta_round(base, fresh_link, token));
      auto* fresh = std::get_if<DeltaRound>(&outcome);
      // A fresh link has no older state to fall back on, so Gone is final here and is not tried
      // again.
      if (fresh == nullptr) return fail("microsoft_delta_gone");
      scopes.push_back(scope(key, start, end));
      if (incremental) {
        // Older changes come first and the fresh events follow, so an event found in both appears
        // last in its fresh state. Only the fresh delta link is kept, as it belongs to the new
        // window.
        result = std::move(*incremental);
        for (auto& e : fresh->events) result.events.push_back(std::move(e));
        for (auto& r : fresh->removed) result.removed.push_back(std::move(r));
        result.delta_link = std::move(fresh->delta_link);
      } else {
        result = std::move(*fresh);
      }
      entry = {result.delta_link, start, end};
    }

    for (auto& e : result.events) events.push_back(tag_event_calendar(std::move(e), key));
    // A removal mark is not taken as proof of deletion, since an event that moved out of the
    // window can carry it too. Each id is fetched: 404 confirms the removal, a 2xx answer returns
    // the event as a change, and another status fails the sync.
    for (const std::string& event_id : result.removed) {
      std::string check = base + "/me/calendars/" + percent_encode_segment(id) + "/events/" +
                          percent_encode_segment(event_id) + "?$select=" + kRemovedCheckFields;
      auto answer = TRY(api_get(check, token, "microsoft_event", std::string(kPreferUtc)));
      if (answer.status == 404) {
        Json r = Json::object();
        r["calendarId"] = key;
        r["id"] = event_id;
        removed.push_back(std::move(r));
      } else if (answer.status >= 200 && answer.status <= 299) {
        auto still = parse_json(answer.body);
        if (!still) return fail("microsoft_event_parse_failed:" + still.error());
        events.push_back(tag_event_calendar(std::move(*still), key));
      } else {
        return fail("microsoft_event_failed:" + std::to_string(answer.status));
      }
    }
    next_map[key] = std::move(entry);
  }

  // A calendar that is no longer listed gets a scope over all time. It is not in next_map either,
  // so the new cursor drops it and the next call does not report it again.
  for (const auto& [key, entry] : previous) {
    if (!seen.count(key)) scopes.push_back(scope(key, kAllTimeMin, kAllTimeMax));
  }

  Json out = Json::object();
  out["events"] = std::move(events);
  out["removed"] = std::move(removed);
  out["scopes"] = std::move(scopes);
  // Without calendars the cursor is null, not a text with an empty map.
  out["cursor"] = next_map.empty() ? Json(nullptr) : Json(write_cursor(CursorMap(next_map.begin(), next_map.end())));
  return out;
}

}  // namespace tevra::calendar
