// The draft and staging commands through the command table, with a real mail store as the
// running engine's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "ipc/dispatch.h"
#include "mail/drafts/staging.h"
#include "mail/host/host_state.h"
#include "support/mail_fixture.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tevra {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// A test application whose file dialog is played by the test.
class PickerApp : public test::TestApp {
 public:
  // By default the dialog answers at once with no files, which the command takes as a cancelled
  // pick. Tests replace this to choose files, to answer from another thread or not to answer.
  std::function<void(std::function<void(Paths)>)> picker = [](std::function<void(Paths)> done) { done({}); };
  // Lets a test tell a command refused before its dialog from one refused after it.
  int dialogs_shown = 0;
  void pick_files(std::string, bool multiple, std::function<void(Paths)> done) override {
    ++dialogs_shown;
    EXPECT_TRUE(multiple);
    picker(std::move(done));
  }
};

// Fixture with an application, a host and a real store, but no engine until start_engine() is
// called. Tests use that gap to see which checks come before the engine check. The store can be
// read and written through fx in either state.
class Compose : public ::testing::Test {
 protected:
  // The application's states share this host, so an engine installed in it later is the one the
  // commands find. Subscribing here, before a test makes its first call, means that no event of a
  // command is missed.
  void SetUp() override {
    app.states().manage(host);
    fx.account("acc1", "me@example.org");
    fx.account("acc2");
    events = host->events->subscribe();
  }

  // The engine works on the fixture's own folder and store handle, so rows written through fx are
  // seen by the commands and the commands' writes are seen by fx. It can be called again after
  // take_mail_engine, as the table of refused saves does.
  void start_engine() {
    install_mail_engine(*host, std::make_shared<MailEngine>(MailEngine{"user-1", fx.folder(), fx.handle()}));
  }

