// Rules over stored mail, explanations and rule actions, on a real mail store.
#include <gtest/gtest.h>

#include "mail/ops/undo.h"
#include "mail/rules/apply_existing.h"
#include "mail/rules/explain.h"
#include "mail/rules/rule_actions.h"
#include "mail/rules/sync_classifier.h"
#include "mail/store/kv.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

// Passes the JSON through the settings reader first, so an item the reader cannot read is missing
// from the config and does not fail here.
ClassifyConfig build(std::string_view items_json) {
  return build_classify_config(read_settings_items(Json::parse(items_json)));
}

class StoredRules : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc", "me@home.example");
    inbox = fx.mailbox("acc", "INBOX", "inbox");
    trash = fx.mailbox("acc", "Trash", "trash");
    archive = fx.mailbox("acc", "Archive", "archive");
    work = fx.mailbox("acc", "Work/Projects", "custom");
  }

  // Stores one message in "acc", in the inbox unless other mailboxes are given. It starts in the
  // tab "personal" with no classify stage or rule set here, so a different value later shows what
  // the code under test wrote.
  std::int64_t mail(const std::string& thread, const std::string& from, std::int64_t date,
                    std::vector<std::string> boxes = {}, std::int64_t flags = 0) {
    test::NewMessage m;
    m.account = "acc";
    m.thread = thread;
    m.mailboxes = boxes.empty() ? std::vector<std::string>{inbox} : std::move(boxes);
    m.from_email = from;
    m.subject = "s-" + thread;
    m.date_ms = date;
    m.flags = flags;
    m.tab = "personal";
    return fx.message(m);
  }

  // Returns tab, stage and rule id as one text, with "-" for NULL. An untouched message reads
  // "personal/-/-", which lets one comparison prove that all three columns were written or put
  // back.
  std::string tab_of_message(std::int64_t id) {
    return fx.scalar_text("SELECT tab || '/' || IFNULL(classify_stage, '-') || '/' || IFNULL(classify_rule_id, '-') "
                          "FROM messages WHERE id = " + std::to_string(id));
  }

  test::MailFixture fx;
  std::string inbox, trash, archive, work;
};

// An operations side that records what it is asked to apply and can be told to fail.
struct RecordingOps {
  std::vector<SystemOpRequest> applied;
  std::vector<std::string> undone;
  // Index of the call that fails, compared with the number of requests recorded so far: 0 fails
  // the first call and -1 never matches. A failed call is not recorded, so the count stands still
  // and a repeated call would fail as well.
  int fail_at = -1;
  // The callbacks capture this object by pointer, so it must outlive the seam and must not be
  // moved while the seam is in use.
  RuleOpsSeam seam() {
    return RuleOpsSeam{
        [this](MailStore&, const SystemOpRequest& r, const std::string&, std::int64_t) -> StoreResult<void> {
          if (static_cast<int>(applied.size()) == fail_at) return std::unexpected(mail_error_msg("boom"));
          applied.push_back(r);
          return {};
        },
        [this](MailStore&, const std::string& action) { undone.push_back(action); }};
  }
};

constexpr const char* kTabRule = R"([{"id":"r","kind":"rule","value":{
  "conditions":[{"field":"domain","value":"news.example"}],
  "actions":[{"action":"put_in_tab","arg":"newsletters"}]},"position":1}])";

