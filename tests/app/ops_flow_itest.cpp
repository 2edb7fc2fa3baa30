// Thread operations through the running program against Dovecot: the command table applies them,
// the account task replays them on the server after the undo window, undo takes them back, and a
// step the server refuses ends failed with its event, to be retried or discarded.
#include <gtest/gtest.h>

#include "support/mail_probe.h"
#include "ipc/headless_test_app.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_text;
using test::eventually;
using test::on_server;
using test::raw_mail;

// A signed-in user with one Dovecot account, synced; the folders in `folders` exist on the server.
struct Program {
  std::unique_ptr<peers::Dovecot> dv;
  test::HeadlessTestApp t{4};
  std::filesystem::path db;
  std::string account;

  void start(const std::vector<std::string>& inbox, const std::vector<std::string>& folders,
             const std::map<std::string, std::vector<std::string>>& filed = {}) {
    auto started = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n"});
    ASSERT_TRUE(started) << started.error();
    dv = std::move(*started);
    std::vector<std::string> raws;
    for (const auto& id : inbox) raws.push_back(raw_mail(id));
    ASSERT_TRUE(dv->add_messages("INBOX", raws));
    for (const auto& f : folders) ASSERT_TRUE(dv->doveadm({"mailbox", "create", "-u", dv->user, f}));
    for (const auto& [folder, ids] : filed) {
      std::vector<std::string> r;
      for (const auto& id : ids) r.push_back(raw_mail(id));
      ASSERT_TRUE(dv->add_messages(folder, r));
    }
    ASSERT_TRUE(test::start_headless(t.app()));
    ASSERT_EQ(t.call("auth_set_cloud_session", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}}, 60s),
              Result<Json>(Json(nullptr)));
    ASSERT_EQ(t.call("mail_subscribe", {{"onEvent", "__CHANNEL__:9"}}, 60s), Result<Json>(Json(nullptr)));
    Json input = {{"provider", "imap"},      {"email", "alice@example.test"}, {"password", dv->password},
                  {"imapHost", "localhost"}, {"imapPort", dv->port()},        {"smtpHost", "localhost"},
                  {"smtpPort", 465},         {"historyDepth", "everything"}};
    auto view = t.call("mail_connect_password", {{"input", input}}, 60s);
    ASSERT_TRUE(view) << view.error();
    account = (*view)["id"];
    db = t.dir() / "data" / "mail" / "u1" / "mail.db";
    std::size_t total = inbox.size();
    for (const auto& [folder, ids] : filed) total += ids.size();
    ASSERT_TRUE(eventually([&] { return db_text(db, "SELECT count(*) FROM messages") == std::to_string(total); }, 60s))
        << "the account task did not sync";
  }
  std::string thread(const std::string& message_id) {
    return db_text(db, "SELECT thread_id FROM messages WHERE message_id = '" + message_id + "'");
  }
  // Applies an operation to the message's thread; answers its action id.
  std::string apply(const std::string& kind, const std::string& message_id, const std::string& folder = {}) {
    Json input = {{"kind", kind}, {"threadIds", {thread(message_id)}}};
    if (!folder.empty()) input["args"] = {{"mailboxId", account + "|" + folder}};
    auto r = t.call("mail_apply_op", {{"input", input}}, 60s);
    EXPECT_TRUE(r) << kind << " " << message_id << ": " << (r ? "" : r.error());
    return r ? (*r)["opIds"][0].get<std::string>() : std::string();
  }
  // "<state>:<attempts>" of every row of the action, in order.
  std::string rows(const std::string& action) {
    return db_text(db, "SELECT group_concat(state || ':' || attempts, ',') FROM (SELECT state, attempts FROM ops "
                       "WHERE json_extract(args_json, '$.action') = '" + action + "' ORDER BY created_at_ms, rowid)");
  }
  std::string row_id(const std::string& action) {
    return db_text(db, "SELECT id FROM ops WHERE json_extract(args_json, '$.action') = '" + action + "'");
  }
  bool settle(const std::string& action, const std::string& want) {
    return eventually([&] { return rows(action) == want; }, 120s);
  }
  std::vector<Json> op_failed_events() {
    std::vector<Json> out;
    for (const auto& line : t.lines()) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("payload") && j["payload"].is_object() &&
          j["payload"].value("kind", "") == "op_failed")
        out.push_back(j["payload"]["op"]);
    }
    return out;
  }
};