  Result<Json> call(const std::string& name, Json args) {
    // The answer may come from another thread, even after the wait below has given up. The
    // callback shares ownership of the promise, so a late answer still has a live object to write
    // to.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    const bool known = ipc::invoke_handler(app, name, std::move(args), ipc::Caller{"tevra://localhost", "main"},
                                           [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    if (!known) return fail("unknown command");
    // A command that never answers becomes an ordinary error after ten seconds instead of hanging
    // the whole test run.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("test: no answer");
    return answer.get();
  }
  Result<Json> call(const std::string& name, const char* args) { return call(name, Json::parse(args)); }

  // Draft ids of the draft_changed events sent since the last look.
  std::vector<std::string> changed() {
    // Looking also empties the queue: events of other kinds are taken and dropped, and the loop
    // ends at the first result that is not an event. Tests therefore call this with its result
    // unused to forget what earlier steps announced.
    std::vector<std::string> out;
    while (true) {
      auto got = events.try_recv();
      if (!std::holds_alternative<MailEvent>(got)) return out;
      const auto& event = std::get<MailEvent>(got);
      if (const auto* d = std::get_if<DraftChangedEvent>(&event)) out.push_back(d->draft_id);
    }
  }

  // Stages directly in the engine's folder without going through a command, and gives the id that
  // a draft's attachment must name. The id is also the file's name under "staging".
  std::string stage(const std::string& content = "a") {
    return *stage_attachment_bytes(fx.folder(), std::vector<std::uint8_t>(content.begin(), content.end()));
  }
  std::int64_t drafts() { return fx.scalar("SELECT count(*) FROM drafts"); }

  PickerApp app;
  std::shared_ptr<MailHostState> host = std::make_shared<MailHostState>();
  test::MailFixture fx;
  MailEventBus::Receiver events;
};

// Builds the arguments of mail_save_draft. The given fields are written after the defaults, so
// {"accountId": "acc2"} replaces acc1 while {"draftId": "x"} is added beside it; {} changes
// nothing.
Json save_input(Json input_fields, Json doc = Json::object()) {
  Json input = Json::object();
  input["accountId"] = "acc1";
  input["doc"] = std::move(doc);
  for (auto& [k, v] : input_fields.items()) input[k] = v;
  Json args = Json::object();
  args["input"] = std::move(input);
  return args;
}

// The recipient limit applies to the three lists together, so a test can spread a total over them:
// 300, 200 and 1 make 501, though no single list is over 500.
Json recipients(std::size_t to, std::size_t cc, std::size_t bcc) {
  Json doc = Json::object();
  // Blank entries count like any other.
  doc["to"] = std::vector<std::string>(to, "a@example.org");
  doc["cc"] = std::vector<std::string>(cc, "");
  doc["bcc"] = std::vector<std::string>(bcc, " ");
  return doc;
}

// The entries differ in their id alone, and that id is what the save looks up among the staged
// files.
Json attachments(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back({{"filename", "f"}, {"contentType", "text/plain"}, {"id", id}});
  return Json{{"attachments", list}};
}

// Where order is the point, a case breaks two rules at once and expects the error of the rule
// checked first. The order is the engine, the ids, the number of recipients, the number of
// attachments, and then whether each attachment is staged.
TEST_F(Compose, save_checks_run_in_order_and_a_refused_save_stores_nothing) {
  // One byte over the limit. The unknown account case uses 512 bytes, which pass the length check
  // and get as far as the store, so its error is the store's own.
  const std::string long_id(513, 'a');
  // A well-formed UUID with no staged file behind it, unlike "../mail.db", which does not even
  // have the form of a staged name. Both get the same answer.
  const std::string never_staged = "123e4567-e89b-42d3-a456-426614174000";
  // One more than the 100 that are allowed. None of these ids is staged, so the answer
  // too_many_attachments also shows that the count is checked before any file is looked for.
  std::vector<std::string> too_many(101, never_staged);
  struct Case {
    const char* name;
    bool engine;
    Json args;
    std::string expected;
  } cases[] = {
      {"engine first, even before a bad id", false, save_input({{"draftId", ""}}), "mail_not_started"},
      {"empty draft id", true, save_input({{"draftId", ""}}), "invalid_id"},
      {"empty account id", true, save_input({{"accountId", ""}}), "invalid_id"},
      {"account id of 513 bytes", true, save_input({{"accountId", long_id}}), "invalid_id"},
      {"empty thread id", true, save_input({{"threadId", ""}}), "invalid_id"},
      {"ids before counts", true, save_input({{"threadId", ""}}, recipients(501, 0, 0)), "invalid_id"},
      {"501 recipients over three lists", true, save_input({}, recipients(300, 200, 1)), "too_many_recipients"},
      {"recipients before attachments", true,
       save_input({}, [&] {
         Json d = attachments(too_many);
         d["to"] = std::vector<std::string>(501, "x@y");
         return d;
       }()),
       "too_many_recipients"},
      {"101 attachments", true, save_input({}, attachments(too_many)), "too_many_attachments"},
      {"a never-staged attachment", true, save_input({}, attachments({never_staged})), "invalid_attachment"},
      {"an id that is no staged name", true, save_input({}, attachments({"../mail.db"})), "invalid_attachment"},
      {"unknown account", true, save_input({{"accountId", std::string(512, 'b')}}),
       "mail store: unknown account " + std::string(512, 'b')},
      {"missing doc", true, Json{{"input", {{"accountId", "acc1"}}}},
       "invalid args `input` for command `mail_save_draft`: missing field `doc`"},
      {"doc field of the wrong type", true, save_input({}, Json{{"subject", nullptr}}),
       "invalid args `input` for command `mail_save_draft`: invalid type: null, expected a string"},
  };
  for (auto& c : cases) {
    // Each case starts without an engine, because the end of the loop takes it away again.
    // Otherwise the setting of one case would leak into the next.
    if (c.engine) start_engine();
    auto r = call("mail_save_draft", c.args);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    // Counted in the store itself, so it also holds for a case that has no engine.
    EXPECT_EQ(drafts(), 0) << c.name;
    EXPECT_TRUE(changed().empty()) << c.name;
    take_mail_engine(*host);
  }
}

// The save takes these values as they are; the refusal comes from mail_queue_send, and it must
// come before an outbox row is written.
TEST_F(Compose, message_ids_outside_printable_ascii_are_refused_when_queued) {
  start_engine();
  struct Case {
    const char* field;
    Json value;
    const char* header;
  } cases[] = {
      {"messageId", std::string("id\0x@example.org", 16), "Message-ID"},
      {"messageId", "caf\u00e9@example.org", "Message-ID"},
      {"inReplyTo", "<r\u00e9ponse@example.org>", "In-Reply-To"},
      {"inReplyTo", "<a@b>\x01", "In-Reply-To"},
      {"references", Json::array({"<ok@example.org>", "<\u00fc@example.org>"}), "References"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Json doc = {{"fromAddr", "me@example.org"}, {"to", {"you@example.org"}}, {"messageId", "<m@example.org>"}};
    // Replaces one field of an otherwise sendable document, so that field alone can cause the
    // refusal. In the references case the bad entry is the second one, so checking the first alone
    // would miss it.
    doc[c.field] = c.value;
    auto saved = call("mail_save_draft", save_input({}, doc));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    auto queued = call("mail_queue_send", Json{{"input", {{"draftId", (*saved)["draftId"]}, {"undoSeconds", 0}}}});
    ASSERT_FALSE(queued.has_value());
    // Looks for the code and header name anywhere in the error, so text around them may change
    // without breaking the test.
    EXPECT_NE(queued.error().find(std::string("invalid_header:") + c.header), std::string::npos) << queued.error();
    EXPECT_EQ(fx.scalar("SELECT count(*) FROM outbox"), 0);
  }
}

// The accepted side of the limits: 250 + 249 + 1 is exactly 500 recipients, and later 100
// attachments. One more of either is refused in the test of the refused saves.
TEST_F(Compose, save_accepts_the_limits_and_announces_the_draft) {
  start_engine();
  auto r = call("mail_save_draft", save_input({}, recipients(250, 249, 1)));
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::string id = (*r)["draftId"];
  // The answer holds the draft id and nothing else.
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(changed(), std::vector<std::string>{id});

  std::vector<std::string> staged;
  // The files have to be staged for real, because a save refuses an id that has no staged file.
  for (int i = 0; i < 100; ++i) staged.push_back(stage());
  // Naming the draft id updates that draft instead of making a second one: the same id comes back
  // and is announced once more.
  auto with_files = call("mail_save_draft", save_input({{"draftId", id}}, attachments(staged)));
  ASSERT_TRUE(with_files.has_value()) << with_files.error();
  EXPECT_EQ((*with_files)["draftId"], id);
  EXPECT_EQ(changed(), std::vector<std::string>{id});

  auto got = call("mail_get_draft", Json{{"draftId", id}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["doc"]["attachments"].size(), 100u);
  EXPECT_EQ((*got)["accountId"], "acc1");
  EXPECT_EQ((*got)["queued"], false);
  // The saved document gave no messageId, yet the draft read back has one. Its domain is the
  // application's own and not that of the account's address.
  EXPECT_TRUE((*got)["doc"]["messageId"].get<std::string>().ends_with("@tevra.local>"));
}

TEST_F(Compose, saving_a_queued_draft_under_another_account_answers_draft_is_sending) {
  start_engine();
  const std::string id = (*call("mail_save_draft", save_input({})))["draftId"];
  // An outbox row that names the draft is what makes it count as being sent.
  fx.outbox("o1", "acc1", id);
  // Forgets the event of the first save, so that the last check sees only what the refused save
  // sent.
  changed();
  auto r = call("mail_save_draft", save_input({{"draftId", id}, {"accountId", "acc2"}}));
  ASSERT_FALSE(r.has_value());
  // The "mail store: " prefix marks an error raised by the store; codes from the command's own
  // checks, such as invalid_id, come without it.
  EXPECT_EQ(r.error(), "mail store: draft_is_sending");
  EXPECT_TRUE(changed().empty());
}

TEST_F(Compose, discard_checks_the_id_before_the_engine_and_leaves_queued_drafts) {
  // Unlike mail_save_draft, which asks for the engine first, this command checks the id first. An
  // empty id therefore gets the same answer with and without an engine.
  EXPECT_EQ(call("mail_discard_draft", R"({"draftId":""})").error(), "invalid_id");
  EXPECT_EQ(call("mail_discard_draft", R"({"draftId":"d"})").error(), "mail_not_started");

  start_engine();
  EXPECT_EQ(call("mail_discard_draft", R"({"draftId":""})").error(), "invalid_id");
  // Discarding an unknown draft succeeds with null, so a repeated discard is harmless.
  auto unknown = call("mail_discard_draft", R"({"draftId":"no-such-draft"})");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->is_null());
  EXPECT_TRUE(changed().empty()) << "no event for a draft that does not exist";

  fx.draft("queued", "acc1", std::nullopt);
  // The state is "unconfirmed", and the outbox row still holds its draft.
  fx.outbox("o1", "acc1", std::string("queued"), "unconfirmed");
  EXPECT_EQ(call("mail_discard_draft", R"({"draftId":"queued"})").error(), "mail store: draft_is_sending");
  EXPECT_EQ(drafts(), 1);
  EXPECT_TRUE(changed().empty());

  fx.draft("plain", "acc1", std::nullopt);
  // A key-value row tied to the draft by the id in its key. It has to go together with the draft,
  // or it would be left behind for an id that no longer exists.
  fx.kv("mail_draft_uploaded:plain", "3");
  auto done = call("mail_discard_draft", R"({"draftId":"plain"})");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(done->is_null());
  // The one that remains is the queued draft refused above.
  EXPECT_EQ(drafts(), 1);
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM kv"), 0);
  EXPECT_EQ(changed(), std::vector<std::string>{"plain"});
}

TEST_F(Compose, get_and_list_answer_records_and_check_their_ids) {
  // An empty account id is an error, whereas a missing or null one means the drafts of all
  // accounts, as the loop below shows.
  EXPECT_EQ(call("mail_get_draft", R"({"draftId":""})").error(), "invalid_id");
  EXPECT_EQ(call("mail_get_draft", R"({"draftId":"d"})").error(), "mail_not_started");
  EXPECT_EQ(call("mail_list_drafts", R"({"accountId":""})").error(), "invalid_id");
  start_engine();
  EXPECT_TRUE(call("mail_get_draft", R"({"draftId":"none"})")->is_null());
  EXPECT_EQ(json_text(*call("mail_list_drafts", "{}")), "[]");

  // The last argument is the draft's update time. Lists are sorted newest first, so b at 20 comes
  // before a at 10.
  fx.draft("a", "acc1", std::string("t1"), R"({"subject":"one"})", 10);
  fx.draft("b", "acc2", std::nullopt, R"({"subject":"two"})", 20);
  EXPECT_EQ(json_text((*call("mail_get_draft", R"({"draftId":"a"})"))["doc"]["subject"]), R"("one")");
  for (const char* all : {"{}", R"({"accountId":null})"}) {
    auto list = call("mail_list_drafts", all);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u) << all;
    EXPECT_EQ((*list)[0]["id"], "b");
    EXPECT_EQ((*list)[1]["threadId"], "t1");
  }
  EXPECT_EQ(call("mail_list_drafts", R"({"accountId":"acc2"})")->size(), 1u);

  // A stored document that does not read is listed by its reader's error, not failing the list.
  fx.draft("c", "acc2", std::nullopt, "[1]", 30);
  auto listed = call("mail_list_drafts", "{}");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  // Written with time 30, the broken draft is first in the list. Its "[1]" is read as an array of
  // fields in order, so the 1 lands where a string belongs.
  EXPECT_EQ((*listed)[0]["doc"]["subject"], "(unreadable draft)");
  EXPECT_EQ((*listed)[0]["doc"]["lastError"], "invalid type: integer `1`, expected a string");
}

// Every draft command reads a draft whose document broke the way the thread and outbox lists do:
// shown as "(unreadable draft)" with its own columns, and discardable unless a send holds it.
TEST_F(Compose, every_draft_command_shows_an_unreadable_draft_and_discards_it) {
  start_engine();
  fx.draft("good", "acc1", std::nullopt, R"({"subject":"fine"})", 10);
  // The document stops right after the colon, so it is not valid JSON at all, while the other
  // columns of the row are sound.
  fx.draft("bad", "acc1", std::string("t9"), R"({"subject": )", 20);
  // Gives the row a server uid, so that the test can see this column survive an unreadable
  // document too.
  fx.exec("UPDATE drafts SET server_uid = 12 WHERE id = 'bad'");

  // The whole record expected for the broken draft: the document is a blank one with a fixed
  // subject, and the values around it come from the row's own columns. Its lastError is filled in
  // below.
  Json expected = {{"id", "bad"},
                   {"accountId", "acc1"},
                   {"threadId", "t9"},
                   {"doc", {{"messageId", ""},     {"fromName", nullptr}, {"fromAddr", ""},    {"to", Json::array()},
                            {"cc", Json::array()}, {"bcc", Json::array()}, {"subject", "(unreadable draft)"},
                            {"text", ""},          {"html", nullptr},     {"inReplyTo", nullptr},
                            {"references", Json::array()},                {"attachments", Json::array()},
                            {"calendarReply", nullptr}}},
                   {"updatedAtMs", 20},
                   {"serverUid", 12},
                   {"queued", false}};
  auto got = call("mail_get_draft", R"({"draftId":"bad"})");
  ASSERT_TRUE(got.has_value()) << got.error();
  // The parser's wording is not fixed here. It is taken from the first answer and must then be the
  // same in the lists. A missing lastError reads as "" and fails the next check.
  const std::string reader_error = (*got)["doc"].value("lastError", "");
  EXPECT_FALSE(reader_error.empty());
  expected["doc"]["lastError"] = reader_error;
  EXPECT_EQ(*got, expected);
  for (const char* args : {"{}", R"({"accountId":"acc1"})"}) {
    auto listed = call("mail_list_drafts", args);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 2u) << args;
    // At time 20 the broken draft sorts before the good one at 10, with and without the account
    // filter.
    EXPECT_EQ((*listed)[0], expected);
    EXPECT_EQ((*listed)[1]["doc"]["subject"], "fine");
  }
  // Queueing it is refused with the reader's error: there is no message to build.
  EXPECT_EQ(call("mail_queue_send", R"({"input":{"draftId":"bad","undoSeconds":5}})").error().rfind(
                "mail store: corrupt draft bad: ", 0),
            0u);