TEST_F(StoredRules, retab_is_undoable_and_skips_trash_only_threads) {
  const auto a1 = mail("t1", "x@news.example", 10);
  const auto a2 = mail("t1", "me@home.example", 20);         // same thread, not matching: re-tabbed too
  // Stored with flag value 16 and from a sender the rule does not match; it must still follow its
  // thread into the new tab.
  const auto hidden = mail("t1", "y@other.example", 5, {}, 16);
  const auto b = mail("t2", "x@news.example", 30, {trash});   // trash only: not a candidate
  const auto c = mail("t3", "x@other.example", 40);
  // Gives a1 an earlier stage, so the undo further down has to bring back a real value as well as
  // NULLs.
  fx.exec("UPDATE messages SET classify_stage = 'header_heuristics' WHERE id = " + std::to_string(a1));

  RecordingOps ops;
  // The fourth argument asks for a dry run: the matching threads are counted, but no tab changes
  // and no action id is handed out.
  auto dry = apply_rule_to_existing(fx.store(), build(kTabRule), "r", true, 1000, ops.seam());
  ASSERT_TRUE(dry) << dry.error().text();
  // The count is in threads. t1 holds three messages, of which one matches, and counts once.
  EXPECT_EQ(dry->count, 1u);
  EXPECT_TRUE(dry->op_ids.empty());
  EXPECT_EQ(tab_of_message(a1), "personal/header_heuristics/-");

  auto done = apply_rule_to_existing(fx.store(), build(kTabRule), "r", false, 1000, ops.seam());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->count, 1u);
  ASSERT_EQ(done->op_ids.size(), 1u);
  EXPECT_TRUE(ops.applied.empty());  // a tab-only rule queues no operation
  // One matching message moves its whole thread, and each row also records the stage and the rule
  // that did it. b matches the domain but lies in the trash alone, and c does not match.
  for (auto id : {a1, a2, hidden}) EXPECT_EQ(tab_of_message(id), "newsletters/rules/r");
  for (auto id : {b, c}) EXPECT_EQ(tab_of_message(id), "personal/-/-");
  // The thread's own row has to follow its messages.
  EXPECT_EQ(fx.scalar_text("SELECT tab FROM thread_views WHERE thread_id = 't1'"), "newsletters");

  // The undo image is kept in kv under the action id, which is how the id alone is enough to
  // reverse a re-tab that queued no operation.
  const auto image = kv_get(fx.store(), "retab_undo:" + done->op_ids[0]);
  ASSERT_TRUE(image && *image);
  const Json parsed = Json::parse(**image);
  EXPECT_EQ(parsed["at"], 1000);
  EXPECT_EQ(parsed["threads"], Json::array({"t1"}));
  // Has an entry for a1, a2 and hidden, so messages that did not match the rule themselves can be
  // put back too.
  EXPECT_EQ(parsed["messages"].size(), 3u);
  EXPECT_EQ(**image, json_text(parsed));  // compact

  // Restoring gives the messages their own earlier values, the stage for a1 and NULL for a2,
  // refreshes the thread row and then removes the image.
  ASSERT_TRUE(restore_retab_undo(fx.store(), done->op_ids[0]));
  EXPECT_EQ(tab_of_message(a1), "personal/header_heuristics/-");
  EXPECT_EQ(tab_of_message(a2), "personal/-/-");
  EXPECT_EQ(fx.scalar_text("SELECT tab FROM thread_views WHERE thread_id = 't1'"), "personal");
  EXPECT_FALSE(*kv_get(fx.store(), "retab_undo:" + done->op_ids[0]));
}

