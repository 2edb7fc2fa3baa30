/*
 * Finds the event calendars of a CalDAV account, keeps its login in the keychain and fetches
 * events for a time range. Discovery goes from the server URL to the user's principal, on to the
 * calendar home and then to the listing, and lists the server URL itself when no principal turns
 * up. Requests go through caldav_request, and the answers are read by the DAV parsers. Saving,
 * deleting and syncing find the same keychain entry only if their server addresses normalise to
 * the same text and the username is equal. A sync needs a login saved beforehand.
 */
#include "calendar/caldav.h"

#include "calendar/secrets.h"
#include "mail/auth/keychain.h"
#include "shared/app_state.h"
#include "util/text.h"

namespace tevra::calendar {

namespace {

constexpr const char* kAuthFailed = "caldav_auth_failed:check_username_password";
constexpr const char* kOffDomain = "caldav_discovery_off_domain:check_server_url";

// Guards the hrefs a server returns: an absolute one may name another host, and the next request
// to it would carry the login. With server "example.com", "cal.example.com" passes and
// "example.org" fails.
Status require_same_site_url(std::string_view server_host, const CalUrl& url) {
  if (!same_site(server_host, url)) return fail(kOffDomain);
  return {};
}

// The one place that builds the entry name, from the owner, the normalised server URL and the
// username. Changing any ingredient makes logins saved earlier impossible to find.
std::string credential_entry(AppState& state, const CalUrl& server, std::string_view username) {
  return calendar_entry_name("caldav", calendar_owner_id(state), caldav_credential_key(server.text, username));
}

// Sends one PROPFIND with the login attached. Depth "0" asks about the resource itself, "1" also
// about its direct members, which is what a listing needs. HTTP error statuses come back as
// ordinary responses for the caller to judge.
Result<CalendarResponse> propfind(const CalendarHttpClient& client, const CalUrl& url, const CaldavAuth& auth,
                                  const char* depth, std::string body) {
  CaldavRequest req;
  req.method = "PROPFIND";
  req.url = url;
  req.auth = auth;
  req.depth = depth;
  req.body = std::move(body);
  return caldav_request(client, req);
}

}  // namespace

// First question of discovery: which principal resource belongs to the logged-in user.
std::string principal_probe_body() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:current-user-principal/></d:prop></d:propfind>";
}

// Second question, put to the principal: which collection holds the user's calendars.
std::string home_query_body() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><c:calendar-home-set/>"
         "</d:prop></d:propfind>";
}

// Sent with depth "1" to the calendar home. The colour property lives in Apple's namespace, so the
// "a" prefix must be bound to the constant.
std::string calendar_listing_body() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:a=\"" +
         std::string(kAppleIcalNs) +
         "\">\n"
         "  <d:prop>\n"
         "    <d:resourcetype/>\n"
         "    <d:displayname/>\n"
         "    <c:supported-calendar-component-set/>\n"
         "    <a:calendar-color/>\n"
         "  </d:prop>\n"
         "</d:propfind>";
}

// Both values go into the XML attributes unescaped, so they have to be in the form
// format_caldav_time returns, which holds only digits, 'T' and 'Z'. The time range sits inside the
// VEVENT filter, so it selects events and not other component types.
std::string calendar_query_body(std::string_view start, std::string_view end) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">\n"
         "  <d:prop><d:getetag/><c:calendar-data/></d:prop>\n"
         "  <c:filter>\n"
         "    <c:comp-filter name=\"VCALENDAR\">\n"
         "      <c:comp-filter name=\"VEVENT\">\n"
         "        <c:time-range start=\"" +
         std::string(start) + "\" end=\"" + std::string(end) +
         "\"/>\n"
         "      </c:comp-filter>\n"
         "    </c:comp-filter>\n"
         "  </c:filter>\n"
         "</c:calendar-query>";
}

// "2024-03-01T08:00:00.000Z" loses its fraction, then its punctuation, and ends as
// "20240301T080000Z". A time with an offset such as "+01:00" is refused, not converted.
Result<std::string> format_caldav_time(std::string_view input) {
  std::string_view t = trim_unicode_whitespace(input);
  if (t.empty() || t.back() != 'Z') return fail("caldav_time_not_utc:" + std::string(input));
  // Cutting at the dot also removes the 'Z'; without a fraction the loop below skips it. Either
  // way it is added back once at the end.
  if (auto dot = t.find('.'); dot != std::string_view::npos) t = t.substr(0, dot);
  std::string s;
  for (char c : t) {
    if ((c >= '0' && c <= '9') || c == 'T') s += c;
  }
  // Eight date digits, the 'T' and six time digits make 15. A time without seconds comes to 13 and
  // is refused.
  if (s.size() != 15 || s.find('T') == std::string::npos) return fail("caldav_time_invalid:" + std::string(input));
  return s + "Z";
}

