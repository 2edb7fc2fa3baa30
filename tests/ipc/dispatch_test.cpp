/*
 * Checks the table of IPC commands and the path a call takes through it: find the name, read the
 * arguments, reach the states, answer. Where the time or the number of answers matters, a test
 * passes its own callback to ipc::invoke_handler; where only the answer counts, it uses
 * TestApp::call, which hands the answer back as a result. Tests that send commands build their own
 * TestApp, and those that need working states must call setup_core_states on it before the first
 * command. Error texts are compared whole, so a change of wording fails here.
 */
#include "ipc/dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <set>

#include "app/headless_setup.h"
#include "ipc/command_table.h"
#include "ipc/test_app.h"

namespace tevra {
namespace {

// Pins the size of the table: 117 commands, 62 of them synchronous, which leaves 55 that run as
// tasks. Adding, removing or converting a command means changing these numbers too. The handler
// pointers must agree with the kind: a Sync entry has `sync` set and `async` null, an Async entry
// the reverse.
TEST(CommandTable, holds_each_command_once_with_its_kind) {
  auto commands = ipc::all_commands();
  EXPECT_EQ(commands.size(), 117u);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : commands) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_EQ(c.kind == ipc::CommandKind::Sync, c.sync != nullptr) << c.name;
    EXPECT_EQ(c.kind == ipc::CommandKind::Async, c.async != nullptr) << c.name;
    if (c.kind == ipc::CommandKind::Sync) ++sync;
    // Compares addresses, not names: all_commands() has to give a view of the same table that
    // find_command searches. A copy of the table would fail here even with equal entries.
    EXPECT_EQ(ipc::find_command(c.name), &c);
  }
  EXPECT_EQ(sync, 62);
  // Families that run as tasks.
  for (std::string_view prefix : {"tt_", "calendar_", "notes_", "local_store_", "bundle_"}) {
    for (const auto& c : commands) {
      if (c.name.starts_with(prefix)) EXPECT_EQ(c.kind, ipc::CommandKind::Async) << c.name;
    }
  }
}

TEST(CommandTable, names_match_byte_for_byte) {
  test::TestApp t;
  // The last name is built with an explicit length: eleven letters and a NUL byte make 12. Without
  // the length the string would end at the NUL and become the valid name "mail_counts".
  for (const std::string& name : std::vector<std::string>{"Mail_counts", "mail_counts ", " mail_counts", "MAIL_COUNTS", "mail_count", "", "mail_counts\n",
                           "plugin:window|show", std::string("mail_counts\0", 12)}) {
    // For an unknown name invoke_handler returns false and leaves the callback uncalled, so the
    // caller has to make the answer itself, with the text from command_not_found.
    bool answered = false;
    EXPECT_FALSE(ipc::invoke_handler(t.app(), name, Json::object(), {}, [&](Result<Json>) { answered = true; }))
        << name;
    EXPECT_FALSE(answered) << name;
  }
  EXPECT_EQ(ipc::command_not_found("Mail_counts"), "Command Mail_counts not found");
}

// Every command answers exactly once, whatever it is sent; synchronous ones before the call returns.
TEST(CommandTable, every_command_answers_exactly_once) {
  test::TestApp t;
  ASSERT_TRUE(setup_core_states(t.app().states(), t.dir() / "data").has_value());
  std::vector<std::pair<std::string_view, std::shared_ptr<std::atomic<int>>>> counts;
  for (const auto& c : ipc::all_commands()) {
    // Three shapes of arguments that are mostly wrong for a command: no keys, no object at all,
    // and a key nobody asks for. An error counts as an answer here; only the number of answers is
    // checked.
    for (const Json& args : {Json::object(), Json(nullptr), Json::parse(R"({"unknown":1})")}) {
      // The callback shares ownership of the counter and the promise, because a second answer
      // could arrive after this round of the loop has ended.
      auto count = std::make_shared<std::atomic<int>>(0);
      counts.emplace_back(c.name, count);
      auto done = std::make_shared<std::promise<void>>();
      auto future = done->get_future();
      ASSERT_TRUE(ipc::invoke_handler(t.app(), std::string(c.name), args, {}, [count, done](Result<Json>) {
        // Only the first answer sets the promise. A second set_value would throw inside the
        // command's own thread instead of showing up as a count of 2.
        if (count->fetch_add(1) == 0) done->set_value();
      }));
      // Read before the wait below, so a synchronous command that answered later from another
      // thread fails here.
      if (c.kind == ipc::CommandKind::Sync) EXPECT_EQ(count->load(), 1) << c.name;
      ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    }
  }
  // Let any stray second answer arrive before counting.
  t.runtime().stop();
  for (const auto& [name, count] : counts) EXPECT_EQ(count->load(), 1) << name;
}

