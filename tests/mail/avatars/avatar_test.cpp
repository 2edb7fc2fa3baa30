/*
 * Checks how a sender gets a picture, first in the functions that work out initials, domain and
 * data URL, then in the resolver that chooses among them, and last through the IPC commands. The
 * resolver prefers a contact's photo, then a logo kept in the store or fetched, then initials. The
 * command tests share a host that has no engine until start() installs one, and the stored reader
 * preferences decide whether logos are used. Several tests build up store contents from one case
 * to the next, so the order of their cases matters.
 */
#include <gtest/gtest.h>

#include <future>

#include "ipc/dispatch.h"
#include "mail/avatars/avatar.h"
#include "mail/avatars/reader_prefs.h"
#include "mail/host/host_state.h"
#include "mail/store/kv.h"
#include "support/mail_fixture.h"
#include "support/test_app.h"

namespace tevra {
namespace {

// A blank name falls back to the address. A piece whose first character is no letter or digit is
// skipped, so "(team) alpha" gives "A", and at most two pieces count. When nothing usable is found
// the result is a question mark. The literal "stra\xc3\x9f" "e" is split because the e would
// otherwise be read as a further hex digit.
TEST(AvatarInitials, PicksLeadingAlphanumericsOfPieces) {
  struct Case {
    std::optional<std::string> name;
    std::string email;
    std::string want;
  } cases[] = {
      {"Jane Doe", "x@y.z", "JD"},
      {"  ", "jane.doe@example.org", "JD"},
      {"\xc3\xa9lodie", "e@x.org", "\xc3\x89"},
      {"(team) alpha", "e@x.org", "A"},
      {"---", "-a@-b.-c", "?"},
      {std::nullopt, "bob_smith@example.org", "BS"},
      {"stra\xc3\x9f" "e", "", "S"},
      {"\xc3\x9f" "x y", "", "SSY"},  // upper-casing may lengthen a character
      {"Ann Bea Cid", "", "AB"},
      {"42 things", "", "4T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(avatar_initials(c.name, c.email), c.want);
  }
}

// The text after the last at sign is taken, freed of brackets and a trailing dot, and lower-cased.
// Names without a dot, numeric addresses, empty labels and underscores give nothing, nor does a
// label of 64 characters, as DNS allows 63.
TEST(SenderDomain, AcceptsOnlyHostNames) {
  struct Case {
    std::string email;
    std::optional<std::string> want;
  } cases[] = {
      {"a@Example.COM", "example.com"},
      {" <a@Shop.Example.org.>> ", "shop.example.org"},
      {"<a@Shop.Example.org.>", "shop.example.org"},
      {"no-at-sign", std::nullopt},
      {"a@localhost", std::nullopt},
      {"a@10.0.0.1", std::nullopt},
      {"a@x..com", std::nullopt},
      {"a@-bad.com", std::nullopt},
      {"a@ok-.com", "ok-.com"},
      {"a@b@c.io", "c.io"},
      {"a@under_score.com", std::nullopt},
      {"a@" + std::string(64, 'x') + ".com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(sender_domain(c.email), c.want);
  }
  EXPECT_TRUE(is_free_mail_domain("gmail.com"));
  EXPECT_FALSE(is_free_mail_domain("example.com"));
}

// One leftover byte is padded with two equals signs, two with one, and three need none. The
// slashes in the last case show the standard alphabet, not the URL one used for OAuth tokens.
TEST(AvatarDataUrl, Base64WithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xff\xfe\xfd\xfc"), "//79/A==");
  EXPECT_EQ(avatar_data_url("image/png", "foo"), "data:image/png;base64,Zm9v");
}

// The cases share one store and one fetch counter and run in order: the logo fetched for
// new.example by one case is found in the cache by the next.
TEST(ResolveAvatar, ContactThenCachedLogoThenInitials) {
  test::MailFixture fx;
  const std::int64_t now = 1'800'000'000'000;
  // Times are in milliseconds, so this is 24 × 3600 × 1000.
  const std::int64_t day = 86'400'000;
  ASSERT_TRUE(upsert_avatar(fx.store(), "logo.example", "image/png", std::string("PNG"), now - day));
  // A row of kind "none" remembers that a domain has no logo, which spares a new fetch while the
  // row is fresh.
  ASSERT_TRUE(upsert_avatar(fx.store(), "miss.example", "none", std::nullopt, now - day));
  // At 31 days this row is too old to use, while the rows of one day above are still served.
  ASSERT_TRUE(upsert_avatar(fx.store(), "stale.example", "image/png", std::string("OLD"), now - 31 * day));
  int fetches = 0;
  // Stands in for the network and counts its calls. Returning nothing for stale.example plays a
  // failed fetch.
  LogoFetcher fetcher = [&](const std::string& domain) -> std::optional<FetchedLogo> {
    ++fetches;
    if (domain == "stale.example") return std::nullopt;
    return FetchedLogo{"image/x-icon", "ICO"};
  };
  struct Case {
    const char* name;
    AvatarRequest request;
    bool logos;
    AvatarView::Kind kind;
    std::string value;
    // A running total over the cases so far, not the number for this case. It stays at 0 for the
    // free mail address, whose domain is not looked up.
    int fetches_after;
  } cases[] = {
      {"contact wins even without logos", {"a@logo.example", "Ann", "https://photo.example/a.jpg"}, false,
       AvatarView::Kind::Contact, "https://photo.example/a.jpg", 0},
      {"http photo ignored", {"a@logo.example", "Ann", "http://photo.example/a.jpg"}, true, AvatarView::Kind::Logo,
       "data:image/png;base64,UE5H", 0},
      {"logos off", {"a@logo.example", "Ann", std::nullopt}, false, AvatarView::Kind::Initials, "A", 0},
      {"cached miss", {"a@miss.example", "Ann Bee", std::nullopt}, true, AvatarView::Kind::Initials, "AB", 0},
      {"free mail", {"a@gmail.com", "Ann", std::nullopt}, true, AvatarView::Kind::Initials, "A", 0},
      {"not cached: fetched", {"a@new.example", "Ann", std::nullopt}, true, AvatarView::Kind::Logo,
       "data:image/x-icon;base64,SUNP", 1},
      {"now cached", {"a@new.example", "Ann", std::nullopt}, true, AvatarView::Kind::Logo,
       "data:image/x-icon;base64,SUNP", 1},
      {"stale and refetch fails", {"a@stale.example", "Ann", std::nullopt}, true, AvatarView::Kind::Initials, "A",
       2},
      {"stale became a miss", {"a@stale.example", "Ann", std::nullopt}, true, AvatarView::Kind::Initials, "A", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AvatarView v = resolve_avatar(fx.store(), c.request, c.logos, fetcher, now);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.value, c.value);
    EXPECT_EQ(fetches, c.fetches_after);
  }
  // The failed fetch replaced the old image with a remembered miss, which is why the last case did
  // not fetch again.
  EXPECT_EQ(fx.scalar_text("SELECT kind FROM avatars WHERE domain = 'stale.example'"), "none");
}

// Sends commands through the IPC dispatcher as the main window would, so argument reading and
// error texts are tested along with the handlers.
class ReaderCommands : public ::testing::Test {
 protected:
  // The host is registered without an engine, so a command sent before start() answers
  // "mail_not_started".
  void SetUp() override { app.states().manage(host); }
  Result<Json> call(const std::string& name, Json args) {
    // The callback shares ownership of the promise, so an answer that comes after the ten-second
    // wait still has a live object to set.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    const bool known = ipc::invoke_handler(app, name, std::move(args), ipc::Caller{"tevra://localhost", "main"},
                                           [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    // The dispatcher reports an unknown name through its return value. Returning here avoids
    // waiting for an answer that would not come.
    if (!known) return fail("unknown command");
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("test: no answer");
    return answer.get();
  }
  void start() {
    install_mail_engine(*host, std::make_shared<MailEngine>(MailEngine{"user-1", fx.folder(), fx.handle()}));
  }
  test::TestApp app;
  std::shared_ptr<MailHostState> host = std::make_shared<MailHostState>();
  test::MailFixture fx;
};

// The delay is clamped to 5 to 30 seconds: 2 and -3 are stored as 5, and 45 as 30. A missing
// senderLogos is stored as false, and an array is read by position. A fraction or a wrong type is
// refused by the argument reader instead of being adjusted.
TEST_F(ReaderCommands, SetReaderPrefsStoresTheClampedValue) {
  EXPECT_EQ(call("mail_set_reader_prefs", Json{{"prefs", Json::object()}}), Result<Json>(fail("mail_not_started")));
  start();
  struct Case {
    Json prefs;
    std::optional<std::string> stored;  // none: refused by the argument reader
  } cases[] = {
      {Json{{"undoSendSeconds", 2}}, R"({"senderLogos":false,"undoSendSeconds":5})"},
      {Json{{"undoSendSeconds", 45}, {"senderLogos", true}}, R"({"senderLogos":true,"undoSendSeconds":30})"},
      {Json{{"undoSendSeconds", -3}}, R"({"senderLogos":false,"undoSendSeconds":5})"},
      {Json::array({true, 12}), R"({"senderLogos":true,"undoSendSeconds":12})"},
      {Json{{"undoSendSeconds", 7.5}}, std::nullopt},
      {Json{{"senderLogos", "yes"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefs.dump());
    auto r = call("mail_set_reader_prefs", Json{{"prefs", c.prefs}});
    if (!c.stored) {
      ASSERT_FALSE(r);
      // rfind with position 0 can match just at the start, so this tests a prefix; the reader's
      // own reason follows it.
      EXPECT_EQ(r.error().rfind("invalid args `prefs` for command `mail_set_reader_prefs`", 0), 0u) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(fx.scalar_text("SELECT value FROM kv WHERE key = 'reader_prefs_v1'"), *c.stored);
  }
}

TEST_F(ReaderCommands, AvatarValidatesAndFallsBackToInitials) {
  const Json ann = Json{{"email", "ann@logo.example"}, {"name", "Ann Lee"}};
  EXPECT_EQ(call("mail_avatar", ann), Result<Json>(fail("mail_not_started")));
  start();
  // The command reads the real clock, so the row is stamped far in the future to keep it from
  // going stale however late the test runs.
  ASSERT_TRUE(upsert_avatar(fx.store(), "logo.example", "image/png", std::string("PNG"), 1'000'000'000'000'000));
  // No preferences are stored yet, so logos are off and the cached image is not used.
  EXPECT_EQ(call("mail_avatar", ann)->dump(), R"({"kind":"initials","initials":"AL"})");
  // Written straight to the store with the engine already running: the next call has to pick up
  // the new value.
  fx.kv("reader_prefs_v1", R"({"senderLogos":true,"undoSendSeconds":10})");
  EXPECT_EQ(call("mail_avatar", ann)->dump(), R"({"kind":"logo","dataUrl":"data:image/png;base64,UE5H"})");
  // An unreadable stored value behaves as the defaults: no logos.
  fx.kv("reader_prefs_v1", "not json");
  EXPECT_EQ(call("mail_avatar", ann)->dump(), R"({"kind":"initials","initials":"AL"})");

  const std::string photo = "https://p.example/" + std::string(2048 - 18, 'x');
  EXPECT_EQ(call("mail_avatar", Json{{"email", "a@b.c"}, {"contactPhoto", photo}})->dump(),
            Json({{"kind", "contact"}, {"url", photo}}).dump());
  // One character more and the photo is ignored, but the request is still answered. The null name
  // counts as absent, so the initials come from the address.
  EXPECT_EQ(call("mail_avatar", Json{{"email", "a@b.c"}, {"contactPhoto", photo + "x"}, {"name", nullptr}})->dump(),
            R"({"kind":"initials","initials":"AB"})");
  // An address may have 320 characters; at 321 the whole request is refused, unlike an overlong
  // photo.
  EXPECT_TRUE(call("mail_avatar", Json{{"email", std::string(320, 'a')}}));
  EXPECT_EQ(call("mail_avatar", Json{{"email", std::string(321, 'a')}}), Result<Json>(fail("invalid_input")));
  EXPECT_EQ(call("mail_avatar", Json{{"email", "a"}, {"name", std::string(513, 'n')}}),
            Result<Json>(fail("invalid_input")));
  // The email is the one argument that can't be left out.
  EXPECT_FALSE(call("mail_avatar", Json::object()));
}

}  // namespace
}  // namespace tevra
