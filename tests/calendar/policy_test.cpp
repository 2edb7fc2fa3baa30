// Address policy, time ranges, request bodies and the stored secret records.
#include <gtest/gtest.h>

#include "calendar/booking.h"
#include "calendar/cal_http.h"
#include "calendar/cal_url.h"
#include "calendar/caldav.h"
#include "calendar/secrets.h"
#include "shared/app_state.h"

namespace tevra::calendar {
namespace {

struct UrlCase {
  // Given as typed by a user, so it may carry blanks around it, lack a scheme or mix upper and
  // lower case.
  const char* input;
  const char* expected;  // serialisation, or the error text (prefix when it ends in ':')
  bool ok;
};

TEST(CalendarUrl, NormalizesTypedAddresses) {
  // Scheme and host are lowered while the path keeps its case, webcal and a missing scheme both
  // become https, and a plain http address is refused instead of being upgraded. A no-break space
  // counts as blank, so an address made of one is empty and not invalid.
  const UrlCase cases[] = {
      {"  webcal://CAL.Example.COM/Team/Feed.ics  ", "https://cal.example.com/Team/Feed.ics", true},
      {"dav.example.com/remote.php/dav", "https://dav.example.com/remote.php/dav", true},
      {"HTTPS://dav.example.com", "https://dav.example.com/", true},
      {"https://dav.example.com/a b", "https://dav.example.com/a%20b", true},
      {"http://dav.example.com/", "caldav_insecure_url:https_required", false},
      {"HtTp://dav.example.com/", "caldav_insecure_url:https_required", false},
      {"ftp://dav.example.com/", "caldav_insecure_url:https_required", false},
      {"", "caldav_url_empty", false},
      {" \t\u00a0", "caldav_url_empty", false},
      {"webcal://", "caldav_url_invalid:", false},
  };
  for (const auto& c : cases) {
    auto r = normalize_calendar_url(c.input);
    SCOPED_TRACE(c.input);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, c.expected);
    } else {
      ASSERT_FALSE(r) << r->text;
      std::string want = c.expected;
      // Only the part up to the colon is fixed for these cases; what follows describes the parse
      // failure and is not compared.
      if (want.back() == ':') {
        EXPECT_EQ(r.error().rfind(want, 0), 0u) << r.error();
      } else {
        EXPECT_EQ(r.error(), want);
      }
    }
  }
}

TEST(CalendarUrl, SameRegistrableDomain) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"caldav.example.com", "www.example.com", true},
      {"Example.COM.", " example.com", true},
      {"a.example.co.uk", "b.example.co.uk", true},
      {"example.co.uk", "other.co.uk", false},
      {"co.uk", "co.uk", true},  // identical texts
      {"a.co.uk", "co.uk", false},
      {"example.com", "example.org", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"[::1]", "::1", false},
      {"", "", false},
      {"localhost", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_registrable_domain(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
  // A second argument that can't be parsed as a URL counts as another site, so a broken link is
  // refused and not followed.
  EXPECT_FALSE(same_site("example.com", "not a url"));
}

TEST(CalendarUrl, ResolvesReferences) {
  // The base carries a query and a fragment to show what survives: an empty reference keeps ?x=1
  // and drops #f, and the other references drop both.
  auto base = parse_url("https://dav.example.com/dav/calendars/alice/?x=1#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* expected;
  } cases[] = {
      {"/principals/alice/", "https://dav.example.com/principals/alice/"},
      {"work/", "https://dav.example.com/dav/calendars/alice/work/"},
      {"https://other.example.org/x", "https://other.example.org/x"},
      {"", "https://dav.example.com/dav/calendars/alice/?x=1"},
  };
  for (const auto& c : cases) {
    auto r = resolve_url(*base, c.ref);
    ASSERT_TRUE(r) << c.ref << ": " << r.error();
    EXPECT_EQ(r->text, c.expected);
  }
}

TEST(CalendarUrl, PercentEncodesPathSegments) {
  // A slash inside an id would otherwise split the path into two segments, so it becomes %2F.
  EXPECT_EQ(percent_encode_segment("AAMk/x+y=="), "AAMk%2Fx%2By%3D%3D");
  EXPECT_EQ(percent_encode_segment("a-b.c_d~e"), "a-b.c_d~e");
  // Text is encoded byte by byte: the two UTF-8 bytes of one letter give two escapes, in
  // upper-case hexadecimal.
  EXPECT_EQ(percent_encode_segment("\xc3\xa9"), "%C3%A9");
}

TEST(CalendarHttp, BasicAuthorization) {
  EXPECT_EQ(basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // The colon between name and password is written even when the name is empty, so what gets
  // encoded is ":p".
  EXPECT_EQ(basic_authorization("", "p"), "Basic OnA=");
}

TEST(CaldavTime, FormatsUtcInstants) {
  // Accepted instants must end in Z; an offset such as +01:00 is refused instead of converted.
  // Fractions of a second are cut off and not rounded, so 08:00:00.999 stays 080000.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-01T08:00:00Z", "20240301T080000Z"},
      {"2024-03-08T08:00:00.999Z", "20240308T080000Z"},
      {" 2024-03-01T08:00:00Z ", "20240301T080000Z"},
      {"2024-03-01T08:00:00+01:00", "caldav_time_not_utc:2024-03-01T08:00:00+01:00"},
      {"", "caldav_time_not_utc:"},
      {"2024-03-01Z", "caldav_time_invalid:2024-03-01Z"},
      {"2024-03-01 08:00:00Z", "caldav_time_invalid:2024-03-01 08:00:00Z"},
      {"20240301080000TZ", "20240301080000TZ"},  // only the count and the T matter
  };
  for (const auto& c : cases) {
    auto r = format_caldav_time(c.in);
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
  }
}

TEST(CaldavBodies, HaveTheirExactShape) {
  // The discovery tests expect these three lengths of the bodies that reach the server; here they
  // are checked at the source.
  EXPECT_EQ(principal_probe_body().size(), 123u);
  EXPECT_EQ(home_query_body().size(), 158u);
  EXPECT_EQ(calendar_listing_body().size(), 288u);
  std::string report = calendar_query_body("20240301T080000Z", "20240308T080000Z");
  EXPECT_EQ(report.size(), 398u);
  EXPECT_NE(report.find("<c:time-range start=\"20240301T080000Z\" end=\"20240308T080000Z\"/>"), std::string::npos);
  // Nothing may follow the closing tag, not even a line break.
  EXPECT_EQ(report.back(), '>');
}

TEST(CalendarSecrets, DigestsAndKeys) {
  auto a = short_digest("https://cal.example.com/feed.ics");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, short_digest("https://cal.example.com/feed.ics"));
  EXPECT_NE(a, short_digest("https://cal.example.com/feed2.ics"));
  // None of the Base64 characters that are awkward in names or paths may occur in a digest.
  EXPECT_EQ(a.find_first_of("+/="), std::string::npos);
  // User names are case-sensitive, so alice and Alice get separate entries.
  EXPECT_NE(caldav_credential_key("https://d.example.com/", "alice"),
            caldav_credential_key("https://d.example.com/", "Alice"));
  // The separator keeps "a|bc" and "ab|c" apart.
  EXPECT_NE(caldav_credential_key("a", "bc"), caldav_credential_key("ab", "c"));
  // Owner and account go into the name unchanged, including the colon and the at sign.
  EXPECT_EQ(calendar_entry_name("microsoft", "local", "outlook:a@b.c"), "calendar_microsoft_local_outlook:a@b.c");
}

