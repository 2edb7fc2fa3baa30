// Reading multistatus answers: which collections count as event calendars, names, colours,
// principal and home lookups, report items, and refused or broken documents with their causes.
#include <gtest/gtest.h>

#include "calendar/dav_xml.h"

namespace tevra::calendar {
namespace {

// Small documents are built from strings and passed to the parsers. comps and kCalendarType supply
// properties, response wraps them in one successful answer, and multistatus adds the root with the
// namespace prefixes. Listings and reports are often parsed from the same body, since both must
// give the same refusal but pick different responses from it. dav_refusal names the cause by
// itself, and the depth tests compare it with both parsers. url() is meant only for addresses that
// parse.
CalUrl url(const char* text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// The arguments are inserted without escaping, so they must already be XML. The prefixes d, cal
// and ic are bound only by the root that multistatus adds.
std::string response(const std::string& href, const std::string& props) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// Tests that put a document type in front cut this text at "<d:multistatus" to drop its XML
// declaration, so that start of the root tag has to stay as it is.
std::string multistatus(const std::string& body) {
  return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:cal="urn:ietf:params:xml:ns:caldav" )"
         R"(xmlns:ic="http://apple.com/ns/ical/">)" +
         body + "</d:multistatus>";
}

const std::string kCalendarType = "<d:resourcetype><d:collection/><cal:calendar/></d:resourcetype>";

// Names are written exactly as given, which lets a test offer "vevent" in the wrong case.
std::string comps(std::initializer_list<const char*> names) {
  std::string s = "<cal:supported-calendar-component-set>";
  for (const char* n : names) s += std::string("<cal:comp name=\"") + n + "\"/>";
  return s + "</cal:supported-calendar-component-set>";
}

TEST(DavListing, KeepsOnlyEventCalendarsInOrder) {
  std::string body = multistatus(
      response("/cal/alice/", "<d:resourcetype><d:collection/></d:resourcetype><d:displayname>Home</d:displayname>") +
      response("/cal/alice/tasks/", kCalendarType + comps({"VTODO"})) +
      response("/cal/alice/lower/", kCalendarType + comps({"vevent"})) +
      response("/cal/alice/mixed/", kCalendarType + comps({"VTODO", "VEVENT"}) +
                                        "<d:displayname>  Work  </d:displayname><ic:calendar-color>#FF0000FF"
                                        "</ic:calendar-color>") +
      response("/cal/alice/plain/", kCalendarType + "<d:displayname/><ic:calendar-color>red</ic:calendar-color>") +
      response("https://evil.example.org/cal/", kCalendarType) +
      response("https://www.example.com/sibling/", kCalendarType + "<ic:calendar-color>#00FF00</ic:calendar-color>"));
  auto listed = parse_calendar_listing(body, url("https://dav.example.com/cal/alice/"), "dav.example.com");
  ASSERT_TRUE(listed);
  const auto& cals = *listed;
  ASSERT_EQ(cals.size(), 3u);
  EXPECT_EQ(cals[0].url, "https://dav.example.com/cal/alice/mixed/");
  EXPECT_EQ(cals[0].name, "Work");
  EXPECT_EQ(cals[0].color, "#FF0000");
  EXPECT_EQ(cals[1].url, "https://dav.example.com/cal/alice/plain/");
  // An empty display name is replaced by this default.
  EXPECT_EQ(cals[1].name, "Calendar");
  // A colour shorter than seven bytes passes unchanged, while #FF0000FF above is cut to #FF0000.
  EXPECT_EQ(cals[1].color, "red");
  EXPECT_EQ(cals[2].url, "https://www.example.com/sibling/");
  EXPECT_EQ(cals[2].color, "#00FF00");
}

TEST(DavListing, ColourCutNeverSplitsACharacter) {
  // 9 bytes whose bytes 7 and 8 form one character: cutting after 7 bytes would split it.
  std::string odd = "#abcde\xc3\xa9x";
  auto cals = parse_calendar_listing(
      multistatus(response("/c/", kCalendarType + "<ic:calendar-color>" + odd + "</ic:calendar-color>")),
      url("https://d.example.com/"), "d.example.com");
  ASSERT_TRUE(cals);
  ASSERT_EQ(cals->size(), 1u);
  // Where the cut would fall inside a character the whole value is kept: "#abcde" takes six bytes,
  // so seven would include only the first byte of the two-byte letter.
  EXPECT_EQ((*cals)[0].color, odd);
  EXPECT_FALSE((*cals)[0].url.empty());
}

// Listings and reports alike: only a multistatus is an answer, and one without responses is an
// empty one. Whatever else came is refused with its cause, never read as nothing.
TEST(DavAnswers, OnlyAMultistatusIsReadAndAnEmptyOneIsEmpty) {
  const CalUrl base = url("https://d.example.com/");
  const std::string calendar = multistatus(response("/c/", kCalendarType));
  const std::string event = multistatus(response("/e.ics", "<cal:calendar-data>BEGIN:VCALENDAR</cal:calendar-data>"));
  // `listed` and `reported` are the counts expected from the two parsers for the same body, so a
  // calendar gives 1 and 0 and an event 0 and 1. The closing root tag has 16 characters; cutting
  // 20 therefore damages the last response as well, while another row loses the root's end tag
  // alone. Even then the complete responses before the cut must not be returned.
  const struct {
    const char* what;
    std::string body;
    DavRefusal refusal;
    std::size_t listed, reported;
  } cases[] = {
      {"a listing", calendar, DavRefusal::None, 1, 0},
      {"a report", event, DavRefusal::None, 0, 1},
      {"no responses", multistatus(""), DavRefusal::None, 0, 0},
      {"a self-closed multistatus", R"(<d:multistatus xmlns:d="DAV:"/>)", DavRefusal::None, 0, 0},
      // Some servers send a line break or spaces before the XML declaration.
      {"a report after a line break", "\r\n" + event, DavRefusal::None, 0, 1},
      {"a listing after spaces and tabs", " \t \n" + calendar, DavRefusal::None, 1, 0},
      {"white space before a cut report", "\n" + event.substr(0, event.size() / 2), DavRefusal::NotXml, 0, 0},
      {"white space before a document type",
       "\r\n<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x \"/c/\">]>" + calendar.substr(calendar.find("<d:multistatus")),
       DavRefusal::DocumentType, 0, 0},
      {"an empty body", "", DavRefusal::Empty, 0, 0},
      {"white space", " \r\n\t", DavRefusal::Empty, 0, 0},
      {"plain text", "Service Unavailable", DavRefusal::NotXml, 0, 0},
      {"an HTML page", "<html><body><p>Sign in<br></body></html>", DavRefusal::NotXml, 0, 0},
      {"a cut listing", calendar.substr(0, calendar.size() - 20), DavRefusal::NotXml, 0, 0},
      {"a cut report", event.substr(0, event.size() / 2), DavRefusal::NotXml, 0, 0},
      {"cut after the last response", event.substr(0, event.find("</d:multistatus>")), DavRefusal::NotXml, 0, 0},
      {"a well-formed XHTML page", "<html><body>Multi-Status</body></html>", DavRefusal::NotMultistatus, 0, 0},
      {"a DAV error", R"(<d:error xmlns:d="DAV:"><d:valid-sync-token/></d:error>)", DavRefusal::NotMultistatus, 0, 0},
      // Without namespaces nothing matches, the root included.
      {"no namespaces",
       "<multistatus><response><href>/c/</href><resourcetype><calendar/></resourcetype></response></multistatus>",
       DavRefusal::NotMultistatus, 0, 0},
      {"a document type", "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x \"/c/\">]>" +
                              calendar.substr(calendar.find("<d:multistatus")),
       DavRefusal::DocumentType, 0, 0},
  };
  for (const auto& c : cases) {
    // XML allows nothing before its declaration, so leading white space has to be skipped before
    // parsing. The skipping must not hide a cut document or a document type that follows.
    auto listed = parse_calendar_listing(c.body, base, "d.example.com");
    auto reported = parse_caldav_report(c.body, base);
    if (c.refusal == DavRefusal::None) {
      ASSERT_TRUE(listed) << c.what;
      ASSERT_TRUE(reported) << c.what;
      EXPECT_EQ(listed->size(), c.listed) << c.what;
      EXPECT_EQ(reported->size(), c.reported) << c.what;
    } else {
      // Success is mapped to None, so a body that is wrongly accepted shows up as a mismatch and
      // error() is never called on a value.
      EXPECT_EQ(listed ? DavRefusal::None : listed.error(), c.refusal) << c.what;
      EXPECT_EQ(reported ? DavRefusal::None : reported.error(), c.refusal) << c.what;
    }
  }
}

TEST(DavPrincipal, FindsPrincipalAndHome) {
  // The spaces around the address inside href are trimmed.
  EXPECT_EQ(find_principal_href(multistatus(response(
                "/", "<d:current-user-principal><d:href> /principals/alice/ </d:href></d:current-user-principal>"))),
            "/principals/alice/");
  // An empty current-user-principal falls back to principal-URL.
  EXPECT_EQ(find_principal_href(multistatus(response(
                "/", "<d:current-user-principal/><d:principal-URL><d:href>/p/a/</d:href></d:principal-URL>"))),
            "/p/a/");
  // An unauthenticated principal has no href, and there is no principal-URL to fall back on, so
  // nothing is found.
  EXPECT_FALSE(find_principal_href(multistatus(response("/", "<d:current-user-principal><d:unauthenticated/>"
                                                              "</d:current-user-principal>"))));
  EXPECT_EQ(find_calendar_home(multistatus(
                response("/p/", "<cal:calendar-home-set><d:href>/cal/alice/</d:href></cal:calendar-home-set>"))),
            "/cal/alice/");
  // A valid answer without a home set gives no result, not an empty address.
  EXPECT_FALSE(find_calendar_home(multistatus(response("/p/", "<d:displayname>x</d:displayname>"))));
}

TEST(DavReport, ItemsWithJoinedDataEtagAndResolvedHref) {
  std::string body = multistatus(
      response("e1.ics", "<d:getetag> \"abc\" </d:getetag><cal:calendar-data>\nBEGIN:VCALENDAR\r\n"
                         "<![CDATA[BEGIN:VEVENT]]>\r\nEND:VCALENDAR\n</cal:calendar-data>") +
      response("/cal/e2.ics", "<cal:calendar-data>   </cal:calendar-data>") +
      response("/cal/e3.ics", "<d:getetag>\"3\"</d:getetag>") +
      response("/cal/e4.ics", "<cal:calendar-data>BEGIN:VCALENDAR</cal:calendar-data>"));
  // Four responses give two items: e2 has only white space as data and e3 has an etag but no data.
  // The relative href e1.ics resolves against the base /cal/, so the base's trailing slash
  // matters.
  auto reported = parse_caldav_report(body, url("https://d.example.com/cal/"));
  ASSERT_TRUE(reported);
  const auto& items = *reported;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].url, "https://d.example.com/cal/e1.ics");
  // Outer spaces are removed, but the quotes belong to the etag and stay.
  EXPECT_EQ(items[0].etag, "\"abc\"");
  // XML turns raw CR LF into LF; the pieces around the CDATA section are joined.
  EXPECT_EQ(items[0].data, "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VCALENDAR");
  // A missing etag leaves the field empty and doesn't drop the item.
  EXPECT_EQ(items[1].etag, "");
  EXPECT_EQ(items[1].url, "https://d.example.com/cal/e4.ics");