namespace {

std::string discovery_refused(DavRefusal refusal) {
  return "caldav_discovery_failed:" + std::string(refusal_text(refusal));
}

// The event calendars of one collection. An answer that is not a readable multistatus lists
// nothing and says why in `refusal`; the callers decide what it means.
Result<std::vector<CaldavCalendar>> list_calendars(const CalUrl& url, const CalendarHttpClient& client,
                                                   const CaldavAuth& auth, DavRefusal& refusal) {
  auto r = TRY(propfind(client, url, auth, "1", calendar_listing_body()));
  if (r.status == 401 || r.status == 403) return fail(kAuthFailed);
  if (r.status < 200 || r.status > 299) return fail("caldav_calendars_failed:" + std::to_string(r.status));
  // Hrefs in the answer are relative to where it finally came from, so the parser gets the URL
  // after redirects and not the requested one.
  auto listed = parse_calendar_listing(r.body, r.final_url, auth.host);
  refusal = listed ? DavRefusal::None : listed.error();
  // Returning an empty list and not an error lets caldav_discover weigh the refusal against what
  // its probes saw, while caldav_list_calendars turns it into a failure.
  if (!listed) return std::vector<CaldavCalendar>{};
  return std::move(*listed);
}

// The cause a principal probe's answer names when discovery finds nothing and no flag explains
// it. A probe may fairly answer a page that is not XML; a refused document says more.
std::optional<std::string> probe_cause(DavRefusal refusal) {
  switch (refusal) {
    case DavRefusal::DocumentType:
    case DavRefusal::TooDeep: return discovery_refused(refusal);
    case DavRefusal::None:
    case DavRefusal::Empty:
    case DavRefusal::NotXml:
    case DavRefusal::NotMultistatus: break;
  }
  return std::nullopt;
}

}  // namespace

// A listing that cannot be read is an error naming why, never an empty listing.
Result<std::vector<CaldavCalendar>> caldav_list_calendars(const CalUrl& url, const CalendarHttpClient& client,
                                                          const CaldavAuth& auth) {
  DavRefusal refusal = DavRefusal::None;
  auto listed = TRY(list_calendars(url, client, auth, refusal));
  if (refusal != DavRefusal::None) return fail(discovery_refused(refusal));
  return listed;
}

Result<std::vector<CaldavCalendar>> caldav_discover(std::string_view server_url, std::string_view username,
                                                    std::string_view password) {
  CalUrl server = TRY(normalize_calendar_url(server_url));
  CalendarHttpClient client = TRY(build_calendar_http_client());
  if (server.host.empty()) return fail("caldav_url_invalid:no_host");
  CaldavAuth auth{server.host, std::string(username), std::string(password)};
  auto well_known = resolve_url(server, "/.well-known/caldav");
  if (!well_known) return fail("caldav_url_invalid:" + well_known.error());

  bool auth_refused = false;
  bool off_domain = false;
  // What went wrong first on the way, named when nothing else explains an empty discovery: a
  // failed probe request (too large, timed out) or a refused answer body.
  std::optional<std::string> cause;
  std::optional<std::string> principal;
  CalUrl principal_base;
  // The well-known address is tried first, then the typed one; the first answer naming a principal
  // ends the loop.
  for (const CalUrl* candidate : {&*well_known, &server}) {
    auto r = propfind(client, *candidate, auth, "0", principal_probe_body());
    if (!r) {
      // A failed request does not end discovery, because the other address may still work. Only
      // the first cause is kept.
      if (!cause) cause = r.error();
      continue;
    }
    // Tested before the status, so a 401 from a foreign host after a redirect counts as off-domain
    // and not as a wrong password.
    if (!same_site(server.host, r->final_url)) {
      off_domain = true;
      continue;
    }
    if (r->status == 401 || r->status == 403) {
      auth_refused = true;
      continue;
    }
    if (auto href = find_principal_href(r->body)) {
      principal = std::move(href);
      // Kept along with the href, since a relative principal path must be resolved against the
      // address that answered, which redirects may have changed.
      principal_base = r->final_url;
      break;
    }
    // A refusing error page (an HTML page with a doctype) says nothing about the server.
    if (!cause && r->status >= 200 && r->status <= 299) cause = probe_cause(dav_refusal(r->body));
  }

  if (principal) {
    auto u = resolve_url(principal_base, *principal);
    if (!u) return fail("caldav_url_invalid:" + u.error());
    // Has to stay ahead of the propfind below, which sends the password to this URL.
    TRY(require_same_site_url(server.host, *u));
    // Once a principal is known, failures are final: errors from here on return at once and the
    // server URL is no longer tried as a listing.
    auto home = TRY(propfind(client, *u, auth, "0", home_query_body()));
    if (home.status == 401 || home.status == 403) return fail(kAuthFailed);
    auto href = find_calendar_home(home.body);
    if (!href) {
      // Excessive nesting is reported by name; other unreadable answers fall under the missing
      // calendar home.
      if (dav_refusal(home.body) == DavRefusal::TooDeep) return fail(discovery_refused(DavRefusal::TooDeep));
      return fail("caldav_discovery_failed:no_calendar_home");
    }
    auto m = resolve_url(home.final_url, *href);
    if (!m) return fail("caldav_url_invalid:" + m.error());
    TRY(require_same_site_url(server.host, *m));
    return caldav_list_calendars(*m, client, auth);
  }

  // The server URL itself is listed. When that answer can't be read either, the flags explain
  // more than its cause: a login page behind a refused probe is a wrong password.
  DavRefusal refusal = DavRefusal::None;
  // An error from this listing, such as a 401 or 404, returns directly, ahead of the flags and the
  // cause collected above.
  auto listed = TRY(list_calendars(server, client, auth, refusal));
  if (!listed.empty()) return listed;
  // The order sets which explanation wins. If both probes answered 401 and the listing returned an
  // HTML login page, the list is empty and the user is told to check the password, not that the
  // XML was bad.
  if (auth_refused) return fail(kAuthFailed);
  if (off_domain) return fail(kOffDomain);
  // The listing's refusal is used only when no probe left an earlier cause.
  if (!cause && refusal != DavRefusal::None) cause = discovery_refused(refusal);
  if (cause) return fail(*cause);
  return fail("caldav_discovery_failed:no_principal");
}

