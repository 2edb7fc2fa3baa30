/*
 * Exercises the account commands against the mail host of AccountHostFixture: connecting, changing
 * the history depth, syncing, storing classify items and listing accounts. A command is usually
 * judged from two sides, by what it stored, read through db() and kv_get, and by the tasks the
 * recorder saw started. The listing tests insert rows by SQL instead, so that a case can set a
 * column directly and list_accounts_json has to derive the shown field from it. The last two tests
 * need no host: they check how a password connect is planned and the rules for providers, ids and
 * hues.
 */
#include <gtest/gtest.h>

#include "mail/accounts/account_fixture.h"
#include "mail/accounts/connect_password.h"
#include "mail/actor/running_account.h"
#include "mail/host/account_requests_host.h"
#include "mail/store/kv.h"

namespace tevra {
namespace {

using test::AccountHostFixture;

TEST_F(AccountHostFixture, connect_stores_row_servers_credential_and_starts_the_task) {
  auto view = connect("ann@x.org", "pw", "sixMonths");
  ASSERT_TRUE(view) << view.error();
  auto json = account_view_json(*view);
  // The keys are collected in the order the object holds them, so the comparison fixes the order
  // of the fields as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "address", "displayName", "provider", "hue", "syncState",
                                            "backfillProgress", "lastError", "historyDepth", "lastSyncedMs", "push",
                                            "historyHeld", "withheldCount", "withheldBreaking", "backfillWaitsOn"}));
  EXPECT_EQ(json["id"], "imap:ann@x.org");
  EXPECT_EQ(json["hue"], account_hue("imap:ann@x.org"));
  EXPECT_EQ(json["syncState"], "first_sync");
  EXPECT_EQ(json["historyDepth"], "sixMonths");
  EXPECT_EQ(json["push"], false);
  EXPECT_EQ(credential("imap:ann@x.org"), R"({"kind":"password","password":"pw"})");
  // The servers are kept apart from the account row under a key of their own. A later start
  // depends on this entry: an account without it gets no task.
  EXPECT_EQ(kv_get(*store(), "account_endpoints:imap:ann@x.org")->value_or(""),
            R"({"id":"imap:ann@x.org","provider":"imap","email":"ann@x.org",)"
            R"("imap":{"host":"imap.example.org","port":993},"smtp":{"host":"smtp.example.org","port":465}})");
  EXPECT_EQ(recorder.started_ids(), std::vector<std::string>{"imap:ann@x.org"});
  // The first event waiting must be the connect's own sync_status; the variant check fails if the
  // bus had nothing to give.
  auto got = events.try_recv();
  ASSERT_TRUE(std::holds_alternative<MailEvent>(got));
  EXPECT_EQ(mail_event_json(std::get<MailEvent>(got)),
            Json::parse(R"({"kind":"sync_status","accountId":"imap:ann@x.org","state":"first_sync","progress":null})"));
}

TEST_F(AccountHostFixture, connecting_again_keeps_one_row_and_its_first_creation_time) {
  ASSERT_TRUE(connect("ann@x.org", "first"));
  // A second account is needed for the order check below, which would prove nothing on a list of
  // one.
  ASSERT_TRUE(connect("zed@x.org", "z"));
  auto created = db().scalar("SELECT created_at_ms FROM accounts WHERE id = 'imap:ann@x.org'");
  // Moves the row away from its freshly connected state, so the checks below show that connecting
  // again resets the sync state and clears the error.
  db().exec("UPDATE accounts SET sync_state = 'idle', last_error = 'x' WHERE id = 'imap:ann@x.org'");
  auto again = connect("ann@x.org", "second", "everything");
  ASSERT_TRUE(again);
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM accounts"), 2);
  EXPECT_EQ(db().scalar("SELECT created_at_ms FROM accounts WHERE id = 'imap:ann@x.org'"), created);
  EXPECT_EQ(again->sync_state, "first_sync");
  EXPECT_FALSE(again->last_error);
  EXPECT_EQ(std::string(history_depth_text(again->history_depth_days)), "everything");
  EXPECT_EQ(password_of("imap:ann@x.org"), "second");
  // The first account keeps its place in the list.
  EXPECT_EQ((*list_accounts_json(host))[0]["id"], "imap:ann@x.org");
  // Three connects start three tasks. The first one belongs to this account's earlier connect and
  // must be cancelled, or two tasks would work on the same account.
  ASSERT_EQ(recorder.tasks.size(), 3u);
  EXPECT_TRUE(recorder.tasks[0]->cancelled);
}