  // Text inside nested elements joins in document order.
  auto nested = parse_caldav_report(
      multistatus(response("/e5.ics", "<cal:calendar-data>A<x:b xmlns:x=\"urn:x\">B<x:c>C</x:c>D</x:b>E"
                                      "</cal:calendar-data>")),
      url("https://d.example.com/"));
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 1u);
  // D and E follow the end tags of nested elements, so a reader that took only the text before the
  // first child would stop at A.
  EXPECT_EQ((*nested)[0].data, "ABCDE");
}

// A multistatus whose one calendar and one event sit inside `levels` wrapper elements.
std::string nested_in(int levels) {
  std::string open, close;
  // An opening tag has 21 characters and a closing one 6, so these sizes hold all levels and the
  // strings needn't grow in the loop.
  open.reserve(static_cast<std::size_t>(levels) * 22);
  close.reserve(static_cast<std::size_t>(levels) * 6);
  for (int i = 0; i < levels; ++i) {
    open += "<w:w xmlns:w=\"urn:w\">";
    close += "</w:w>";
  }
  // The wrappers go between the root and the responses, so the parsers have to find responses
  // below other elements and not only directly under multistatus.
  return multistatus(open + response("/c/", kCalendarType) +
                     response("/e.ics", "<cal:calendar-data>BEGIN:VCALENDAR</cal:calendar-data>") + close);
}