  changed();
  fx.outbox("o1", "acc1", std::string("bad"), "unconfirmed");
  EXPECT_EQ(call("mail_discard_draft", R"({"draftId":"bad"})").error(), "mail store: draft_is_sending");
  EXPECT_EQ(drafts(), 2);
  // With the outbox row gone nothing holds the draft any more, and the same discard call now
  // succeeds.
  fx.exec("DELETE FROM outbox");
  auto discarded = call("mail_discard_draft", R"({"draftId":"bad"})");
  ASSERT_TRUE(discarded.has_value()) << discarded.error();
  EXPECT_TRUE(discarded->is_null());
  EXPECT_EQ(changed(), std::vector<std::string>{"bad"});
  EXPECT_TRUE(call("mail_get_draft", R"({"draftId":"bad"})")->is_null());
  EXPECT_EQ(call("mail_list_drafts", "{}")->size(), 1u);
}

// The limit itself is accepted and one byte more is refused. The oversized call made without an
// engine answers mail_not_started, so here the engine is checked before the size.
TEST_F(Compose, stage_bytes_accepts_exactly_the_limit) {
  auto bytes_args = [](std::size_t n) {
    // Carries the bytes as one binary value. The short call at the end of the test sends a plain
    // array of numbers, 104 and 105 for "hi", and the command takes both forms.
    return Json{{"bytes", Json::binary(std::vector<std::uint8_t>(n, 0x41))}};
  };
  EXPECT_EQ(call("mail_stage_attachment_bytes", bytes_args(kStagedAttachmentMaxBytes + 1)).error(),
            "mail_not_started");
  start_engine();
  EXPECT_EQ(call("mail_stage_attachment_bytes", bytes_args(kStagedAttachmentMaxBytes + 1)).error(),
            "attachment_too_large");
  auto id = call("mail_stage_attachment_bytes", bytes_args(kStagedAttachmentMaxBytes));
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(id->is_string());
  // The answered id is the file's name in the staging folder, and the size on disk shows that
  // nothing was cut off.
  EXPECT_EQ(fs::file_size(fx.folder() / "staging" / id->get<std::string>()), kStagedAttachmentMaxBytes);

  auto small = call("mail_stage_attachment_bytes", R"({"bytes":[104,105]})");
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_EQ(test::read_file(fx.folder() / "staging" / small->get<std::string>()), "hi");
}