TEST_F(AccountHostFixture, connect_refusals_store_nothing) {
  auto bad_depth = connect("ann@x.org", "s", "weekly");
  EXPECT_EQ(bad_depth.error(), "invalid_history_depth");
  // The caller names the user it expects the host to run for. With another user running, the
  // connect is answered like one on a stopped host, so the account is not stored under the wrong
  // user.
  auto other_user = finish_account_connect(
      host, {.account = imap_account("ann@x.org"), .credential = PasswordCredential{"s"}, .expected_user_id = "someone-else"},
      &bus);
  EXPECT_EQ(other_user.error(), "mail_not_started");
  // Checked after both refusals: neither the bad depth nor the wrong user may leave a credential
  // or a row behind.
  EXPECT_FALSE(credential("imap:ann@x.org"));
  EXPECT_TRUE(list_accounts_json(host)->empty());
  stop_mail_host(host);
  EXPECT_EQ(connect("ann@x.org").error(), "mail_not_started");
}

TEST_F(AccountHostFixture, history_depth_is_stored_and_the_task_restarted) {
  ASSERT_TRUE(connect("ann@x.org"));
  struct Case {
    const char* id;
    const char* depth;
    std::string answer;  // the history depth shown, or the error
  };
  // The cases run in order on one account. Depth words are case-sensitive, so sixmonths is
  // refused, and a blank id is invalid while a well-formed but unknown one is not found.
  const Case cases[] = {
      {"imap:ann@x.org", "everything", "everything"}, {"imap:ann@x.org", "threeMonths", "threeMonths"},
      {"imap:ann@x.org", "sixmonths", "invalid_history_depth"}, {"imap:nobody@x.org", "sixMonths", "account_not_found"},
      {"  ", "sixMonths", "invalid_id"},
  };
  for (const auto& c : cases) {
    auto tasks_before = recorder.tasks.size();
    auto r = set_history_depth(host, c.id, c.depth);
    EXPECT_EQ(r ? std::string(history_depth_text(r->history_depth_days)) : r.error(), c.answer) << c.id << " " << c.depth;
    // Only an accepted change restarts the task; a refusal must leave the running one alone.
    EXPECT_EQ(recorder.tasks.size(), tasks_before + (r ? 1 : 0));
  }
  // The last accepted depth was threeMonths, stored as 90 days, and the three refusals after it
  // did not change it.
  EXPECT_EQ(db().scalar("SELECT history_depth_days FROM accounts"), 90);
}