TEST(OpsFlow, operations_reach_the_server_after_the_undo_window_and_undo_takes_them_back) {
  Program p;
  p.start({"done@x", "move@x", "delete@x", "read@x", "early@x", "late@x"}, {"Work"});
  if (HasFatalFailure()) return;
  const std::string done = p.apply("done", "done@x");
  const std::string move = p.apply("move", "move@x", "Work");
  const std::string del = p.apply("delete", "delete@x");
  const std::string read = p.apply("mark_read", "read@x");
  const std::string early = p.apply("mark_read", "early@x");
  const std::string late = p.apply("mark_read", "late@x");
  // Taken back inside the window: the row is dropped and the server never hears of it.
  ASSERT_EQ(p.t.call("mail_undo_op", {{"opId", early}}, 60s), Result<Json>(Json(nullptr)));
  EXPECT_EQ(p.rows(early), "");

  for (const auto& action : {done, move, del, read, late}) EXPECT_TRUE(p.settle(action, "done:0")) << p.rows(action);
  EXPECT_EQ(on_server(*p.dv, "done@x"), "Archive()");
  EXPECT_EQ(on_server(*p.dv, "move@x"), "Work()");
  EXPECT_EQ(on_server(*p.dv, "delete@x"), "Trash()");
  EXPECT_EQ(on_server(*p.dv, "read@x"), "INBOX(\\Seen)");
  EXPECT_EQ(on_server(*p.dv, "early@x"), "INBOX()");
  EXPECT_EQ(on_server(*p.dv, "late@x"), "INBOX(\\Seen)");

  // Taken back after it ran: a reverse row runs on the server.
  ASSERT_EQ(p.t.call("mail_undo_op", {{"opId", late}}, 60s), Result<Json>(Json(nullptr)));
  EXPECT_TRUE(eventually([&] { return on_server(*p.dv, "late@x") == "INBOX()"; }, 120s)) << on_server(*p.dv, "late@x");
  EXPECT_EQ(db_text(p.db, "SELECT count(*) FROM ops WHERE kind = 'mark_unread' AND state = 'done'"), "1");
  // And the moved message comes back from Work once a sync of Work (here: the page opening it) has
  // learned the server copy's UID there.
  ASSERT_EQ(p.t.call("mail_undo_op", {{"opId", move}}, 60s), Result<Json>(Json(nullptr)));
  ASSERT_EQ(p.t.call("mail_open_folder", {{"mailboxId", p.account + "|Work"}}, 60s), Result<Json>(Json(nullptr)));
  EXPECT_TRUE(eventually([&] { return on_server(*p.dv, "move@x") == "INBOX()"; }, 120s)) << on_server(*p.dv, "move@x");
  EXPECT_TRUE(p.op_failed_events().empty());
}

TEST(OpsFlow, a_refused_step_fails_with_its_event_and_can_be_retried_or_discarded) {
  Program p;
  p.start({"retry@x", "discard@x"}, {"Gone1", "Gone2"});
  if (HasFatalFailure()) return;
  const std::string retry = p.apply("move", "retry@x", "Gone1");
  const std::string discard = p.apply("move", "discard@x", "Gone2");
  // The folders disappear on the server while the operations wait.
  ASSERT_TRUE(p.dv->doveadm({"mailbox", "delete", "-u", p.dv->user, "Gone1", "Gone2"}));
  EXPECT_TRUE(p.settle(retry, "failed:1")) << p.rows(retry);
  EXPECT_TRUE(p.settle(discard, "failed:1")) << p.rows(discard);
  ASSERT_TRUE(eventually([&] { return p.op_failed_events().size() == 2; }, 30s));
  for (const Json& op : p.op_failed_events()) {
    EXPECT_EQ(op["kind"], "move");
    EXPECT_EQ(op["state"], "failed");
    EXPECT_NE(op["lastError"].get<std::string>().find("imap:"), std::string::npos) << op.dump();
  }
  auto listed = p.t.call("mail_list_failed_ops", {}, 60s);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);

  // Retried once the folder is back: it runs.
  ASSERT_TRUE(p.dv->doveadm({"mailbox", "create", "-u", p.dv->user, "Gone1"}));
  ASSERT_EQ(p.t.call("mail_retry_op", {{"opId", p.row_id(retry)}}, 60s), Result<Json>(Json(nullptr)));
  EXPECT_TRUE(p.settle(retry, "done:0")) << p.rows(retry);
  EXPECT_EQ(on_server(*p.dv, "retry@x"), "Gone1()");

  // Discarded: the row is gone and the message shows in the inbox again, as on the server.
  ASSERT_EQ(p.t.call("mail_discard_op", {{"opId", p.row_id(discard)}}, 60s), Result<Json>(Json(nullptr)));
  EXPECT_EQ(p.rows(discard), "");
  EXPECT_EQ(db_text(p.db, "SELECT count(*) FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id "
                          "WHERE m.message_id = 'discard@x' AND mm.mailbox_id = '" + p.account + "|INBOX'"),
            "1");
  EXPECT_EQ(on_server(*p.dv, "discard@x"), "INBOX()");
}