TEST_F(StoredRules, undo_of_the_action_id_puts_the_tabs_back_and_a_damaged_image_stays) {
  const auto a1 = mail("t1", "x@news.example", 10);
  RecordingOps ops;
  auto done = apply_rule_to_existing(fx.store(), build(kTabRule), "r", false, 1000, ops.seam());
  ASSERT_TRUE(done && done->op_ids.size() == 1u);
  // Adapts the restore function to the hook type. It works on the connection undo_op passes in and
  // not on one of its own.
  const ops::RetabUndoHook hook = [](sqlite::Connection& c, const std::string& id) {
    return restore_retab_undo_on(c, id);
  };
  auto undone = ops::undo_op(fx.store(), done->op_ids[0], 2000, {}, hook);
  ASSERT_TRUE(undone) << undone.error().text();
  // A tab-only rule left no operation to reverse, so the restored tabs come from the hook alone.
  EXPECT_EQ(undone->kind, ops::UndoOutcome::Kind::NothingQueued);
  EXPECT_EQ(tab_of_message(a1), "personal/-/-");
  EXPECT_FALSE(*kv_get(fx.store(), "retab_undo:" + done->op_ids[0]));
  // The first undo used up the image, so the same id now leads to nothing.
  EXPECT_EQ(ops::undo_op(fx.store(), done->op_ids[0], 3000, {}, hook)->kind, ops::UndoOutcome::Kind::NothingFound);

  // Parses as JSON and has the expected keys, but its message entry holds just an id and one text,
  // which the restore refuses as malformed.
  fx.kv("retab_undo:broken", R"({"at":1,"threads":["t1"],"messages":[[1,"x"]]})");
  auto failed = ops::undo_op(fx.store(), "broken", 4000, {}, hook);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "mail store: corrupt op row: retab undo image is malformed");
  // The outer check is for a successful read and the dereferenced value for a present key, so this
  // proves that the failure did not delete the row.
  EXPECT_TRUE(*kv_get(fx.store(), "retab_undo:broken")) << "the failed undo kept the image";
}

TEST_F(StoredRules, unknown_rule_and_no_match) {
  mail("t1", "x@news.example", 10);
  RecordingOps ops;
  // An id missing from the config is an error, whereas a known rule that matches nothing succeeds
  // with a count of zero and no action id to undo.
  auto unknown = apply_rule_to_existing(fx.store(), build(kTabRule), "nope", false, 1, ops.seam());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "mail store: rule_not_found");
  auto none = apply_rule_to_existing(fx.store(), build(R"([{"id":"r","kind":"rule","value":{
    "conditions":[{"field":"subject_contains","value":"zzz"}],"actions":[{"action":"mark_read"}]},"position":1}])"),
                                     "r", false, 1, ops.seam());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count, 0u);
  EXPECT_TRUE(none->op_ids.empty());
}

TEST_F(StoredRules, operations_are_grouped_and_blocked_in_batches) {
  // 1200 matching threads: re-tab and the done operation both go in blocks of 500.
  for (int i = 0; i < 1200; ++i) mail("t" + std::to_string(i), "x@news.example", 100 + i);
  RecordingOps ops;
  auto done = apply_rule_to_existing(fx.store(), build(R"([{"id":"r","kind":"rule","value":{
    "conditions":[{"field":"domain","value":"news.example"}],
    "actions":[{"action":"put_in_tab","arg":"notifications"},{"action":"skip_inbox"},
               {"action":"move_to_folder","arg":"No Such Folder"}]},"position":1}])"),
                                     "r", false, 5, ops.seam());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->count, 1200u);
  // 1200 threads make blocks of 500, 500 and 200. skip_inbox and the unresolved folder both come
  // down to "done", and together they still give one request per block.
  ASSERT_EQ(ops.applied.size(), 3u);
  for (const auto& r : ops.applied) EXPECT_EQ(r.kind, "done");  // the unknown folder falls back to done
  EXPECT_EQ(ops.applied[0].thread_ids.size(), 500u);
  EXPECT_EQ(ops.applied[2].thread_ids.size(), 200u);
  // Dates run from 100 to 1299, and t1199 holds the last of them.
  EXPECT_EQ(ops.applied[0].thread_ids[0], "t1199");  // newest first
  // The blocks share one image under the first action id, so a single undo covers all 1200
  // threads.
  const Json image = Json::parse(**kv_get(fx.store(), "retab_undo:" + done->op_ids[0]));
  EXPECT_EQ(image["threads"].size(), 1200u);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages WHERE tab = 'notifications'"), 1200);
}