// A wider window leaves no folder counted as holding it (the account is not held, online or not)
// and asks the restarted task for its older mail, which is owed from then on, also to a program
// started again before the task took it up; a narrower or equal one changes none of it.
TEST_F(AccountHostFixture, a_wider_history_depth_reopens_the_folders_and_asks_for_older_mail) {
  ASSERT_TRUE(connect("ann@x.org"));
  auto fx = db();
  struct Case {
    const char* from;  // history_depth_days as stored
    const char* to;
    bool grows;
  };
  // NULL means no limit, so nothing is wider than it and neither change from NULL grows. From 180
  // days, everything grows, while sixMonths is the same 180 days and does not.
  const Case cases[] = {
      {"90", "twelveMonths", true},  {"180", "everything", true},  {"90", "sixMonths", true},
      {"365", "threeMonths", false}, {"180", "sixMonths", false}, {"NULL", "twelveMonths", false},
      {"NULL", "everything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    // The cases share one account, so folders and the owed mark are cleared each time. A mark left
    // by a growing case would make the next narrower one count 1 instead of 0.
    fx.exec("DELETE FROM mailboxes");
    fx.exec("DELETE FROM kv WHERE key = 'backfill_owed:imap:ann@x.org'");
    fx.exec(std::string("UPDATE accounts SET sync_state = 'offline', history_depth_days = ") + c.from);
    // Two finished folders and one never synced. The states are pasted into the SQL as they stand,
    // hence the quotes inside 'done' and the bare NULL.
    const std::pair<const char*, const char*> folders[] = {{"A", "'done'"}, {"B", "'done'"}, {"C", "NULL"}};
    for (const auto& [path, state] : folders)
      fx.exec(std::string("INSERT INTO mailboxes (id, account_id, path, name, role, backfill_state) VALUES "
                          "('imap:ann@x.org|") + path + "', 'imap:ann@x.org', '" + path + "', '" + path +
              "', 'custom', " + state + ")");
    // Starting out held is the precondition: otherwise a false afterwards would not show that the
    // change reopened anything. Folder C has no mark and does not count against it.
    ASSERT_TRUE((*list_accounts_json(host))[0]["historyHeld"]);

    auto view = set_history_depth(host, "imap:ann@x.org", c.to);
    ASSERT_TRUE(view) << view.error();
    // The view returned by the command and the list read afterwards must agree.
    EXPECT_EQ(view->history_held, !c.grows);
    EXPECT_EQ((*list_accounts_json(host))[0]["historyHeld"], !c.grows);
    // Joins the states of A, B and C into one text. group_concat skips NULL, so without coalesce
    // the unsynced folder would vanish from it. That folder stays unmarked either way: widening
    // reopens only the ones that were done.
    EXPECT_EQ(fx.scalar_text("SELECT group_concat(coalesce(backfill_state, 'none'), ',') FROM "
                             "(SELECT backfill_state FROM mailboxes ORDER BY path)"),
              c.grows ? "pending,pending,none" : "done,done,none");
    ASSERT_FALSE(recorder.tasks.empty());
    // The task is restarted in both cases; what differs is whether it is told to fetch older mail.
    EXPECT_EQ(recorder.tasks.back()->inputs.request, c.grows ? StartRequest::backfill : StartRequest::none);
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key = 'backfill_owed:imap:ann@x.org'"), c.grows ? 1 : 0);
  }
}

// The page's ask for older mail makes the history owed at once, before any run takes it up: a
// program killed before then still takes it up when started again. Opening a folder owes nothing.
TEST_F(AccountHostFixture, an_ask_for_older_mail_is_kept_before_any_run) {
  ASSERT_TRUE(connect("ann@x.org"));
  const std::string id = "imap:ann@x.org";
  // The entry is built and registered by hand, with no run behind it. Whatever is owed afterwards
  // can therefore come only from the ask itself.
  auto entry = std::make_shared<RunningAccount>();
  entry->context = std::make_shared<AccountContext>();
  entry->context->account_id = id;
  entry->context->store = store();
  // The guard returned by lock_ignoring_poison is a temporary that lives to the end of this
  // statement, so the engine stays locked while the entry is registered.
  register_running_account(*as_mail_host(*host.engine.lock_ignoring_poison())->registry, id, entry);
  // Not owned: the fixture's host outlives the requests, which hold it weakly.
  const std::shared_ptr<MailHostState> shared(&host, [](MailHostState*) {});
  auto requests = make_host_account_requests(shared);
  const auto owed = [&] { return db().scalar("SELECT COUNT(*) FROM kv WHERE key = 'backfill_owed:" + id + "'"); };

  // With a mailbox id the request opens that one folder; with nullopt it asks for older mail of
  // the whole account, and only this second form leaves a mark in kv.
  ASSERT_TRUE(requests->queue_ondemand_sync(id, id + "|INBOX"));
  EXPECT_EQ(owed(), 0);
  ASSERT_TRUE(requests->queue_ondemand_sync(id, std::nullopt));
  EXPECT_EQ(owed(), 1);
  // The ask has to reach the registered account in memory too, so that a live run can take it up
  // without reading the store.
  EXPECT_TRUE(backfill_waiting(*entry));
}

TEST_F(AccountHostFixture, sync_now_restarts_one_or_every_account) {
  ASSERT_TRUE(connect("a@x.org"));
  ASSERT_TRUE(connect("b@x.org"));
  // Forgets the tasks of the two connects, so that started_ids lists only what sync_now starts.
  recorder.tasks.clear();
  ASSERT_TRUE(sync_now(host, std::nullopt));
  EXPECT_EQ(recorder.started_ids(), (std::vector<std::string>{"imap:a@x.org", "imap:b@x.org"}));
  ASSERT_TRUE(sync_now(host, "imap:b@x.org"));
  EXPECT_EQ(recorder.started_ids().back(), "imap:b@x.org");
  EXPECT_EQ(sync_now(host, "imap:c@x.org").error(), "account_not_found");
  // An id of 513 characters is refused for its length, with a different answer from the one for an
  // unknown account.
  EXPECT_EQ(sync_now(host, std::string(513, 'a')).error(), "invalid_id");

  // Without stored servers the account is left without a task.
  ASSERT_TRUE(kv_delete(*store(), "account_endpoints:imap:a@x.org"));
  testing::internal::CaptureStderr();
  // The command still succeeds; that the account was passed over is told only on standard error.
  ASSERT_TRUE(sync_now(host, "imap:a@x.org"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mail] imap:a@x.org: no endpoints; skipped\n");
  // The task that ran before is gone as well, so the account does not go on with servers that are
  // no longer stored.
  EXPECT_EQ(running_account_task_ids(host), std::vector<std::string>{"imap:b@x.org"});
}

TEST_F(AccountHostFixture, classify_items_are_stored_as_received_and_swapped_in) {
  auto items = Json::parse(R"([1, {"id":"p","kind":"priority_person","value":{"address":"Boss@x.org"}}])");
  ASSERT_TRUE(set_classify_items(host, items));
  EXPECT_EQ(kv_get(*store(), "classify_items_v1")->value_or(""),
            R"([1,{"id":"p","kind":"priority_person","value":{"address":"Boss@x.org"}}])");
  EXPECT_EQ(running_classify_config(host)->priority_people, std::set<std::string>{"boss@x.org"});

  Json many = Json::array();
  // 10000 items are the most that is accepted. One more is refused as a whole, and the text stored
  // for the 10000 stays.
  for (int i = 0; i < 10000; ++i) many.push_back(i);
  EXPECT_TRUE(set_classify_items(host, many));
  const auto stored = json_text(many);
  many.push_back(0);
  EXPECT_EQ(set_classify_items(host, many).error(), "too_many_items");
  EXPECT_EQ(kv_get(*store(), "classify_items_v1")->value_or(""), stored);

  // An empty list is a value of its own: it is stored as [] and takes the running config back to
  // its defaults.
  ASSERT_TRUE(set_classify_items(host, Json::array()));
  EXPECT_EQ(kv_get(*store(), "classify_items_v1")->value_or(""), "[]");
  EXPECT_EQ(*running_classify_config(host), ClassifyConfig{});

  // The stored list is what the next start uses.
  ASSERT_TRUE(set_classify_items(host, items));
  // Stopping first discards the running config, so what the host uses after start_user can have
  // come only from the store.
  stop_mail_host(host);
  EXPECT_EQ(set_classify_items(host, items).error(), "mail_not_started");
  start_user("u");
  EXPECT_EQ(running_classify_config(host)->priority_people, std::set<std::string>{"boss@x.org"});
}

TEST_F(AccountHostFixture, account_rows_read_back_by_their_ranges) {
  auto fx = db();
  struct Case {
    const char* days;
    const char* progress;
    const char* push;
    const char* depth;
    Json progress_json;
    bool push_json;
  };
  // Days show as the nearest named depth that covers them: 30 and 90 as threeMonths, 91 and 180 as
  // sixMonths, 181 and 400 as twelveMonths, and NULL as everything. For push, 1 and 2 both read as
  // true, 0 and NULL as false.
  const Case cases[] = {
      {"NULL", "NULL", "NULL", "everything", nullptr, false}, {"30", "0.5", "0", "threeMonths", 0.5, false},
      {"90", "1", "1", "threeMonths", 1.0, true},             {"91", "NULL", "2", "sixMonths", nullptr, true},
      {"180", "NULL", "NULL", "sixMonths", nullptr, false},   {"181", "NULL", "NULL", "twelveMonths", nullptr, false},
      {"400", "NULL", "NULL", "twelveMonths", nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter also serves as creation time. The list comes back in that order, so entry i can
    // be compared with case i.
    std::string id = "a" + std::to_string(++n);
    fx.exec("INSERT INTO accounts (id, address, provider, created_at_ms, history_depth_days, backfill_progress, push)"
            " VALUES ('" + id + "', 'x', 'imap', " + std::to_string(n) + ", " + c.days + ", " + c.progress + ", " +
            c.push + ")");
  }
  auto list = *list_accounts_json(host);
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["historyDepth"], cases[i].depth) << i;
    EXPECT_EQ(list[i]["backfillProgress"], cases[i].progress_json) << i;
    EXPECT_EQ(list[i]["push"], cases[i].push_json) << i;
  }
  // This has to stay the last step, since the text in the number column makes the list unreadable
  // from here on.
  fx.exec("UPDATE accounts SET hue = 'red' WHERE id = 'a1'");
  EXPECT_FALSE(list_accounts_json(host));  // a wrongly typed column fails the whole list
}

// Whether asking for older mail would fetch anything, from the folders' backfill marks.
TEST_F(AccountHostFixture, history_is_held_once_every_marked_folder_is_done) {
  auto fx = db();
  struct Case {
    const char* name;
    const char* state;
    std::vector<const char*> folders;  // each folder's backfill_state, "NULL" for a folder never synced
    bool held;
  };
  // Held needs three things at once: at least one marked folder, no marked folder still pending,
  // and a first sync that is over. So done, done, NULL is held, while a single done folder during
  // first_sync is not.
  const Case cases[] = {
      {"no folder synced yet", "idle", {}, false},
      {"only folders never synced", "idle", {"NULL", "NULL"}, false},
      {"every synced folder done", "idle", {"done", "done", "NULL"}, true},
      {"one folder still has older mail", "backfilling", {"done", "pending"}, false},
      {"a stopped backfill", "idle", {"pending"}, false},
      {"the first sync is still running", "first_sync", {"done"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets an account of its own, and one list at the end judges them all, so a folder
    // counted for the wrong account would show up too.
    const std::string id = "h" + std::to_string(++n);
    fx.exec("INSERT INTO accounts (id, address, provider, created_at_ms, sync_state) VALUES ('" + id + "', 'x', 'imap', " +
            std::to_string(n) + ", '" + c.state + "')");
    int f = 0;
    for (const char* state : c.folders) {
      const std::string box = id + "|F" + std::to_string(++f);
      // NULL has to go in without quotes; quoted, it would be stored as a text and the folder
      // would count as marked.
      const std::string value = std::string(state) == "NULL" ? "NULL" : "'" + std::string(state) + "'";
      fx.exec("INSERT INTO mailboxes (id, account_id, path, name, role, backfill_state) VALUES ('" + box + "', '" + id +
              "', 'F" + std::to_string(f) + "', 'F', 'custom', " + value + ")");
    }
  }
  auto list = *list_accounts_json(host);
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["historyHeld"], cases[i].held) << cases[i].name;
}

// How many messages an account's servers keep back: every UID of every run of its folders, and
// only its own. A stored run that is no run of UIDs (backwards, below 1, past the last UID, not a
// number) counts nothing, so the count is never below zero.
TEST_F(AccountHostFixture, the_accounts_answer_counts_the_messages_kept_back) {
  auto fx = db();
  // The bounds are texts because they are pasted into the SQL, which lets a case store a negative
  // number or a quoted word.
  struct Run {
    int folder;
    std::string first, last;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::int64_t count;
  };
  // Both ends of a run count: 1 to 10 is ten messages, and with 100 to 100 and 5 to 5 that makes
  // 12. UIDs end at 4294967295, the largest 32-bit number. A run that crosses a limit is dropped
  // whole and not trimmed, so 0 to 2 counts 0, not 2.
  const Case cases[] = {
      {"nothing kept back", {}, 0},
      {"one message", {{1, "7", "7"}}, 1},
      {"runs in two folders", {{1, "1", "10"}, {1, "100", "100"}, {2, "5", "5"}}, 12},
      {"a million in one run", {{1, "1", "1000000"}}, 1'000'000},
      {"a run stored backwards", {{1, "10", "3"}}, 0},
      {"a backwards run beside a good one", {{1, "1000", "1"}, {2, "5", "6"}}, 2},
      {"runs below UID 1 or past the last UID", {{1, "-5", "-1"}, {1, "0", "2"}, {2, "4294967290", "4294967300"}}, 0},
      {"a run that is no number", {{1, "'x'", "'y'"}, {2, "3", "'z'"}}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "w" + std::to_string(++n);
    fx.exec("INSERT INTO accounts (id, address, provider, created_at_ms) VALUES ('" + id + "', 'x', 'imap', " +
            std::to_string(n) + ")");
    // Every account gets both folders even if its case uses one or none, so the runs always have a
    // mailbox to belong to.
    for (int f : {1, 2})
      fx.exec("INSERT INTO mailboxes (id, account_id, path, name, role) VALUES ('" + id + "|F" + std::to_string(f) +
              "', '" + id + "', 'F" + std::to_string(f) + "', 'F', 'custom')");
    for (const Run& r : c.runs)
      fx.exec("INSERT INTO withheld_ranges (mailbox_id, first_uid, last_uid) VALUES ('" + id + "|F" +
              std::to_string(r.folder) + "', " + r.first + ", " + r.last + ")");
  }
  auto list = *list_accounts_json(host);
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["withheldCount"], cases[i].count) << cases[i].name;
}

TEST(PasswordConnectPlan, checks_come_before_any_server_contact) {
  struct Case {
    PasswordConnectIn in;
    std::string answer;  // the IMAP endpoint chosen, or the error
  };
  auto in = [](std::string provider, std::string email, std::string password = "pw") {
    return PasswordConnectIn{.provider = provider, .email = email, .password = password};
  };
  // Shapes the input of a custom IMAP account, where the servers come from the user. A port left
  // out becomes 993, while a port of 0 is refused like a bad host.
  auto typed = [&](std::optional<std::string> imap, std::optional<std::string> smtp,
                   std::optional<std::uint16_t> imap_port = std::nullopt) {
    auto r = in("imap", "me@corp.example");
    r.imap_host = imap;
    r.smtp_host = smtp;
    r.imap_port = imap_port;
    return r;
  };
  // The address decides together with the provider: google_workspace with a googlemail.com address
  // becomes a gmail account, while gmail with a company domain needs OAuth. Emails and hosts are
  // trimmed and lower-cased. A password of three spaces is accepted, but an empty one, one of 1025
  // characters or one with a NUL is not; the length 3 keeps that NUL inside the string.
  const Case cases[] = {
      {in("icloud", "  Me@Me.COM "), "imap:imap.mail.me.com:993:icloud:me@me.com"},
      {in(" GMail ", "a@gmail.com"), "imap:imap.gmail.com:993:gmail:a@gmail.com"},
      {in("google_workspace", "a@googlemail.com"), "imap:imap.gmail.com:993:gmail:a@googlemail.com"},
      {in("gmail", "a@corp.example"), "oauth_required"},
      {in("outlook", "a@outlook.com"), "oauth_required"},
      {in("yahoo", "a@y.com"), "invalid_provider"},
      {in("icloud", "   "), "invalid_email"},
      {in("icloud", std::string(513, 'a')), "invalid_email"},
      {in("icloud", "a@b@me.com"), "invalid_email"},
      {in("icloud", "a@localhost"), "invalid_email"},
      {in("icloud", "@me.com"), "invalid_email"},
      {in("icloud", "a@me.com", ""), "invalid_password"},
      {in("icloud", "a@me.com", std::string(1025, 'p')), "invalid_password"},
      {in("icloud", "a@me.com", std::string("a\0b", 3)), "invalid_password"},
      {in("icloud", "a@me.com", "   "), "imap:imap.mail.me.com:993:icloud:a@me.com"},
      {typed(" Mail.Corp.Example ", "smtp.corp.example"), "imap:mail.corp.example:993:imap:me@corp.example"},
      {typed("mail.corp.example", std::nullopt), "invalid_host"},
      {typed("mail_corp.example", "smtp"), "invalid_host"},
      {typed("mail corp", "smtp"), "invalid_host"},
      {typed("mail.corp.example", "smtp", 0), "invalid_host"},
      {typed("127.0.0.1", "127.0.0.1", 10993), "imap:127.0.0.1:10993:imap:me@corp.example"},
  };
  for (const auto& c : cases) {
    auto plan = plan_password_connect(c.in);
    std::string got = plan ? "imap:" + plan->account.imap.host + ":" +
                                 std::to_string(plan->account.imap.port) + ":" + plan->account.id
                           : plan.error();
    EXPECT_EQ(got, c.answer) << c.in.provider << " / " << c.in.email;
    if (plan) {
      // The server is given the cleaned address as user name, the same one the account is stored
      // under.
      EXPECT_EQ(plan->login.user, plan->account.email);
      EXPECT_EQ(plan->login.secret, c.in.password);  // never trimmed
    }
  }
}

TEST(AccountRecords, providers_ids_and_hues) {
  // Typed input is forgiving: spaces and case are ignored, and Custom is another word for Imap.
  // parse_provider below takes the exact spelling only, so Gmail with a capital fails there.
  EXPECT_EQ(parse_provider_input(" GMail ").value(), Provider::Gmail);
  EXPECT_EQ(parse_provider_input("Custom").value(), Provider::Imap);
  EXPECT_EQ(parse_provider_input("IMAP").value(), Provider::Imap);
  EXPECT_EQ(parse_provider_input("yahoo").error(), "invalid_provider");
  EXPECT_FALSE(parse_provider("Gmail"));
  EXPECT_EQ(provider_from_address("no-at-sign"), Provider::GoogleWorkspace);
  EXPECT_EQ(make_account_id(Provider::Outlook, " Ann@Example.COM "), "outlook:ann@example.com");
  // Workspace accounts share the gmail prefix, so an address has the same id whichever of the two
  // providers was chosen.
  EXPECT_EQ(make_account_id(Provider::GoogleWorkspace, "A@corp.example"), "gmail:a@corp.example");
  // Lower-casing goes beyond ASCII: the bytes C3 84 for a capital A with dots become C3 A4. The
  // literal is split because a hex escape would otherwise take in the letter a that follows.
  EXPECT_EQ(make_account_id(Provider::Icloud, "\xC3\x84" "a@me.com"), "icloud:\xC3\xA4" "a@me.com");
  EXPECT_EQ(account_hue(""), 61);
  // The hue is the 32-bit hash modulo 360 and so lies between 0 and 359; here 3826002220 % 360 is
  // 340. The u suffix keeps the arithmetic unsigned.
  EXPECT_EQ(account_hue("a"), 0xe40c292cu % 360);  // FNV-1a of "a"
}

}  // namespace
}  // namespace tevra
