/*
 * Turns Graph answers into ids, events, removed ids and paging links. The shape of a page is
 * checked strictly, since value_array and link_member report a reason that the public readers wrap
 * with the prefix of their stage. Single items are treated more leniently: a calendar or change
 * without a usable id is skipped, and a calendar-view page keeps its events unchecked. Whether a
 * missing link is acceptable is left to the caller.
 */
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

namespace {

// The page's "value" array; the reader's words for why there is none.
template <class J>
Result<J*> value_array(J& page) {
  // The returned pointer leads into `page`, so the page must outlive it. With a non-const page the
  // readers move the items out through it.
  if (!page.is_object()) return fail(invalid_type(page, "struct"));
  if (has_duplicate_key(page, "value")) return fail("duplicate field `value`");
  auto it = page.find("value");
  if (it == page.end()) return fail("missing field `value`");
  if (!it->is_array()) return fail(invalid_type(*it, "a sequence"));
  return &*it;
}

// A link member: absent or null is none, a text is the link, anything else is a broken page.
Result<std::optional<std::string>> link_member(const Json& page, const char* key) {
  if (!page.is_object()) return std::optional<std::string>{};
  auto it = page.find(key);
  if (it == page.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

std::string parse_failed(std::string_view prefix, const std::string& why) {
  return std::string(prefix) + "_parse_failed:" + why;
}

}  // namespace

Status collect_calendar_ids(const Json& page, std::vector<std::string>& ids) {
  // The shape is checked before anything is appended, so a failed page leaves `ids` as it was.
  // Repeated ids are kept.
  auto value = value_array(page);
  if (!value) return fail(parse_failed("microsoft_calendars", value.error()));
  for (const Json& item : **value) {
    auto id = string_member(item, "id");
    if (id && not_blank(*id)) ids.push_back(*id);
  }
  return {};
}

Result<std::optional<std::string>> next_link_of(const Json& page, std::string_view prefix) {
  auto link = link_member(page, "@odata.nextLink");
  if (!link) return fail(parse_failed(prefix, link.error()));
  return std::move(*link);
}

Result<ViewPage> read_view_page(Json page) {
  ViewPage out;
  auto value = value_array(page);
  if (!value) return fail(parse_failed("microsoft_events", value.error()));
  // Moving the items out leaves the page object and its link members in place, so the link can
  // still be read afterwards.
  for (Json& e : **value) out.events.push_back(std::move(e));
  out.next_link = TRY(next_link_of(page, "microsoft_events"));
  return out;
}

Result<DeltaPage> read_delta_page(std::string_view body) {
  auto page = parse_json(body);
  if (!page) return fail(parse_failed("microsoft_events", page.error()));
  auto value = value_array(*page);
  if (!value) return fail(parse_failed("microsoft_events", value.error()));
  DeltaPage out;
  for (Json& item : **value) {
    auto id = string_member(item, "id");
    // string_member also gives none for an item that is not an object, so the find below runs on
    // objects only.
    if (!id || id->empty()) continue;
    auto removed = item.find("@removed");
    // A null "@removed" counts as absent; a value of another kind marks a removal, and only the id
    // is kept.
    if (removed != item.end() && !removed->is_null()) {
      out.removed.push_back(*id);
    } else {
      out.events.push_back(std::move(item));
    }
  }
  auto delta = link_member(*page, "@odata.deltaLink");
  if (!delta) return fail(parse_failed("microsoft_events", delta.error()));
  out.delta_link = std::move(*delta);
  out.next_link = TRY(next_link_of(*page, "microsoft_events"));
  return out;
}

// Searches the raw text instead of parsing it, so the code is found at whatever depth it stands.
// The copy is lowered for ASCII letters only, and the needles must therefore be lower case:
// "SyncStateNotFound" matches the first one.
bool mentions_lost_sync_state(std::string body) {
  std::transform(body.begin(), body.end(), body.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  for (const char* needle : {"syncstatenotfound", "resyncrequired", "syncstateinvalid", "invaliddeltatoken"}) {
    if (body.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tevra::calendar