// Three messages moved to Work and, once the move is done, expunged there by another client before
// the program synced Work: the placeholders the move left leave the folder at its next sync, and
// stay gone after another.
TEST(OpsFlow, moved_messages_another_client_expunged_leave_the_folder) {
  Program p;
  p.start({"m1@x", "m2@x", "m3@x"}, {"Work"});
  if (HasFatalFailure()) return;
  const std::string work = p.account + "|Work";
  std::vector<std::string> moves;
  for (const char* id : {"m1@x", "m2@x", "m3@x"}) moves.push_back(p.apply("move", id, "Work"));
  for (const auto& move : moves) ASSERT_TRUE(p.settle(move, "done:0")) << p.rows(move);
  ASSERT_EQ(on_server(*p.dv, "m1@x"), "Work()");
  ASSERT_EQ(db_text(p.db, "SELECT count(*) FROM message_mailboxes WHERE mailbox_id = '" + work + "' AND uid <= 0"), "3")
      << "Work was synced before the expunge";
  ASSERT_TRUE(p.dv->doveadm({"expunge", "-u", p.dv->user, "mailbox", "Work", "all"}));
  EXPECT_EQ(on_server(*p.dv, "m1@x"), "");

  const std::string listed = "SELECT count(*) FROM message_mailboxes WHERE mailbox_id = '" + work + "'";
  const std::string shown = "SELECT count(*) FROM thread_views WHERE mailbox_id = '" + work + "'";
  // The first sync of Work learns its UIDNEXT past the three copies.
  ASSERT_EQ(p.t.call("mail_open_folder", {{"mailboxId", work}}, 60s), Result<Json>(Json(nullptr)));
  ASSERT_TRUE(eventually([&] { return db_text(p.db, "SELECT uidnext FROM mailboxes WHERE id = '" + work + "'") == "4"; },
                         120s))
      << "Work was not synced";
  EXPECT_EQ(db_text(p.db, listed), "0");
  EXPECT_EQ(db_text(p.db, shown), "0");
  EXPECT_EQ(db_text(p.db, "SELECT count(*) FROM messages WHERE message_id IN ('m1@x', 'm2@x', 'm3@x')"), "0");
  // And a second sync keeps it so.
  ASSERT_EQ(p.t.call("mail_open_folder", {{"mailboxId", work}}, 60s), Result<Json>(Json(nullptr)));
  ASSERT_TRUE(eventually([&] { return db_text(p.db, listed) == "0" && db_text(p.db, shown) == "0"; }, 30s));
  EXPECT_TRUE(p.op_failed_events().empty());
}