// The task runtime is held busy, so an async command's argument error can only come later.
TEST(CommandTable, async_argument_errors_arrive_from_the_task) {
  test::TestApp t(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Takes the only task thread until `release` is set. The wait ends by itself after 5 s, so a
  // test that stops early doesn't block the runtime for good.
  boost::asio::post(t.runtime().tasks(), [released] { released.wait_for(std::chrono::seconds(5)); });

  std::promise<Result<Json>> answer;
  auto future = answer.get_future();
  ASSERT_TRUE(ipc::invoke_handler(t.app(), "notes_list", Json::object(), {},
                                  [&answer](Result<Json> r) { answer.set_value(std::move(r)); }));
  // The timeout is the expected result: an argument error given straight from invoke_handler would
  // already be in the future. Once `release` is set, the queued task can run and the same future
  // becomes ready.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = future.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `workspaceId` for command `notes_list`: command notes_list missing required key workspaceId");

  // A synchronous command's error is there when the call returns, even with the runtime busy.
  std::promise<void> release2;
  auto released2 = release2.get_future().share();
  boost::asio::post(t.runtime().tasks(), [released2] { released2.wait_for(std::chrono::seconds(5)); });
  std::optional<Result<Json>> sync_answer;
  ASSERT_TRUE(ipc::invoke_handler(t.app(), "mail_get_thread", Json::object(), {},
                                  [&](Result<Json> r) { sync_answer = std::move(r); }));
  // Checked with no wait in between. The task thread is still held, so this answer can't have come
  // through the task queue.
  ASSERT_TRUE(sync_answer.has_value());
  EXPECT_EQ(sync_answer->error(),
            "invalid args `threadId` for command `mail_get_thread`: command mail_get_thread missing required key "
            "threadId");
  release2.set_value();
}

// One call and the answer it must give. `args` is JSON text, so that it passes through
// parse_ipc_json as a request does; `ok` decides whether `expected` is compared with the answer's
// JSON or with the error.
struct Case {
  std::string command;
  std::string args;
  std::string expected;  // the answer's JSON text, or the error text
  bool ok;
};

// Argument reading through the whole table, with the states setup registers.
TEST(CommandTable, arguments_and_states_are_read_in_order_with_exact_texts) {
  // A well-formed id for which nothing runs: di_runner_stop gets past its UUID check and answers
  // false, while "nope" is stopped by that check.
  const std::string uuid = "123e4567-e89b-42d3-a456-426614174000";
  // The pairs show the order of the checks. With rows 24, di_terminal_resize reaches its own
  // refusal; with 65536, one more than a u16 holds, the argument error comes first. For
  // mail_list_drafts a null and an absent accountId give the same answer, while a 7 is a type
  // error. Keys a command doesn't know, such as `extra` and `more`, are ignored.
  const Case cases[] = {
      {"mail_get_thread", "{}",
       "invalid args `threadId` for command `mail_get_thread`: command mail_get_thread missing required key threadId",
       false},
      {"mail_get_thread", R"({"threadId":5})",
       "invalid args `threadId` for command `mail_get_thread`: invalid type: integer `5`, expected a string", false},
      {"mail_list_drafts", R"({"accountId":null})", "not_implemented", false},
      {"mail_list_drafts", "{}", "not_implemented", false},
      {"mail_list_drafts", R"({"accountId":7})",
       "invalid args `accountId` for command `mail_list_drafts`: invalid type: integer `7`, expected a string", false},
      {"mail_rsvp", R"({"threadId":"t","messageId":"m","answer":"Accept"})",
       "invalid args `answer` for command `mail_rsvp`: unknown variant `Accept`, expected one of `accept`, `maybe`, "
       "`decline`",
       false},
      {"mail_subscribe", R"({"onEvent":"channel-1"})",
       "invalid args `onEvent` for command `mail_subscribe`: invalid channel value `channel-1`", false},
      {"mail_subscribe", R"({"onEvent":"__CHANNEL__:3"})", "null", true},
      {"bundle_ack", R"({"build":-1})",
       "invalid args `build` for command `bundle_ack`: invalid value: integer `-1`, expected u64", false},
      {"mail_take_mailto", R"({"extra":true})", "[]", true},
      {"mail_is_default_app", "null", "false", true},
      {"mail_make_default_app", "{}", "false", true},
      {"di_runner_stop", R"({"runId":")" + uuid + R"(","more":1})", "false", true},
      {"di_runner_stop", R"({"runId":"nope"})", "The run id must be a UUID.", false},
      {"di_runner_stop", "{}",
       "invalid args `runId` for command `di_runner_stop`: command di_runner_stop missing required key runId", false},
      {"di_runner_forget_key", R"({"diId":"x"})", "The D.I. id must be a UUID.", false},
      {"di_terminal_resize", R"({"runId":"r","cols":80,"rows":24})", "Take over needs macOS or Linux.", false},
      {"di_terminal_resize", R"({"runId":"r","cols":80,"rows":65536})",
       "invalid args `rows` for command `di_terminal_resize`: invalid value: integer `65536`, expected u16", false},
      {"di_terminal_close_all", "{}", "null", true},
      {"mail_stage_attachment_bytes", R"({"bytes":[1,2,300]})",
       "invalid args `bytes` for command `mail_stage_attachment_bytes`: invalid value: integer `300`, expected u8",
       false},
  };
  test::TestApp t;
  ASSERT_TRUE(setup_core_states(t.app().states(), t.dir() / "data").has_value());
  // All cases run on one TestApp in the order listed, so a case that changes a state is seen by
  // the cases after it.
  for (const auto& c : cases) {
    auto args = parse_ipc_json(c.args);
    ASSERT_TRUE(args.has_value()) << c.args;
    auto r = t.call(c.command, *args);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.command << " " << c.args << ": " << r.error();
      EXPECT_EQ(json_text(*r), c.expected) << c.command << " " << c.args;
    } else {
      ASSERT_FALSE(r.has_value()) << c.command << " " << c.args;
      EXPECT_EQ(r.error(), c.expected) << c.command << " " << c.args;
    }
  }
}

TEST(CommandTable, a_state_not_registered_is_named_in_the_answer) {
  test::TestApp t;  // nothing registered
  const std::pair<std::string, std::string> cases[] = {
      {"mail_take_mailto", "inbox"}, {"di_terminal_close_all", "state"}, {"mail_subscribe", "events"}};
  for (const auto& [command, key] : cases) {
    // mail_subscribe gets a valid channel, so that the missing state is the only thing left to
    // complain about.
    Json args = command == "mail_subscribe" ? Json::parse(R"({"onEvent":"__CHANNEL__:1"})") : Json::object();
    auto r = t.call(command, args);
    ASSERT_FALSE(r.has_value());
    // The text names the field under which the command asks for the state, such as `inbox`, not
    // the state's type.
    EXPECT_EQ(r.error(), "state not managed for field `" + key + "` on command `" + command +
                             "`. You must call `.manage()` before using this command");
  }
}

}  // namespace
}  // namespace tevra
