#include "calendar/outlook_pages.h"

#include <algorithm>

#include "calendar/provider_http.h"
#include "util/json_read.h"

namespace tevra::calendar {

std::optional<std::string> string_member(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void collect_calendar_ids(const Json& page, std::vector<std::string>& ids) {
  if (!page.is_object()) return;
  auto it = page.find("value");
  if (it == page.end() || !it->is_array()) return;
  for (const Json& item : *it) {
    auto id = string_member(item, "id");
    if (id && not_blank(*id)) ids.push_back(*id);
  }
}

ViewPage read_view_page(Json page) {
  ViewPage out;
  if (page.is_object()) {
    if (auto it = page.find("value"); it != page.end() && it->is_array()) {
      for (Json& e : *it) out.events.push_back(std::move(e));
    }
  }
  out.next_link = string_member(page, "@odata.nextLink");
  return out;
}

Result<DeltaPage> read_delta_page(std::string_view body) {
  auto page = parse_json(body);
  if (!page) return fail("microsoft_events_parse_failed:" + page.error());
  DeltaPage out;
  if (page->is_object()) {
    if (auto it = page->find("value"); it != page->end() && it->is_array()) {
      for (Json& item : *it) {
        auto id = string_member(item, "id");
        if (!id || id->empty()) continue;
        auto removed = item.find("@removed");
        if (removed != item.end() && !removed->is_null()) {
          out.removed.push_back(*id);
        } else {
          out.events.push_back(std::move(item));
        }
      }
    }
  }
  out.delta_link = string_member(*page, "@odata.deltaLink");
  out.next_link = string_member(*page, "@odata.nextLink");
  return out;
}

bool mentions_lost_sync_state(std::string body) {
  std::transform(body.begin(), body.end(), body.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  for (const char* needle : {"syncstatenotfound", "resyncrequired", "syncstateinvalid", "invaliddeltatoken"}) {
    if (body.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tevra::calendar
