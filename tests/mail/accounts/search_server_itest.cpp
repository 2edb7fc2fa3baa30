// Server search against Dovecot (INBOX with a full-text criterion) and against
// a scripted server for Gmail's All Mail, a refreshable token, a stall, and a refused EXAMINE whose
// fault in the account's gate a later search that opens the folder ends.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "mail/accounts/account_fixture.h"
#include "mail/accounts/imap_work.h"
#include "mail/accounts/server_search.h"
#include "mail/host/folder_gate.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "peers/scripted_imap.h"
#include "support/mail_fixture.h"
#include "support/scripted_steps.h"
#include "util/time.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

std::string mail(int i, const std::string& subject, const std::string& date, const std::string& body) {
  return "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@example.org>\r\n" +
         "To: alice@example.test\r\nSubject: " + subject + "\r\n" +
         (i == 3 ? std::string() : "Message-ID: <m" + std::to_string(i) + "@example.org>\r\n") + date + "\r\n" + body;
}

// The SASL XOAUTH2 client response, base64 with padding.
std::string xoauth2(const std::string& user, const std::string& token) {
  const std::string ctrl_a(1, '\x01');
  const std::string raw = "user=" + user + ctrl_a + "auth=Bearer " + token + ctrl_a + ctrl_a;
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct SearchFixture : test::AccountHostFixture {
  peers::AsyncRunner run{30s};

  ServerSearchOptions quick(std::chrono::milliseconds limit = 10s) {
    ServerSearchOptions o;
    o.limit = limit;
    o.session.connect = 5s;
    o.session.read = 10s;
    return o;
  }
  // Connects an account at `port` with a stored credential.
  void account(const std::string& address, std::uint16_t port, const std::string& credential_json,
               Provider provider = Provider::Imap) {
    MailAccount a{.id = make_account_id(provider, address), .email = address, .imap = {"localhost", port},
                  .smtp = {"localhost", 465}, .provider = provider};
    auto credential = parse_credential(credential_json);
    ASSERT_TRUE(credential) << credential.error();
    ASSERT_TRUE(finish_account_connect(host, {.account = a, .credential = *credential}, &bus));
  }
  Result<Json> search(const std::string& account_id, const std::string& query, std::optional<std::uint32_t> limit,
                      ServerSearchOptions options) {
    auto r = run(search_server(host, {account_id, query, limit}, options));
    if (!r) return fail(r.error());
    return server_search_result_json(*r);
  }
};

TEST_F(SearchFixture, finds_inbox_messages_on_dovecot_newest_first) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  auto& dovecot = **dv;
  ASSERT_TRUE(dovecot.save("INBOX", mail(1, "Zebra one", "Date: Tue, 5 Mar 2024 10:00:00 +0000\r\n", "a zebra\r\n")));
  ASSERT_TRUE(dovecot.save("INBOX", mail(2, "Other", "Date: Wed, 6 Mar 2024 10:00:00 +0000\r\n", "nothing\r\n")));
  ASSERT_TRUE(dovecot.save("INBOX", mail(3, "Zebra three", "Date: Thu, 7 Mar 2024 10:00:00 +0000\r\n", "zebra\r\n")));
  ASSERT_TRUE(dovecot.save("INBOX", mail(4, "Zebra undated", "", "zebra\r\n")));
  ASSERT_TRUE(dovecot.save("INBOX", mail(5, "Zebra five", "Date: Mon, 4 Mar 2024 10:00:00 +0000\r\n", "zebra\r\n")));
  Json pw = Json::object();
  pw["kind"] = "password";
  pw["password"] = dovecot.password;
  account(dovecot.user, dovecot.port(), json_text(pw));
  const std::string id = "imap:alice@example.test";
  // Message 1 is also in the local database: its envelope names the local thread.
  auto fx = db();
  fx.message({.account = id, .thread = "local-thread", .message_id = "m1@example.org"});

  auto found = search(id, "  \"zebra\"\x01 ", std::nullopt, quick());
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ((*found)["status"], "ok") << found->dump();
  EXPECT_EQ((*found)["message"], nullptr);
  std::vector<std::string> subjects;
  for (const auto& e : (*found)["envelopes"]) subjects.push_back(e["subject"]);
  // By date, newest first; the undated one falls back to its arrival time (now), so it leads.
  EXPECT_EQ(subjects, (std::vector<std::string>{"Zebra undated", "Zebra three", "Zebra one", "Zebra five"}));
  const auto& one = (*found)["envelopes"][2];
  EXPECT_EQ(one["threadId"], "local-thread");
  EXPECT_EQ(one["messageKey"], "m1@example.org");
  EXPECT_EQ(one["id"], id + "|INBOX|1");
  EXPECT_EQ(one["sender"], "Sender 1");
  EXPECT_EQ(one["senderEmail"], "s1@example.org");
  EXPECT_EQ(one["timestampMs"], 1709632800000);
  const auto& three = (*found)["envelopes"][1];
  EXPECT_EQ(three["messageKey"], nullptr);
  EXPECT_EQ(three["threadId"], nullptr);

  // The limit keeps the highest UIDs.
  auto limited = search(id, "zebra", 1, quick());
  ASSERT_EQ((*limited)["envelopes"].size(), 1u);
  EXPECT_EQ((*limited)["envelopes"][0]["id"], id + "|INBOX|5");

  auto none = search(id, "okapi", std::nullopt, quick());
  EXPECT_EQ(*none, Json::parse(R"({"status":"ok","message":null,"envelopes":[]})"));
}