TEST(CalendarSecrets, TokenRecords) {
  StoredCalendarTokens t{"at", std::nullopt, 3600, "Bearer", std::nullopt, 1700000000};
  // Absent optional values are written as null and the fields keep a fixed order, so the record
  // can be compared as text.
  EXPECT_EQ(write_stored_tokens(t),
            R"({"access_token":"at","refresh_token":null,"expires_in":3600,"token_type":"Bearer","scope":null,)"
            R"("expires_at":1700000000})");
  auto back = read_stored_tokens(write_stored_tokens(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->expires_at, 1700000000);

  // Unknown fields and a null expiry are tolerated, but a repeated, missing or non-string access
  // token makes the whole record unreadable, as does text cut short.
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {R"({"access_token":"a","extra":[1,2]})", true},
      {R"({"access_token":"a","expires_at":null})", true},
      {R"({"access_token":"a","access_token":"b"})", false},
      {R"({"access_token":"a","expires_at":)", false},
      {R"({"refresh_token":"r"})", false},
      {R"({"access_token":5})", false},
      {R"(["a"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_stored_tokens(c.text).has_value(), c.readable) << c.text;

  // A record without its password is refused as a whole and not returned half filled.
  EXPECT_FALSE(read_caldav_credentials(R"({"serverUrl":"s","username":"u"})"));
  // The quotation mark in the password has to be escaped on writing and restored on reading.
  auto creds = read_caldav_credentials(write_caldav_credentials({"https://d.example.com/", "u", "p\"w"}));
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->password, "p\"w");
  EXPECT_EQ(read_ics_feed_secret(R"({"url":"https://x/","more":1})").value_or(""), "https://x/");
  EXPECT_FALSE(read_ics_feed_secret("not json"));
}

TEST(CalendarSecrets, OwnerIsTheCloudUserOrLocal) {
  AppState state;
  EXPECT_EQ(calendar_owner_id(state), "local");
  {
    auto lock = state.session.lock();
    **lock = AuthSession{"t", std::nullopt, AuthUser{"user-7", std::nullopt}, std::nullopt};
  }
  EXPECT_EQ(calendar_owner_id(state), "user-7");
  // A poisoned session lock reads as signed out, so the owner falls back to "local" instead of
  // raising an error.
  state.session.poison_for_test();
  EXPECT_EQ(calendar_owner_id(state), "local");
  // Publishing needs a usable session and touches nothing without one.
  EXPECT_EQ(publish_booking_token(state, CalendarEndpoints::at("https://127.0.0.1:1"), "google:a").error(),
            "sign_in_required");
}

}  // namespace
}  // namespace tevra::calendar
