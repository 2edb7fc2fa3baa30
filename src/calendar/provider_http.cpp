/*
 * Sends GET requests with a bearer token and turns failures into prefixed error texts. api_get
 * hands back whatever status arrived, while api_get_json builds on it and accepts only 2xx answers
 * with a JSON body. The small helpers check links, tag events and test for blank text.
 */
#include "calendar/provider_http.h"

#include "net/http/http_client.h"
#include "util/json_read.h"
#include "util/text.h"

namespace tevra::calendar {

Result<ApiAnswer> api_get(std::string_view url, std::string_view token, std::string_view prefix,
                          std::optional<std::string> prefer) {
  http::Request req;
  req.method = "GET";
  req.url = std::string(url);
  req.bearer_token = std::string(token);
  // Ten seconds to connect, one minute for the whole exchange and 32 MiB of body at most.
  req.connect_timeout = std::chrono::milliseconds(10'000);
  req.total_timeout = std::chrono::milliseconds(60'000);
  req.max_response_bytes = 32 * 1024 * 1024;
  if (prefer) req.headers.emplace_back("Prefer", *prefer);
  auto resp = http::send(req);
  if (!resp) return fail(std::string(prefix) + "_request_failed:" + resp.error());
  // An HTTP error status is still a result here, because callers give 404, 410 and 400 meanings of
  // their own.
  return ApiAnswer{resp->status, std::move(resp->body)};
}

Result<Json> api_get_json(std::string_view url, std::string_view token, std::string_view prefix,
                          std::optional<std::string> prefer) {
  auto answer = TRY(api_get(url, token, prefix, std::move(prefer)));
  if (answer.status < 200 || answer.status > 299) return fail(std::string(prefix) + "_failed:" + answer.body);
  auto json = parse_json(answer.body);
  if (!json) return fail(std::string(prefix) + "_parse_failed:" + json.error());
  return std::move(*json);
}

bool is_graph_link(std::string_view graph_base, std::string_view text) {
  // The slash matters: without it, a host name that merely continues the base text would pass. The
  // size test keeps the index in range.
  return text.size() >= graph_base.size() + 1 && text.substr(0, graph_base.size()) == graph_base &&
         text[graph_base.size()] == '/';
}

Json tag_event_calendar(Json event, std::string_view calendar_key) {
  // Replaces a "calendarId" the event already has.
  if (event.is_object()) event["calendarId"] = std::string(calendar_key);
  return event;
}

bool not_blank(std::string_view text) { return !trim_unicode_whitespace(text).empty(); }

}  // namespace tevra::calendar