TEST_F(SearchFixture, argument_and_login_failures) {
  account("a@x.org", 1, R"({"kind":"password","password":"pw"})");
  struct Case {
    std::string account;
    std::string query;
    std::string answer;  // an error text, or the answer's message
  };
  const Case cases[] = {
      {"   ", "q", "invalid_id"},
      {"imap:a@x.org", "\"\\\x01\x7f", "invalid_query"},
      {" imap:a@x.org", "q", "account_not_found"},
  };
  for (const auto& c : cases) {
    auto r = search(c.account, c.query, std::nullopt, quick());
    EXPECT_EQ(r ? r->dump() : r.error(), c.answer) << c.account;
  }
  ASSERT_TRUE(delete_keychain_secret(test::kService, mail_credential_user("u", "imap:a@x.org")));
  EXPECT_EQ(*search("imap:a@x.org", "q", std::nullopt, quick()),
            Json::parse(R"({"status":"error","message":"account_secret_missing","envelopes":[]})"));
  ASSERT_TRUE(write_keychain_secret(test::kService, mail_credential_user("u", "imap:a@x.org"), R"({"kind":"imap"})"));
  auto bad = search("imap:a@x.org", "q", std::nullopt, quick());
  EXPECT_TRUE((*bad)["message"].get<std::string>().starts_with("auth_transient:secret_decode_failed:")) << bad->dump();
  // Nothing listens on port 1: the session opener's text.
  ASSERT_TRUE(write_keychain_secret(test::kService, mail_credential_user("u", "imap:a@x.org"),
                                    R"({"kind":"password","password":"pw"})"));
  auto refused = search("imap:a@x.org", "q", std::nullopt, quick());
  EXPECT_EQ((*refused)["status"], "error");
  EXPECT_TRUE((*refused)["message"].get<std::string>().starts_with("imap_connect_failed:")) << refused->dump();
  stop_mail_host(host);
  EXPECT_EQ(search("imap:a@x.org", "q", std::nullopt, quick()).error(), "mail_not_started");
}

TEST_F(SearchFixture, gmail_searches_all_mail_with_a_refreshed_token) {
  // The login must use the refreshed token.
  const std::string script = R"JSON([{"send": "* OK Gimap ready"},
      {"expect": "\\S+ AUTHENTICATE XOAUTH2"}, {"send": "+ "},
      {"expect_exact": ")JSON" + xoauth2("bob@gmail.com", "new") + R"JSON("}, {"send": "{tag} OK"},
      {"expect": "\\S+ CAPABILITY"}, {"send": "* CAPABILITY IMAP4rev1 X-GM-EXT-1 UIDPLUS"}, {"send": "{tag} OK"},
      {"expect": "\\S+ LIST \"\" \\*"},
      {"send": "* LIST (\\HasNoChildren) \"/\" \"INBOX\""},
      {"send": "* LIST (\\All \\HasNoChildren) \"/\" \"[Gmail]/All Mail\""},
      {"send": "{tag} OK"},
      {"expect": "\\S+ EXAMINE \"\\[Gmail\\]/All Mail\""}, {"send": "* OK [UIDVALIDITY 3]"}, {"send": "{tag} OK"},
      {"expect": "\\S+ UID SEARCH X-GM-RAW \"from:bob has:attachment\""}, {"send": "* SEARCH 7"}, {"send": "{tag} OK"},
      {"expect": "\\S+ UID FETCH 7 .*"},
      {"send": "* 1 FETCH (UID 7 FLAGS () INTERNALDATE \"05-Mar-2024 10:00:00 +0000\" RFC822.SIZE 10 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 2 1 NIL NIL NIL NIL) BODY[HEADER] {14}\r\nSubject: Hey\r\n)"},
      {"send": "{tag} OK"},
      {"expect": "\\S+ LOGOUT"}, {"send": "* BYE"}, {"send": "{tag} OK"}])JSON";
  auto server = peers::ScriptedImap::start(script);
  ASSERT_TRUE(server) << server.error();
  account("bob@gmail.com", (*server)->port(),
          R"({"kind":"oauth","access_token":"old","refresh_token":"r1","expires_at":0})", Provider::Gmail);
  auto options = quick();
  std::string refreshed_with;
  options.refresh = [&](const std::optional<MailOAuthClient>&,
                        std::string_view token) -> std::expected<RefreshedTokens, RefreshError> {
    refreshed_with = token;
    return RefreshedTokens{.access_token = "new", .refresh_token = std::nullopt, .expires_in = std::nullopt};
  };
  boost::asio::thread_pool pool{1};  // the credential read and the refresh run there, as in the program
  options.blocking = &pool;
  auto found = search("gmail:bob@gmail.com", "from:bob has:attachment", std::nullopt, options);
  pool.join();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["status"], "ok") << found->dump() << "\n" << testing::PrintToString((*server)->received());
  ASSERT_EQ((*found)["envelopes"].size(), 1u);
  EXPECT_EQ((*found)["envelopes"][0]["id"], "gmail:bob@gmail.com|[Gmail]/All Mail|7");
  EXPECT_EQ((*found)["envelopes"][0]["timestampMs"], 1709632800000);
  EXPECT_EQ(refreshed_with, "r1");
  auto stored = Json::parse(*credential("gmail:bob@gmail.com"));
  EXPECT_EQ(stored["access_token"], "new");
  EXPECT_EQ(stored["refresh_token"], "r1");  // kept: the answer had none
}

