#include "calendar/outlook_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <variant>

#include "calendar/cal_url.h"
#include "calendar/provider_http.h"
#include "calendar/secrets.h"
#include "net/http/http_client.h"
#include "util/json_read.h"

namespace tevra::calendar {

namespace {

constexpr const char* kPreferUtc = "outlook.timezone=\"UTC\"";
constexpr const char* kPreferDelta = "outlook.timezone=\"UTC\", odata.maxpagesize=250";
constexpr const char* kAllTimeMin = "1970-01-01T00:00:00.000Z";
constexpr const char* kAllTimeMax = "9999-12-31T00:00:00.000Z";
constexpr std::int64_t kFreshWindowTailMs = 2'592'000'000;
// 9999-12-31T23:59:59.999Z: a window text keeps its four-digit year, so the cursor stays readable.
constexpr std::int64_t kLastWindowMs = 253'402'300'799'999;
constexpr const char* kRemovedCheckFields =
    "id,subject,start,end,isAllDay,isCancelled,bodyPreview,location,recurrence,onlineMeeting";

std::optional<std::string> string_member(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The ids of one calendar-list page, in order.
void collect_calendar_ids(const Json& page, std::vector<std::string>& ids) {
  if (!page.is_object()) return;
  auto it = page.find("value");
  if (it == page.end() || !it->is_array()) return;
  for (const Json& item : *it) {
    auto id = string_member(item, "id");
    if (id && not_blank(*id)) ids.push_back(*id);
  }
}

struct DeltaRound {
  std::vector<Json> events;
  std::vector<std::string> removed;
  std::string delta_link;
};
struct Gone {};
using RoundOutcome = std::variant<DeltaRound, Gone>;

bool mentions_lost_sync_state(std::string body) {
  std::transform(body.begin(), body.end(), body.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  for (const char* needle : {"syncstatenotfound", "resyncrequired", "syncstateinvalid", "invaliddeltatoken"}) {
    if (body.find(needle) != std::string::npos) return true;
  }
  return false;
}

Result<RoundOutcome> fetch_delta_round(const std::string& graph_base, std::string link, const std::string& token) {
  DeltaRound round;
  for (int pages = 0;; ++pages) {
    if (pages >= kGraphPageCap) return fail("calendar_feed_too_large:microsoft_delta");
    auto answer = TRY(api_get(link, token, "microsoft_events", std::string(kPreferDelta)));
    if (answer.status == 410) return RoundOutcome{Gone{}};
    if (answer.status < 200 || answer.status > 299) {
      if (answer.status == 400 && mentions_lost_sync_state(answer.body)) return RoundOutcome{Gone{}};
      return fail("microsoft_events_failed:" + std::to_string(answer.status));
    }
    auto page = parse_json(answer.body);
    if (!page) return fail("microsoft_events_parse_failed:" + page.error());
    if (page->is_object()) {
      if (auto it = page->find("value"); it != page->end() && it->is_array()) {
        for (Json& item : *it) {
          auto id = string_member(item, "id");
          if (!id || id->empty()) continue;
          auto removed = item.find("@removed");
          if (removed != item.end() && !removed->is_null()) {
            round.removed.push_back(*id);
          } else {
            round.events.push_back(std::move(item));
          }
        }
      }
    }
    if (auto delta = string_member(*page, "@odata.deltaLink"); delta && is_graph_link(graph_base, *delta)) {
      round.delta_link = *delta;
      return RoundOutcome{std::move(round)};
    }
    auto next = string_member(*page, "@odata.nextLink");
    if (!next || !is_graph_link(graph_base, *next)) return fail("microsoft_delta_incomplete");
    link = *next;
  }
}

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
  collect_calendar_ids(list, ids);

  Json out = Json::array();
  for (const std::string& id : ids) {
    std::string key = std::string(account_id) + ":" + id;
    std::string link = endpoints.graph_base + "/me/calendars/" + percent_encode_segment(id) + "/calendarView?" +
                       http::form_encode({{"startDateTime", std::string(time_min)},
                                          {"endDateTime", std::string(time_max)},
                                          {"$top", "250"}});
    for (int pages = 0;; ++pages) {
      // Paging stays on the Graph host and is bounded.
      if (pages >= kGraphPageCap) return fail("calendar_feed_too_large:microsoft_events");
      auto page = TRY(api_get_json(link, token, "microsoft_events", std::string(kPreferUtc)));
      if (page.is_object()) {
        if (auto it = page.find("value"); it != page.end() && it->is_array()) {
          for (Json& e : *it) out.push_back(tag_event_calendar(std::move(e), key));
        }
      }
      auto next = string_member(page, "@odata.nextLink");
      if (!next) break;
      // Never followed off the Graph host, and never cut short silently either.
      if (!is_graph_link(endpoints.graph_base, *next)) return fail("microsoft_events_next_link_off_host");
      link = *next;
    }
  }
  return out;
}

std::string window_text(std::int64_t ms) {
  std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - secs * 1000);
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60,
                     millis);
}

namespace {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Milliseconds of an RFC 3339 date-time; years up to 9999 (nanosecond counts stop at 2262).
std::optional<std::int64_t> rfc3339_ms(std::string_view t) {
  auto num = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > kDays[*mo - 1] || (*mo == 2 && *d == 29 && !leap)) return std::nullopt;
  if (*h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t pos = 19;
  int millis = 0;
  if (pos < t.size() && t[pos] == '.') {
    std::size_t digits = 0;
    ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      if (digits < 3) millis = millis * 10 + (t[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 3; ++i) millis *= 10;
  }
  std::int64_t offset_min = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_min = (*oh * 60 + *om) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  std::int64_t secs = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
                      *h * 3600 + *mi * 60 + *s - offset_min * 60;
  return secs * 1000 + millis;
}

}  // namespace

Result<std::int64_t> parse_window_bound(std::string_view text) {
  auto ms = rfc3339_ms(text);
  if (!ms) return fail("microsoft_bad_window");
  return *ms;
}

std::optional<CursorMap> read_cursor(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  for (const char* k : {"v", "calendars"}) {
    if (!o.contains(k) || has_duplicate_key(o, k)) return std::nullopt;
  }
  auto v = read_unsigned_byte(o["v"]);
  if (!v || *v != 1 || !o["calendars"].is_object()) return std::nullopt;
  std::map<std::string, CursorEntry> entries;  // a repeated calendar key keeps its last entry
  for (auto it = o["calendars"].begin(); it != o["calendars"].end(); ++it) {
    const Json& e = it.value();
    if (!e.is_object()) return std::nullopt;
    CursorEntry entry;
    for (auto [k, out] : {std::pair{"token", &entry.token}, std::pair{"timeMin", &entry.time_min},
                          std::pair{"timeMax", &entry.time_max}}) {
      if (!e.contains(k) || has_duplicate_key(e, k) || !e[k].is_string()) return std::nullopt;
      *out = e[k].get<std::string>();
    }
    if (entry.token.empty() || !rfc3339_ms(entry.time_min) || !rfc3339_ms(entry.time_max)) {
      return std::nullopt;
    }
    entries[it.key()] = std::move(entry);
  }
  return CursorMap(entries.begin(), entries.end());
}

std::string write_cursor(const CursorMap& calendars) {
  std::map<std::string, const CursorEntry*> sorted;
  for (const auto& [k, e] : calendars) sorted[k] = &e;
  Json map = Json::object();
  for (const auto& [k, e] : sorted) {
    Json j = Json::object();
    j["token"] = e->token;
    j["timeMin"] = e->time_min;
    j["timeMax"] = e->time_max;
    map[k] = std::move(j);
  }
  Json out = Json::object();
  out["v"] = 1;
  out["calendars"] = std::move(map);
  return json_text(out);
}

Result<Json> outlook_changes_sync(AppState& state, const CalendarEndpoints& endpoints, std::string_view account_id,
                                  std::string_view time_min, std::string_view time_max,
                                  const std::optional<std::string>& cursor) {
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
    collect_calendar_ids(page, ids);
    if (ids.size() > kMaxOutlookCalendars) return fail("microsoft_calendars_too_many");
    auto next = string_member(page, "@odata.nextLink");
    if (!next || !is_graph_link(base, *next)) break;
    link = *next;
  }