TEST_F(StoredRules, failed_operation_takes_back_the_retab) {
  mail("t1", "x@news.example", 10);
  RecordingOps ops;
  // Makes the very first operation fail, at a point where the rule's tab change has to be taken
  // back as well.
  ops.fail_at = 0;
  auto done = apply_rule_to_existing(fx.store(), build(R"([{"id":"r","kind":"rule","value":{
    "conditions":[{"field":"domain","value":"news.example"}],
    "actions":[{"action":"put_in_tab","arg":"newsletters"},{"action":"mark_read"}]},"position":1}])"),
                                     "r", false, 5, ops.seam());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "mail store: boom");
  // The undo callback runs once for the action even though no request had been accepted.
  EXPECT_EQ(ops.undone.size(), 1u);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages WHERE tab = 'newsletters'"), 0);
  // The image goes together with the tab change; otherwise a later undo could still find an action
  // that never took effect.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'retab_undo:%'"), 0);

  // Without an operations side the job refuses before it changes anything.
  auto refused = apply_rule_to_existing(fx.store(), build(R"([{"id":"r","kind":"rule","value":{
    "conditions":[{"field":"domain","value":"news.example"}],
    "actions":[{"action":"put_in_tab","arg":"newsletters"},{"action":"mark_read"}]},"position":1}])"),
                                        "r", false, 5, RuleOpsSeam{});
  // mark_read needs an operation, and an empty seam has no function to call for it. The tab count
  // below shows that the refusal came without a lasting change.
  ASSERT_FALSE(refused);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages WHERE tab = 'newsletters'"), 0);
}

TEST_F(StoredRules, resolve_rule_actions_targets_and_order) {
  mail("t1", "a@x.com", 10);
  mail("t2", "b@x.com", 20);
  // Set before resolving, because the label request expected below depends on the account's
  // provider.
  fx.exec("UPDATE accounts SET provider = 'gmail'");
  const std::string label = fx.mailbox("acc", "Receipts", "custom");
  // Builds an outcome from defaults plus a few changes, so each table entry names just the fields
  // that matter to it.
  auto outcome = [](auto setup) {
    ClassifyOutcome o;
    setup(o);
    return o;
  };
  const std::vector<std::pair<std::string, ClassifyOutcome>> items = {
      {"t1", outcome([](ClassifyOutcome& o) {
         o.mark_read = true;
         o.labels = {" receipts ", "Unknown"};
         o.move_to = "work/projects";  // path in another letter case
         o.skip_inbox = true;          // not looked at once moved
       })},
      {"t2", outcome([](ClassifyOutcome& o) {
         o.block = true;
         o.mark_read = true;
       })},
      {"t2", outcome([](ClassifyOutcome& o) { o.move_to = "ARCHIVE"; })},  // a role name
      {"t1", outcome([](ClassifyOutcome& o) { o.mark_read = true; })},     // merged, kept once
  };
  const auto requests = resolve_rule_actions(items, fx.store());
  // " receipts " is trimmed and matched without regard to case, "Unknown" has no mailbox and gives
  // no request, and t1's skip_inbox gives none because the thread is moved. What remains is one
  // delete, one label, one mark_read and two moves.
  ASSERT_EQ(requests.size(), 5u);
  // The requests do not follow the order of the items: t2's delete leads although t1 was listed
  // first.
  EXPECT_EQ(requests[0].kind, "delete");
  EXPECT_EQ(requests[0].thread_ids, std::vector<std::string>{"t2"});
  EXPECT_EQ(requests[1].kind, "label_add");
  EXPECT_EQ(requests[1].mailbox_id, label);
  EXPECT_EQ(requests[2].kind, "mark_read");
  // t2 also asked for mark_read, but in the same outcome as its block, and the block leaves room
  // for the delete alone. t1 asked twice and appears once.
  EXPECT_EQ(requests[2].thread_ids, std::vector<std::string>{"t1"});
  EXPECT_EQ(requests[3].kind, "move");
  // This move comes from t2's second outcome, which carries no block of its own and is resolved
  // separately from the first.
  EXPECT_EQ(requests[3].mailbox_id, archive);
  EXPECT_EQ(requests[4].kind, "move");
  EXPECT_EQ(requests[4].mailbox_id, work);

  fx.exec("UPDATE accounts SET provider = 'imap'");  // labels only exist on Gmail
  const auto plain = resolve_rule_actions({items[0]}, fx.store());
  for (const auto& r : plain) EXPECT_NE(r.kind, "label_add");
}