TEST_F(Compose, unstage_removes_a_staged_file_once) {
  EXPECT_EQ(call("mail_unstage_attachment", R"({"id":"x"})").error(), "mail_not_started");
  start_engine();
  const std::string id = stage();
  EXPECT_TRUE(call("mail_unstage_attachment", Json{{"id", id}})->is_null());
  // The first call removed the file, so the same id is now refused just like an empty one.
  EXPECT_EQ(call("mail_unstage_attachment", Json{{"id", id}}).error(), "invalid_attachment");
  EXPECT_EQ(call("mail_unstage_attachment", R"({"id":""})").error(), "invalid_attachment");
}

TEST_F(Compose, pick_stages_the_chosen_files_in_order) {
  test::TempDir files;
  test::write_file(files / "a.txt", "alpha");
  test::write_file(files / "b.bin", "bravo!");
  // A folder is a path that exists but cannot be staged; it is used for the failing pick below.
  fs::create_directories(files / "folder");

  EXPECT_EQ(call("mail_pick_attachments", "{}").error(), "mail_not_started");
  EXPECT_EQ(app.dialogs_shown, 0) << "no dialog without an engine";
  start_engine();

  EXPECT_EQ(json_text(*call("mail_pick_attachments", "{}")), "[]");  // cancelled

  // Answered later from another thread, as a real dialog does.
  app.picker = [&](std::function<void(Paths)> done) {
    // The paths are built on this thread from `files`, held by reference. That works because
    // call() waits for the answer, which cannot come before they are built. The file a.txt is
    // chosen twice on purpose.
    std::thread([done, &files] { done({files / "a.txt", files / "b.bin", files / "a.txt"}); }).detach();
  };
  auto picked = call("mail_pick_attachments", "{}");
  ASSERT_TRUE(picked.has_value()) << picked.error();
  ASSERT_EQ(picked->size(), 3u);
  EXPECT_EQ((*picked)[0]["filename"], "a.txt");
  EXPECT_EQ((*picked)[0]["size"], 5);
  EXPECT_EQ((*picked)[1]["filename"], "b.bin");
  EXPECT_EQ((*picked)[1]["size"], 6);
  // Choosing one file twice makes two separate copies, so unstaging one leaves the other usable.
  EXPECT_NE((*picked)[0]["id"], (*picked)[2]["id"]);
  EXPECT_EQ(test::read_file(fx.folder() / "staging" / (*picked)[1]["id"].get<std::string>()), "bravo!");

  // The first entry that fails ends the pick; copies made before it stay.
  const auto staged_before = std::distance(fs::directory_iterator(fx.folder() / "staging"), fs::directory_iterator());
  app.picker = [&](std::function<void(Paths)> done) { done({files / "a.txt", files / "folder"}); };
  EXPECT_EQ(call("mail_pick_attachments", "{}").error(), "attachment_not_a_file");
  // a.txt was copied before the folder failed, which is why there is exactly one file more.
  EXPECT_EQ(std::distance(fs::directory_iterator(fx.folder() / "staging"), fs::directory_iterator()),
            staged_before + 1);

  // A dialog that goes away without an answer ends the command instead of leaving it waiting.
  app.picker = [](std::function<void(Paths)> done) { (void)done; };
  // The picker returns without calling `done`, so the callback is destroyed unused. That is what
  // ends the command with this error, well before the ten-second wait in call().
  EXPECT_EQ(call("mail_pick_attachments", "{}").error(), "channel closed");
}

}  // namespace
}  // namespace tevra