TEST_F(SearchFixture, a_stalling_server_ends_at_the_bound) {
  // A stall after the greeting, and a server that accepts TLS and never greets:
  // the session's own connect limit is shorter than the bound, yet the answer
  // is the bound's timeout, not a greeting failure.
  const std::vector<std::string> scripts = {R"JSON([{"send": "* OK ready"}, {"sleep": 30}])JSON",
                                            R"JSON([{"sleep": 30}])JSON"};
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    auto server = peers::ScriptedImap::start(script);
    ASSERT_TRUE(server) << server.error();
    const std::string address = "a" + std::to_string((*server)->port()) + "@x.org";
    account(address, (*server)->port(), R"({"kind":"password","password":"pw"})");
    auto options = quick(700ms);
    options.session.connect = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = search("imap:" + address, "q", std::nullopt, options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json::parse(R"({"status":"timeout","message":null,"envelopes":[]})"));
    EXPECT_LT(took, 10s);  // over 10x the bound: a loaded machine is slow
  }
}

// The running account's gate records the search's refused EXAMINE of INBOX: the folder shows it.
// Once its delay has passed, a search whose EXAMINE answers ends the fault, so the folder no longer
// shows it nor does the account's row keep it.
TEST(SearchFolderFaults, a_search_that_opens_the_folder_again_ends_its_refusal) {
  using test::scripted::rule;
  const Json rules = Json::array({
      rule(R"(\S+ LOGIN .*)", {"{tag} OK logged in"}),
      rule(R"(\S+ CAPABILITY)", {"* CAPABILITY IMAP4rev1", "{tag} OK"}),
      rule(R"(\S+ LIST "" \*)", {"* LIST () \"/\" INBOX", "{tag} OK listed"}),
      rule(R"(\S+ EXAMINE "INBOX")", {"{tag} NO [UNAVAILABLE] Mailbox is locked"}, {{"times", 1}}),
      rule(R"(\S+ EXAMINE "INBOX")", {"* 0 EXISTS", "* OK [UIDVALIDITY 5] ok", "{tag} OK [READ-ONLY] done"}),
      rule(R"(\S+ UID SEARCH TEXT "invoice")", {"* SEARCH", "{tag} OK"}),
      rule(R"(\S+ LOGOUT)", {"* BYE bye", "{tag} OK"}),
  });
  auto server = peers::ScriptedImap::start(Json::array({{{"send", "* OK ready"}}, {{"serve", rules}}}).dump());
  ASSERT_TRUE(server) << server.error();
  test::MailFixture fx;
  fx.account("acc");
  AccountContext account;
  account.account_id = "acc";
  account.store = fx.handle();
  account.folder_retry.first = 1ms;
  const std::shared_ptr<FolderGate> gate = make_folder_gate(account);
  peers::AsyncRunner run{30s};
  const auto search = [&] {
    auto r = run(imap_search_envelopes(fx.handle(), "acc", {"localhost", (*server)->port()}, {false, "u@x", "pw"},
                                       "invoice", 20, {5s, 20s}, gate));
    return r ? std::string() : r.error();
  };
  const auto fault = [&] { return folder_last_error(*account.folder_faults, "acc|INBOX"); };
  const auto kept = [&] { return fx.scalar("SELECT COUNT(*) FROM kv WHERE key = 'folder_faults:acc'"); };

  EXPECT_EQ(search(), "imap:no response: [UNAVAILABLE] Mailbox is locked");
  EXPECT_EQ(fault(), std::optional<std::string>("EXAMINE refused: [UNAVAILABLE] Mailbox is locked"));
  EXPECT_EQ(kept(), 1);
  // The delay of a millisecond passes.
  const std::int64_t refused_at = now_ms();
  while (now_ms() <= refused_at + 1) std::this_thread::sleep_for(5ms);

  EXPECT_EQ(search(), "");
  EXPECT_EQ(fault(), std::nullopt) << "the refusal outlived the folder's opening";
  EXPECT_EQ(kept(), 0);
  int examines = 0;
  for (const std::string& line : (*server)->received()) examines += line.find(" EXAMINE ") != std::string::npos;
  EXPECT_EQ(examines, 2);
}

}  // namespace
}  // namespace tevra