Json caldav_calendars_json(const std::vector<CaldavCalendar>& calendars) {
  Json out = Json::array();
  for (const auto& c : calendars) {
    Json j = Json::object();
    j["url"] = c.url;
    j["name"] = c.name;
    // A missing colour is written as null, so the key is present for every calendar.
    j["color"] = c.color ? Json(*c.color) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

// Returns the account key and not the keychain entry name; the entry name also includes the owner
// id. The server URL is stored in its normalised form.
Result<std::string> caldav_save_credentials(AppState& state, std::string_view server_url, std::string_view username,
                                            std::string_view password) {
  CalUrl server = TRY(normalize_calendar_url(server_url));
  std::string key = caldav_credential_key(server.text, username);
  std::string text = write_caldav_credentials({server.text, std::string(username), std::string(password)});
  auto written = write_keychain_secret(state.config.keychain_service, credential_entry(state, server, username), text);
  // Overwrites the serialised login as soon as the keychain call returns. It stands before the
  // error check so that both outcomes reach it.
  std::fill(text.begin(), text.end(), '\0');
  if (!written) return fail("caldav_credentials_save_failed:" + written.error());
  return key;
}

// Needs no password: the address and username are enough to rebuild the entry name.
Status caldav_delete_credentials(AppState& state, std::string_view server_url, std::string_view username) {
  CalUrl server = TRY(normalize_calendar_url(server_url));
  auto deleted = delete_keychain_secret(state.config.keychain_service, credential_entry(state, server, username));
  if (!deleted) return fail("caldav_credentials_delete_failed:" + deleted.error());
  return {};
}

Result<Json> caldav_events_sync(AppState& state, std::string_view server_url, std::string_view username,
                                std::string_view calendar_url, std::string_view time_min, std::string_view time_max) {
  CalUrl server = TRY(normalize_calendar_url(server_url));
  CalUrl calendar = TRY(normalize_calendar_url(calendar_url));
  // The calendar URL comes from the caller, and the stored password will be sent there, so the
  // site is checked before the keychain is read.
  if (server.host.empty() || calendar.host.empty() || !same_registrable_domain(server.host, calendar.host)) {
    return fail("caldav_calendar_host_mismatch:reconnect_account");
  }
  auto secret = read_keychain_secret_or_none(state.config.keychain_service, credential_entry(state, server, username));
  std::optional<CaldavCredentials> creds;
  // A failed keychain read, a missing entry and text that doesn't parse as credentials all leave
  // `creds` empty and end in the same request to reconnect.
  if (secret && secret->has_value()) creds = read_caldav_credentials(**secret);
  if (!creds) return fail("caldav_missing_credentials:reconnect_account");

  std::string start = TRY(format_caldav_time(time_min));
  std::string end = TRY(format_caldav_time(time_max));
  CalendarHttpClient client = TRY(build_calendar_http_client());
  CaldavRequest req;
  req.method = "REPORT";
  req.url = calendar;
  // The host is the account's server and not the calendar's, because it defines the site to which
  // the login may be sent.
  req.auth = CaldavAuth{server.host, creds->username, creds->password};
  req.depth = "1";
  req.body = calendar_query_body(start, end);
  auto r = TRY(caldav_request(client, req));
  std::fill(req.auth->password.begin(), req.auth->password.end(), '\0');
  std::fill(creds->password.begin(), creds->password.end(), '\0');
  // Differs from the discovery error: the login was already stored, so the way out is to reconnect
  // the account.
  if (r.status == 401 || r.status == 403) return fail("caldav_auth_failed:reconnect_account");
  if (r.status < 200 || r.status > 299) return fail("caldav_report_failed:" + std::to_string(r.status));

  // Only a multistatus is an answer, also an empty one; anything else would read as a week
  // without events.
  auto items = parse_caldav_report(r.body, r.final_url);
  if (!items) return fail("caldav_report_failed:" + std::string(refusal_text(items.error())));
  Json out = Json::array();
  for (auto& item : *items) {
    Json j = Json::object();
    j["calendarId"] = calendar.text;
    j["etag"] = std::move(item.etag);
    j["ics"] = std::move(item.data);
    j["url"] = std::move(item.url);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tevra::calendar