TEST_F(StoredRules, explanation_prefers_the_stored_stage) {
  const auto m = mail("t1", "a@team.example", 10);
  mail("t2", "b@team.example", 10);
  mail("t3", "", 10);
  // Stores a tab id, c1, that the config below does not contain. An explanation worked out from
  // the config would say c2, so the two sources cannot be confused.
  fx.exec("UPDATE messages SET classify_stage = 'custom_tabs', tab = 'custom:c1' WHERE id = " + std::to_string(m));
  const auto config = build(R"([{"id":"c","kind":"custom_tab","value":{"id":"c2","domains":["team.example"]},"position":1}])");

  // With a stage stored, the custom tab id is taken from the message and the config does not
  // override it. The reported tab is still the "personal" the thread was seeded with.
  auto stored = explain_thread_classification(fx.store(), "t1", config);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(to_json(**stored).dump(),
            R"({"stage":"custom_tabs","ruleId":null,"customTabId":"c1","address":"a@team.example","tab":"personal"})");

  // Without a stored stage the message is classified now with the given config, and team.example
  // leads to c2.
  auto fresh = explain_thread_classification(fx.store(), "t2", config);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ(to_json(**fresh).dump(),
            R"({"stage":"custom_tabs","ruleId":null,"customTabId":"c2","address":"b@team.example","tab":"custom"})");

  // With an empty sender and no stored stage there is nothing to explain: the stage is null, but
  // the thread still gets an answer.
  auto blank = explain_thread_classification(fx.store(), "t3", config);
  ASSERT_TRUE(blank && *blank);
  EXPECT_EQ(to_json(**blank).dump(),
            R"({"stage":null,"ruleId":null,"customTabId":null,"address":"","tab":"personal"})");

  // An unknown thread is a success holding no value. This differs from the unreadable recipients
  // at the end, where the call itself fails.
  auto missing = explain_thread_classification(fx.store(), "nope", config);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  fx.exec("UPDATE messages SET to_json = 'not json' WHERE thread_id = 't2'");
  EXPECT_FALSE(explain_thread_classification(fx.store(), "t2", config));
}

TEST_F(StoredRules, sync_classifier_and_its_rule_hook) {
  auto shared = std::make_shared<SharedClassifyConfig>(build(R"([{"id":"r","kind":"rule","value":{
    "conditions":[{"field":"from","value":"a@x.com"}],
    "actions":[{"action":"skip_inbox"},{"action":"put_in_tab","arg":"custom:k"}]},"position":1}])"));
  // The source is called once to get a classifier, and that classifier is then called for each
  // message.
  auto classify = classifier_source(shared)();
  ParsedHeaders h;
  h.from_email = "a@x.com";
  const Classification c = classify(h);
  EXPECT_EQ(c.tab, "custom:k");
  EXPECT_EQ(c.stage, "rules");
  EXPECT_EQ(c.rule_id, "r");
  // Tells the sync side that a matching rule has left work to do. Further down, a message sorted
  // by its headers alone leaves this false.
  EXPECT_TRUE(c.rule_effect);
  h.from_email = "b@x.com";
  h.precedence = "bulk";
  // The rule names another sender, so the bulk precedence header decides.
  EXPECT_EQ(classify(h).tab, "newsletters");
  EXPECT_FALSE(classify(h).rule_effect);

  mail("t1", "a@x.com", 10);
  // The same thread is handed in twice, as when two of its messages arrive together, and must come
  // out once. skip_inbox becomes "done", while the tab needs no request.
  const auto requests = rule_actions_hook(shared)(fx.store(), {{"t1", c}, {"t1", c}});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, "done");
  EXPECT_EQ(requests[0].thread_ids, std::vector<std::string>{"t1"});
}

}  // namespace
}  // namespace tevra
