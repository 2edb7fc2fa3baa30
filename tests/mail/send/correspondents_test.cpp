// Address suggestions from a real mail database: what matches, how entries rank and what is
// never suggested.
#include <gtest/gtest.h>

#include "mail/host/host_state.h"
#include "mail/send/correspondents.h"
#include "support/mail_fixture.h"

namespace tevra::send {
namespace {

class Correspondents : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc", "me@example.com");
    inbox = fx.mailbox("acc", "INBOX", "inbox");
    sent = fx.mailbox("acc", "Sent", "sent");
    sent2 = fx.mailbox("acc", "Sent Old", "sent");
    from("Me Myself", "ME@example.com");
    from("Me Myself", "me@example.com");
    from("Ann", "ann@example.com");
    from("Annabel", "ann@example.com");
    from("Bob Annex", "bob@example.com");
    from("", "carol@x.org");
    from("", "%deal@shop.example");
    from("", "a_b@x.org");
    from("Zed Banana", "zed@x.org");
    fx.message({.account = "acc", .thread = "t-sent", .mailboxes = {sent, sent2}, .from_email = "me@example.com",
                .to_json = R"([{"name":"Dora","email":" DORA@d.example "}])"});
    // The same kind of To list, but in the inbox: its address must not become a suggestion, since
    // this mail was not sent by the user.
    fx.message({.account = "acc", .thread = "t-in", .mailboxes = {inbox}, .from_email = "zz@x.org",
                .to_json = R"([{"name":"","email":"hidden@d.example"}])"});
    install_mail_engine(host, std::make_shared<MailEngine>(MailEngine{"u", fx.folder(), fx.handle()}));
  }
  // Each call raises n and so gets a thread of its own, t1, t2 and so on; no two of these messages
  // belong to one conversation.
  void from(const std::string& name, const std::string& email) {
    fx.message({.account = "acc", .thread = "t" + std::to_string(++n), .mailboxes = {inbox}, .from_name = name,
                .from_email = email});
  }
  // Flattens the answer to "email|name|count " for each entry, with a space after the last one
  // too, or to "error: " and the error name. One string comparison then covers content, order and
  // number of entries.
  std::string ask(const std::string& prefix, std::uint32_t limit = 10) {
    auto r = run_correspondents(host, {prefix, limit});
    if (!r) return "error: " + r.error();
    std::string out;
    for (const auto& c : *r)
      out += c["email"].get<std::string>() + "|" + c["name"].get<std::string>() + "|" + std::to_string(c["count"].get<std::int64_t>()) + " ";
    return out;
  }
  test::MailFixture fx;
  MailHostState host;
  std::string inbox, sent, sent2;
  int n = 0;
};

// The prefix is trimmed and its case ignored, and it must start an address or a word of a name, so
// "nana" does not find Banana. The characters % and _ stand for themselves: as wildcards they
// would match nearly every entry.
TEST_F(Correspondents, MatchingAndRankingTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ann", "ann@example.com|Annabel|2 bob@example.com|Bob Annex|1 "},  // address, then a later word of a name
      {"  ANN ", "ann@example.com|Annabel|2 bob@example.com|Bob Annex|1 "},
      {"me", ""},                      // the user's own address, whatever its case
      {"dora", "dora@d.example|Dora|2 "},  // a sent To counts once per sent mailbox
      {"hidden", ""},                  // To of mail that was not sent
      {"%", "%deal@shop.example||1 "},
      {"_", ""},
      {"a_", "a_b@x.org||1 "},
      {"nana", ""},                    // inside a word only
      {"   ", ""},
  };
  for (const auto& [prefix, want] : cases) EXPECT_EQ(ask(prefix), want) << "'" << prefix << "'";
}

TEST_F(Correspondents, CaseIsFoldedBeyondAscii) {
  from("\u00c9mile Zola", "emile@zola.example");
  from("", "\u00c9LODIE@x.example");
  from("\u039f\u03b4\u03c5\u03c3\u03c3\u03b5\u03cd\u03c2", "odysseus@ithaca.example");  // Greek capitals
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\u00e9mile", "emile@zola.example|\u00c9mile Zola|1 "},
      {"\u00c9MILE", "emile@zola.example|\u00c9mile Zola|1 "},
      {"\u00e9lodie", "\u00e9lodie@x.example||1 "},
      {"\u03bf\u03b4\u03c5", "odysseus@ithaca.example|\u039f\u03b4\u03c5\u03c3\u03c3\u03b5\u03cd\u03c2|1 "},
  };
  for (const auto& [prefix, want] : cases) EXPECT_EQ(ask(prefix), want) << "'" << prefix << "'";
}

TEST_F(Correspondents, LimitsAndErrors) {
  // A limit of 0 still gives one entry, the top-ranked one, and not an empty list.
  EXPECT_EQ(ask("a", 0), "ann@example.com|Annabel|2 ");
  // A limit of 500 is accepted without an error, but the answer may hold at most 50 entries.
  auto many = run_correspondents(host, {"a", 500});
  ASSERT_TRUE(many);
  EXPECT_LE(many->size(), 50u);
  // Length is checked before trimming: 257 spaces are an error, while 256 are allowed and then
  // trimmed to an empty prefix, which matches nothing.
  EXPECT_EQ(ask(std::string(257, ' ')), "error: invalid_prefix");
  EXPECT_EQ(ask(std::string(256, ' ')), "");
  // This has to come last, since without the engine every later question gets the same error.
  take_mail_engine(host);
  EXPECT_EQ(ask("a"), "error: mail_not_started");
}

}  // namespace
}  // namespace tevra::send
