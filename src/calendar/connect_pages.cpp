/*
 * Turns parsed Microsoft Graph and Google answers into an AccountIdentity or a calendar array,
 * without any I/O. Each reader checks the JSON shape first, then takes its text members through
 * opt_text, and puts its own provider prefix before the error that comes back. The calendar
 * readers build the given email into each calendar id, so a different spelling of the address
 * yields different ids.
 */
#include "calendar/connect_pages.h"

#include <array>
#include <optional>

#include "calendar/provider_http.h"
#include "util/json_read.h"

namespace tevra::calendar {

namespace {

// An optional text member of a provider record: null counts as absent; another type or a
// repeated key makes the record undecodable.
Result<std::optional<std::string>> opt_text(const Json& o, const char* key) {
  // Tested before the lookup, because find would settle on one of the repeated values without a
  // sign. Callers run require_object first, so `o` is an object here.
  if (has_duplicate_key(o, key)) return fail(std::string("duplicate field `") + key + "`");
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Status require_object(const Json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct"));
  return {};
}

Json calendar_info(std::string id, std::string name, std::string color) {
  Json j = Json::object();
  j["id"] = std::move(id);
  j["name"] = std::move(name);
  j["color"] = std::move(color);
  return j;
}

// Reads one list item; errors become "<prefix>_parse_failed:…".
struct Item {
  std::optional<std::string> id, name, color;
};

// The key names vary by provider, while `id` is shared. An absent or null member stays an empty
// optional for the caller to fill in, but one of the wrong type fails the item, and with it the
// whole list.
Result<Item> read_item(const Json& v, const char* name_key, const char* color_key) {
  TRY(require_object(v));
  Item item;
  item.id = TRY(opt_text(v, "id"));
  item.name = TRY(opt_text(v, name_key));
  item.color = TRY(opt_text(v, color_key));
  return item;
}

}  // namespace

Result<AccountIdentity> read_outlook_me(const Json& me) {
  // The lambda gives TRY a scope to return from, so each failure inside it gets the prefix at one
  // place below.
  auto me_fields = [&]() -> Result<std::array<std::optional<std::string>, 3>> {
    TRY(require_object(me));
    // One field at a time: leaving a braced list half built would leak the fields already read.
    auto display = TRY(opt_text(me, "displayName"));
    auto mail = TRY(opt_text(me, "mail"));
    auto upn = TRY(opt_text(me, "userPrincipalName"));
    return std::array{std::move(display), std::move(mail), std::move(upn)};
  }();
  if (!me_fields) return fail("microsoft_me_parse_failed:" + me_fields.error());
  auto& [display, mail, upn] = *me_fields;
  std::string email;
  // A null, absent or blank `mail` falls through to userPrincipalName; only when that is absent or
  // null too does the account count as having no email.
  if (mail && not_blank(*mail)) {
    email = *mail;
  } else if (upn) {
    email = *upn;
  } else {
    return fail("microsoft_me_missing_email");
  }
  // Must be settled before the return below, which moves `email` away.
  std::string display_name = display && not_blank(*display) ? *display : email;
  return AccountIdentity{std::move(email), std::move(display_name)};
}

Result<Json> read_outlook_calendars(const Json& list, const std::string& email) {
  // The order matters: `list` is const, so list["value"] may be evaluated only after contains has
  // shown that the key exists.
  if (!list.is_object() || !list.contains("value") || has_duplicate_key(list, "value") || !list["value"].is_array()) {
    return fail(std::string("microsoft_calendars_parse_failed:") +
                (list.is_object() ? "missing field `value`" : invalid_type(list, "struct")));
  }
  Json calendars = Json::array();
  std::size_t n = 0;
  for (const Json& v : list["value"]) {
    // Counted before the skip below, so fallback names follow the position in the answer: if the
    // first item has no id and the second no name, the second becomes "Outlook Calendar 2".
    ++n;
    auto item = read_item(v, "name", "hexColor");
    if (!item) return fail("microsoft_calendars_parse_failed:" + item.error());
    if (!item->id) continue;
    std::string color = "#3a3a3a";
    // The blank test also guards front(), which needs a non-empty text. "1a2b3c" becomes
    // "#1a2b3c", while "#1a2b3c" is kept as it is.
    if (item->color && not_blank(*item->color)) {
      color = item->color->front() == '#' ? *item->color : "#" + *item->color;
    }
    calendars.push_back(calendar_info("outlook:" + email + ":" + *item->id,
                                      item->name ? *item->name : "Outlook Calendar " + std::to_string(n), color));
  }
  return calendars;
}

Result<AccountIdentity> read_google_userinfo(const Json& info) {
  auto fields = [&]() -> Result<std::array<std::optional<std::string>, 2>> {
    TRY(require_object(info));
    auto email = TRY(opt_text(info, "email"));
    auto name = TRY(opt_text(info, "name"));
    return std::array{std::move(email), std::move(name)};
  }();
  if (!fields) return fail("google_userinfo_parse_failed:" + fields.error());
  auto& [email_field, name] = *fields;
  // There is no second member to fall back on here, so a blank address is an error just like an
  // absent one.
  if (!email_field || !not_blank(*email_field)) return fail("google_userinfo_missing_email");
  std::string email = *email_field;
  std::string display_name = name && not_blank(*name) ? *name : email;
  return AccountIdentity{std::move(email), std::move(display_name)};
}

Result<Json> read_google_calendars(const Json& list, const std::string& email) {
  if (!list.is_object() || has_duplicate_key(list, "items")) {
    return fail("google_calendars_parse_failed:" +
                (list.is_object() ? std::string("duplicate field `items`") : invalid_type(list, "struct")));
  }
  Json calendars = Json::array();
  // An absent or null `items` gives an empty array, whereas the Outlook reader refuses a list
  // without `value`.
  if (auto it = list.find("items"); it != list.end() && !it->is_null()) {
    if (!it->is_array()) return fail("google_calendars_parse_failed:" + invalid_type(*it, "a sequence"));
    std::size_t n = 0;
    for (const Json& v : *it) {
      ++n;
      auto item = read_item(v, "summary", "backgroundColor");
      if (!item) return fail("google_calendars_parse_failed:" + item.error());
      if (!item->id) continue;
      // The colour is passed on as received, with no "#" added; only a blank or absent one gets
      // the default.
      calendars.push_back(calendar_info("google:" + email + ":" + *item->id,
                                        item->name ? *item->name : "Google Calendar " + std::to_string(n),
                                        item->color && not_blank(*item->color) ? *item->color : "#3a3a3a"));
    }
  }
  return calendars;
}

}  // namespace tevra::calendar