TEST(OpsFlow, waiting_changes_survive_syncs_and_rules_act_on_new_mail) {
  Program p;
  p.start({"survive@x", "old@x"}, {"Work"}, {{"Work", {"rebind@x"}}});
  if (HasFatalFailure()) return;
  const std::string msg = "(SELECT flags FROM messages WHERE message_id = 'survive@x')";

  // A server flag change arrives while a mark-read waits: the sync writes the server's flags, the
  // waiting change is put back over them.
  const std::string read = p.apply("mark_read", "survive@x");
  ASSERT_TRUE(p.dv->doveadm({"flags", "add", "-u", p.dv->user, "\\Flagged", "mailbox", "INBOX", "header",
                             "Message-ID", "<survive@x>"}));
  ASSERT_TRUE(eventually([&] { return db_text(p.db, "SELECT " + msg + " & 2") == "2"; }, 60s))
      << "the flag change was not synced";
  EXPECT_EQ(db_text(p.db, "SELECT " + msg + " & 1"), "1") << "the sync undid the waiting mark-read";
  EXPECT_TRUE(p.settle(read, "done:0")) << p.rows(read);
  EXPECT_EQ(on_server(*p.dv, "survive@x"), "INBOX(\\Seen \\Flagged)");

  // Work is rebuilt on the server while a mark-read on its message waits: the sync moves the
  // operation to the new UIDVALIDITY and UIDs.
  const std::string rebind = p.apply("mark_read", "rebind@x");
  ASSERT_TRUE(p.dv->doveadm({"mailbox", "update", "-u", p.dv->user, "--uid-validity", "4242", "Work"}));
  ASSERT_EQ(p.t.call("mail_open_folder", {{"mailboxId", p.account + "|Work"}}, 60s), Result<Json>(Json(nullptr)));
  // Usually rebound before its first attempt; on a slow machine the first attempt may meet the new
  // UIDVALIDITY first ("uidvalidity_changed") and the rebind follows. Either way the plan moves over.
  EXPECT_TRUE(eventually([&] { return p.rows(rebind).starts_with("done:"); }, 120s)) << p.rows(rebind);
  EXPECT_EQ(db_text(p.db, "SELECT json_extract(args_json, '$.steps[0].uidvalidity') FROM ops WHERE "
                          "json_extract(args_json, '$.action') = '" + rebind + "'"),
            "4242");
  EXPECT_EQ(on_server(*p.dv, "rebind@x"), "Work(\\Seen)");

  // A mark-read rule for a sender: mail arriving from that sender is read on the server too.
  Json rule = {{"id", "r1"}, {"kind", "rule"},
               {"value", {{"conditions", {{{"field", "from"}, {"value", "news@example.test"}}}},
                          {"actions", {{{"action", "mark_read"}}}}}}};
  ASSERT_EQ(p.t.call("mail_set_classify_items", {{"items", {rule}}}, 60s), Result<Json>(Json(nullptr)));
  ASSERT_TRUE(p.dv->add_messages("INBOX", {raw_mail("news@x", "news@example.test"), raw_mail("friend@x")}));
  EXPECT_TRUE(eventually([&] { return on_server(*p.dv, "news@x") == "INBOX(\\Seen)"; }, 120s))
      << on_server(*p.dv, "news@x");
  EXPECT_EQ(db_text(p.db, "SELECT flags & 1 FROM messages WHERE message_id = 'news@x'"), "1");
  EXPECT_EQ(on_server(*p.dv, "friend@x"), "INBOX()");
  EXPECT_EQ(db_text(p.db, "SELECT count(*) FROM ops WHERE json_extract(args_json, '$.system') = 1"), "1");

  // The same kind of rule run over stored mail: a user operation with its undo window, and undo puts
  // the tabs back as well.
  Json retab = {{"id", "r2"}, {"kind", "rule"},
                {"value", {{"conditions", {{{"field", "subject_contains"}, {"value", "old@x"}}}},
                           {"actions", {{{"action", "put_in_tab"}, {"arg", "newsletters"}},
                                        {{"action", "mark_read"}}}}}}};
  ASSERT_EQ(p.t.call("mail_set_classify_items", {{"items", {rule, retab}}}, 60s), Result<Json>(Json(nullptr)));
  const std::string tab_before = db_text(p.db, "SELECT COALESCE(tab, '-') FROM messages WHERE message_id = 'old@x'");
  auto applied = p.t.call("mail_apply_rule_existing", {{"ruleId", "r2"}, {"dryRun", false}}, 60s);
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_EQ((*applied)["opIds"].size(), 1u);
  const std::string action = (*applied)["opIds"][0];
  EXPECT_EQ(db_text(p.db, "SELECT tab FROM messages WHERE message_id = 'old@x'"), "newsletters");
  EXPECT_EQ(db_text(p.db, "SELECT json_extract(args_json, '$.system') || ':' || (not_before_ms - created_at_ms) "
                          "FROM ops WHERE json_extract(args_json, '$.action') = '" + action + "'"),
            "0:8000");
  ASSERT_EQ(p.t.call("mail_undo_op", {{"opId", action}}, 60s), Result<Json>(Json(nullptr)));
  EXPECT_EQ(db_text(p.db, "SELECT COALESCE(tab, '-') FROM messages WHERE message_id = 'old@x'"), tab_before);
  EXPECT_EQ(p.rows(action), "");
  EXPECT_EQ(db_text(p.db, "SELECT count(*) FROM kv WHERE key LIKE 'retab_undo:%'"), "0");
  EXPECT_EQ(on_server(*p.dv, "old@x"), "INBOX()");
}

}  // namespace
}  // namespace tevra