  std::map<std::string, CursorEntry> previous;
  if (cursor) {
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
    if (prev != previous.end() && is_graph_link(base, prev->second.token)) {
      auto outcome = TRY(fetch_delta_round(base, prev->second.token, token));
      if (auto* round = std::get_if<DeltaRound>(&outcome)) {
        std::int64_t pmin = *rfc3339_ms(prev->second.time_min);
        std::int64_t pmax = *rfc3339_ms(prev->second.time_max);
        if (pmin <= min_ms && pmax >= max_ms) {
          covered = true;
          entry = {round->delta_link, prev->second.time_min, prev->second.time_max};
        }
        incremental = std::move(*round);
      }
    }
    DeltaRound result;
    if (covered) {
      result = std::move(*incremental);
    } else {
      std::string start = window_text(min_ms);
      std::string end = window_text(std::min(max_ms + kFreshWindowTailMs, kLastWindowMs));
      std::string fresh_link = base + "/me/calendars/" + percent_encode_segment(id) + "/calendarView/delta?" +
                               http::form_encode({{"startDateTime", start}, {"endDateTime", end}});
      if (auto check = parse_url(fresh_link); !check) return fail("microsoft_delta_url:" + check.error());
      auto outcome = TRY(fetch_delta_round(base, fresh_link, token));
      auto* fresh = std::get_if<DeltaRound>(&outcome);
      if (fresh == nullptr) return fail("microsoft_delta_gone");
      scopes.push_back(scope(key, start, end));
      if (incremental) {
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

  for (const auto& [key, entry] : previous) {
    if (!seen.count(key)) scopes.push_back(scope(key, kAllTimeMin, kAllTimeMax));
  }

  Json out = Json::object();
  out["events"] = std::move(events);
  out["removed"] = std::move(removed);
  out["scopes"] = std::move(scopes);
  out["cursor"] = next_map.empty() ? Json(nullptr) : Json(write_cursor(CursorMap(next_map.begin(), next_map.end())));
  return out;
}

}  // namespace tevra::calendar
