/*
 * Checks the text rules behind mail accounts by calling the functions directly, with no host,
 * store or network. The provider tests go from typed or stored text to providers, ids, hues,
 * history depths and checked fields. The record tests go from structs to JSON and back, including
 * the older flat host and port keys. The tests share no state and can run in any order. Short
 * error codes are compared whole, while JSON parse errors are only searched for a telling part.
 */
#include <gtest/gtest.h>

#include "mail/accounts/account_records.h"
#include "mail/accounts/provider.h"

namespace tevra {
namespace {

// Typed text is trimmed and matched without regard to case, and "custom" is accepted for Imap.
// Stored text must match exactly, so " GMail " is good input but not a valid stored name.
TEST(Provider, InputAndStoredTexts) {
  struct Case {
    const char* text;
    std::optional<Provider> input;   // parse_provider_input
    std::optional<Provider> stored;  // parse_provider
  } cases[] = {
      {" GMail ", Provider::Gmail, std::nullopt},
      {"gmail", Provider::Gmail, Provider::Gmail},
      {"custom", Provider::Imap, std::nullopt},
      {"IMAP", Provider::Imap, std::nullopt},
      {"google_workspace", Provider::GoogleWorkspace, Provider::GoogleWorkspace},
      {"Gmail", Provider::Gmail, std::nullopt},
      {"yahoo", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto in = parse_provider_input(c.text);
    // An empty expectation in the input column means the error invalid_provider. The stored parser
    // has no error text and just returns an empty optional.
    if (c.input) {
      EXPECT_EQ(in.value(), *c.input);
    } else {
      EXPECT_EQ(in.error(), "invalid_provider");
    }
    EXPECT_EQ(parse_provider(c.text), c.stored);
  }
}

TEST(Provider, IdsDomainsAndHues) {
  EXPECT_EQ(make_account_id(Provider::Outlook, " Person@Example.COM "), "outlook:person@example.com");
  // Workspace accounts share the gmail: prefix, so an address has the same id under either Google
  // provider.
  EXPECT_EQ(make_account_id(Provider::GoogleWorkspace, "a@corp.io"), "gmail:a@corp.io");
  EXPECT_EQ(make_account_id(Provider::Imap, "ÄBC@Ünï.de"), "imap:äbc@ünï.de");  // full Unicode lower-casing
  EXPECT_EQ(provider_from_address("x@GMAIL.com "), Provider::Gmail);
  EXPECT_EQ(provider_from_address("x@googlemail.com"), Provider::Gmail);
  EXPECT_EQ(provider_from_address("x@y@gmail.com"), Provider::Gmail);  // the last at sign counts
  EXPECT_EQ(provider_from_address("gmail.com"), Provider::Gmail);      // no at sign: compared whole
  // With no at sign the whole text is taken as the domain. A domain that is not recognised counts
  // as Google Workspace, not as an error.
  EXPECT_EQ(provider_from_address("someone"), Provider::GoogleWorkspace);
  EXPECT_EQ(provider_from_address("x@corp.example"), Provider::GoogleWorkspace);
  // Empty text leaves the FNV-1a start value 2166136261, and 2166136261 - 360 * 6017045 = 61. The
  // same sum gives 340 for "a".
  EXPECT_EQ(account_hue(""), 61);
  // FNV-1a 32 of "a" is 0xe40c292c = 3826002220; modulo 360.
  EXPECT_EQ(account_hue("a"), static_cast<int>(3826002220u % 360u));
  // The hash must stay unsigned up to the modulo. Read as signed, values from 2^31 up would give
  // negative remainders.
  for (auto id : {"gmail:a@b.com", "imap:x@y.z", "outlook:ü@ö.de"}) {
    EXPECT_GE(account_hue(id), 0);
    EXPECT_LT(account_hue(id), 360);
  }
}

TEST(Provider, HistoryDepths) {
  EXPECT_EQ(parse_history_depth("threeMonths").value(), 90);
  EXPECT_EQ(parse_history_depth("twelveMonths").value(), 365);
  // "everything" parses successfully to an empty day count, which means no limit and must not be
  // taken for a failure.
  EXPECT_EQ(parse_history_depth("everything").value(), std::nullopt);
  EXPECT_EQ(parse_history_depth("ThreeMonths").error(), "invalid_history_depth");
  // A day count maps to the smallest named depth that covers it, with 90 and 180 still inside
  // theirs: 90 is threeMonths, 91 is sixMonths, 181 is twelveMonths. Larger counts such as 400
  // stay at twelveMonths. So 30 days becomes threeMonths, which parses back as 90.
  struct Case {
    std::optional<std::int64_t> days;
    const char* text;
  } cases[] = {{std::nullopt, "everything"}, {30, "threeMonths"}, {90, "threeMonths"}, {91, "sixMonths"},
               {120, "sixMonths"}, {180, "sixMonths"}, {181, "twelveMonths"}, {400, "twelveMonths"}};
  for (const auto& c : cases) EXPECT_EQ(history_depth_text(c.days), c.text);
}

TEST(Provider, TextFieldsEmailsAndHosts) {
  EXPECT_EQ(require_text_field("  a@b.c ", "email").value(), "a@b.c");
  // The error code is "invalid_" plus the field name passed in, and blank text fails like overlong
  // text. The limit is 512: below, 510 letters and 3 spaces make 513 and are refused.
  EXPECT_EQ(require_text_field("   ", "email").error(), "invalid_email");
  EXPECT_EQ(require_text_field(std::string(513, 'a'), "id").error(), "invalid_id");
  EXPECT_TRUE(require_text_field(std::string(512, 'a'), "id"));
  EXPECT_EQ(require_text_field(std::string(510, 'a') + "   ", "id").error(), "invalid_id");  // length before trimming

  struct Case {
    const char* address;
    const char* want;  // empty: invalid_email
  } emails[] = {{" A@B.Com ", "a@b.com"}, {"a@b", ""}, {"@b.com", ""}, {"a@@b.com", ""}, {"a@b@c.com", ""},
                {"nobody", ""}, {"x.y@sub.example.org", "x.y@sub.example.org"}};
  for (const auto& c : emails) {
    SCOPED_TRACE(c.address);
    auto r = normalize_email(c.address);
    // This tests the first character of the expected text, so "" selects the error branch. The
    // refused rows lack a dot in the domain, a local part or an at sign, or have two at signs.
    if (*c.want) {
      EXPECT_EQ(r.value(), c.want);
    } else {
      EXPECT_EQ(r.error(), "invalid_email");
    }
  }
  EXPECT_TRUE(valid_host_name("imap.example-1.com"));
  EXPECT_FALSE(valid_host_name(""));
  EXPECT_FALSE(valid_host_name("imap.example.com\r\nX"));
  EXPECT_FALSE(valid_host_name("host name"));
  // A DNS name may have at most 253 characters, so this is one too many.
  EXPECT_FALSE(valid_host_name(std::string(254, 'a')));
  // Plain IMAP has no preset servers, so callers must handle the empty result before dereferencing
  // it.
  EXPECT_FALSE(preset_provider_endpoints(Provider::Imap));
  EXPECT_EQ(preset_provider_endpoints(Provider::Gmail)->smtp.port, 465);
  EXPECT_EQ(preset_provider_endpoints(Provider::Outlook)->smtp.port, 587);
  EXPECT_EQ(preset_provider_endpoints(Provider::Icloud)->imap.port, 993);
}

TEST(AccountRecords, AccountViewKeysInOrder) {
  // The values are positional, so a new field in the middle of the struct would shift them. Fields
  // after the push flag keep their defaults. Progress is NaN because JSON has no such number and
  // the view must show null. The whole text is compared, which pins the key order too.
  AccountView v{"gmail:a@b.com", "a@b.com", "A", "gmail", 42, "idle", std::nan(""), std::nullopt, 120, 5, true};
  EXPECT_EQ(json_text(account_view_json(v)),
            R"({"id":"gmail:a@b.com","address":"a@b.com","displayName":"A","provider":"gmail","hue":42,)"
            R"("syncState":"idle","backfillProgress":null,"lastError":null,"historyDepth":"sixMonths",)"
            R"("lastSyncedMs":5,"push":true,"historyHeld":false,"withheldCount":0,"withheldBreaking":0,"backfillWaitsOn":null})");
  v.backfill_progress = 0.5;
  v.last_error = "reconnect";
  v.history_depth_days.reset();
  v.last_synced_ms.reset();
  auto j = account_view_json(v);
  EXPECT_EQ(j["backfillProgress"], 0.5);
  EXPECT_EQ(j["lastError"], "reconnect");
  EXPECT_EQ(j["historyDepth"], "everything");
  EXPECT_TRUE(j["lastSyncedMs"].is_null());
  v.withheld_count = 1'000'000;
  EXPECT_EQ(account_view_json(v)["withheldCount"], 1'000'000);
  v.backfill_waits_on = "acc|Work";
  EXPECT_EQ(account_view_json(v)["backfillWaitsOn"], "acc|Work");
}

TEST(AccountRecords, MailAccountJson) {
  MailAccount a{"imap:x@y.z", "x@y.z", {"imap.y.z", 993}, {"smtp.y.z", 465}, Provider::Imap};
  auto text = serialize_mail_account(a);
  // The key order is fixed by the serializer, not the struct: provider comes second here but last
  // in MailAccount.
  EXPECT_EQ(text, R"({"id":"imap:x@y.z","provider":"imap","email":"x@y.z",)"
                  R"("imap":{"host":"imap.y.z","port":993},"smtp":{"host":"smtp.y.z","port":465}})");
  auto back = parse_mail_account(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->imap, a.imap);
  EXPECT_EQ(back->provider, Provider::Imap);
  // Each row breaks one thing. 70000 does not fit a 16-bit port, whose maximum is 65535, and the
  // capital in "Gmail" is refused because stored names are exact.
  struct Case {
    const char* text;
    const char* error_has;
  } bad[] = {
      {R"({"id":"i","provider":"imap","email":"e","imap":{"host":"h","port":1}})", "missing field `smtp`"},
      {R"({"id":"i","provider":"imap","email":"e","imap":{"host":"h"},"smtp":{"host":"h","port":1}})",
       "missing field `port`"},
      {R"({"id":"i","provider":"imap","email":"e","imap":{"host":"h","port":70000},"smtp":{"host":"h","port":1}})",
       "70000"},
      {R"({"id":"i","provider":"Gmail","email":"e","imap":{"host":"h","port":1},"smtp":{"host":"h","port":1}})",
       "unknown variant `Gmail`"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto r = parse_mail_account(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
  }
}

// The host decides whether the keys count at all: a blank or non-text host gives the preset, or
// nothing without one. With a usable host, a bad port falls back to the preset's port and then to
// the default argument. So 70000 becomes 993 with the preset and 465 without. A port written as
// text counts as bad too.
TEST(AccountRecords, LegacyEndpointReading) {
  Endpoint2 preset{"imap.preset", 993};
  struct Case {
    const char* json;
    std::optional<Endpoint2> preset;
    std::optional<Endpoint2> want;
  } cases[] = {
      {R"({"imapHost":" imap.x ","imapPort":143})", preset, Endpoint2{"imap.x", 143}},
      {R"({"imapHost":"imap.x","imapPort":70000})", preset, Endpoint2{"imap.x", 993}},
      {R"({"imapHost":"imap.x","imapPort":70000})", std::nullopt, Endpoint2{"imap.x", 465}},
      {R"({"imapHost":"imap.x","imapPort":"143"})", std::nullopt, Endpoint2{"imap.x", 465}},
      {R"({"imapHost":"imap.x","imapPort":-1})", std::nullopt, Endpoint2{"imap.x", 465}},
      {R"({"imapHost":"   ","imapPort":143})", preset, preset},
      {R"({"imapHost":5})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_endpoint_json(Json::parse(c.json), "imapHost", "imapPort", 465, c.preset), c.want);
  }
  // The blank check does not trim what it returns, so callers that need trimmed text must do it
  // themselves.
  EXPECT_EQ(json_nonblank_str(Json::parse(R"({"k":" v "})"), "k"), " v ");
}

}  // namespace
}  // namespace tevra