TEST(DavDepth, DeepAnswersAreRefusedWholeWithoutExhaustingTheStack) {
  const CalUrl base = url("https://d.example.com/");
  // The calendar element sits 6 levels deeper than the wrappers: multistatus, response, propstat,
  // prop and resourcetype around it.
  const struct {
    // The limit is inclusive. With kDavMaxDepth - 6 wrappers the calendar element sits exactly at
    // kDavMaxDepth and is read; one more wrapper puts it one level too deep and the whole answer
    // is refused.
    int levels;
    DavRefusal refusal;
  } cases[] = {
      {0, DavRefusal::None},
      {kDavMaxDepth - 6, DavRefusal::None},
      {kDavMaxDepth - 5, DavRefusal::TooDeep},
      {20'000, DavRefusal::TooDeep},
      {200'000, DavRefusal::TooDeep},  // 2.4 MB: recursing once per level overflowed the stack
  };
  for (const auto& c : cases) {
    const std::string body = nested_in(c.levels);
    const bool read = c.refusal == DavRefusal::None;
    EXPECT_EQ(dav_refusal(body), c.refusal) << c.levels;
    auto listed = parse_calendar_listing(body, base, "d.example.com");
    auto reported = parse_caldav_report(body, base);
    if (read) {
      // A refusal counts as 0 here, so it fails the check without dereferencing an empty result.
      EXPECT_EQ(listed ? listed->size() : 0u, 1u) << c.levels;
      EXPECT_EQ(reported ? reported->size() : 0u, 1u) << c.levels;
    } else {
      EXPECT_EQ(listed ? DavRefusal::None : listed.error(), DavRefusal::TooDeep) << c.levels;
      EXPECT_EQ(reported ? DavRefusal::None : reported.error(), DavRefusal::TooDeep) << c.levels;
    }
    // Nothing is found in any row: the shallow bodies contain no principal, and the deep ones are
    // refused.
    EXPECT_FALSE(find_principal_href(body)) << c.levels;
  }
  // The responses read before the parser stopped are not an answer either.
  std::string deep_tail;
  // Placed directly under the root, the innermost wrapper is at level kDavMaxDepth + 1, just past
  // the limit. Both good responses come before it, so a parser that kept what it had collected
  // would return them.
  for (int i = 0; i < kDavMaxDepth; ++i) deep_tail += "<w:w xmlns:w=\"urn:w\">";
  for (int i = 0; i < kDavMaxDepth; ++i) deep_tail += "</w:w>";
  const std::string read_then_deep =
      multistatus(response("/c/", kCalendarType) +
                  response("/e.ics", "<cal:calendar-data>BEGIN:VCALENDAR</cal:calendar-data>") + deep_tail);
  auto listed = parse_calendar_listing(read_then_deep, base, "d.example.com");
  auto reported = parse_caldav_report(read_then_deep, base);
  EXPECT_EQ(listed ? DavRefusal::None : listed.error(), DavRefusal::TooDeep);
  EXPECT_EQ(reported ? DavRefusal::None : reported.error(), DavRefusal::TooDeep);
}

TEST(DavDepth, RefusalsNameTheirCause) {
  const std::string valid = multistatus(response("/c/", kCalendarType));
  // The first HTML row lacks its final bracket and isn't XML; the second is refused for its
  // document type. With 300 wrappers the calendar element is at level 306, so that row holds only
  // while kDavMaxDepth is below 306.
  const std::pair<std::string, DavRefusal> cases[] = {
      {valid, DavRefusal::None},
      {"", DavRefusal::Empty},
      {"\r\n", DavRefusal::Empty},
      {"<html><body>Not Found</body></html", DavRefusal::NotXml},
      {"<!DOCTYPE html><html><body>Not Found</body></html>", DavRefusal::DocumentType},
      {"<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x \"/c/\">]>" + valid.substr(valid.find("<d:multistatus")),
       DavRefusal::DocumentType},
      {nested_in(300), DavRefusal::TooDeep},
  };
  // Only the first 80 characters are printed, so a failure on the deeply nested body doesn't flood
  // the log.
  for (const auto& [body, refusal] : cases) EXPECT_EQ(dav_refusal(body), refusal) << body.substr(0, 80);
}

}  // namespace
}  // namespace tevra::calendar
