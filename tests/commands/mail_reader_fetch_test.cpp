// The attachment-file and raw-message commands before they need the server: id checks, the
// thread guard, the blob already on disk, and a stopped account.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "ipc/dispatch.h"
#include "mail/host/host_state.h"
#include "mail/store/eviction.h"
#include "support/mail_fixture.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tevra {
namespace {

// The host is registered without an engine, so a test sees the commands as they answer before
// start-up until it calls start_engine(). The engine gets the fixture's own folder and store
// handle, which is why rows added through fx are visible to the commands.
class ReaderFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    app.states().manage(host);
    fx.account("acc1", "me@example.org");
    message = fx.message({.account = "acc1", .thread = "t1", .ext_id = "m1", .has_attachments = true});
  }
  void start_engine() {
    install_mail_engine(*host, std::make_shared<MailEngine>(MailEngine{"user-1", fx.folder(), fx.handle()}));
  }
  Result<Json> call(const std::string& name, Json args) {
    // The callback shares ownership of the promise, so an answer that arrives after the ten-second
    // wait has given up still has a live promise to write to.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    const bool known = ipc::invoke_handler(app, name, std::move(args), ipc::Caller{"tevra://localhost", "main"},
                                           [promise](Result<Json> r) { promise->set_value(std::move(r)); });
    if (!known) return fail("unknown command");
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("test: no answer");
    return answer.get();
  }

  test::TestApp app;
  std::shared_ptr<MailHostState> host = std::make_shared<MailHostState>();
  test::MailFixture fx;
  std::int64_t message = 0;
};

TEST_F(ReaderFetch, ids_are_checked_before_the_engine_and_threads_guard_attachments) {
  const std::int64_t attachment = fx.attachment(message, "a.txt");
  const std::string id = std::to_string(attachment);
  // Each row but the last has an id that is refused with no engine running. "12a" is not wholly a
  // number, and 99999999999999999999 has twenty digits while the largest 64-bit signed value has
  // nineteen. The last row's ids are well formed, so it gets as far as the engine check.
  struct Case {
    Json args;
    const char* error;
  } before_engine[] = {
      {{{"threadId", ""}, {"attachmentId", id}}, "invalid_id"},
      {{{"threadId", "t1"}, {"attachmentId", ""}}, "invalid_id"},
      {{{"threadId", "t1"}, {"attachmentId", "12a"}}, "invalid_id"},
      {{{"threadId", "t1"}, {"attachmentId", "99999999999999999999"}}, "invalid_id"},
      {{{"threadId", "t1"}, {"attachmentId", id}}, "mail_not_started"},
  };
  for (const auto& c : before_engine) EXPECT_EQ(call("mail_attachment_file", c.args).error(), c.error) << c.args;
  EXPECT_EQ(call("mail_get_raw_message", {{"threadId", "t1"}, {"messageId", "m1"}}).error(), "mail_not_started");

  start_engine();
  // The attachment exists, but its message is in t1. Naming another thread gives a not-found
  // answer instead of the file.
  EXPECT_EQ(call("mail_attachment_file", {{"threadId", "other"}, {"attachmentId", id}}).error(),
            "attachment_not_found");
  // Not on disk and the account runs no task: the server can't be asked.
  EXPECT_EQ(call("mail_attachment_file", {{"threadId", "t1"}, {"attachmentId", id}}).error(), "account_not_running");
  // The message is looked up before the account is: an unknown id is reported as such even though
  // the account is stopped, and only the known m1 reaches the account check.
  EXPECT_EQ(call("mail_get_raw_message", {{"threadId", "t1"}, {"messageId", "nope"}}).error(), "message_not_found");
  EXPECT_EQ(call("mail_get_raw_message", {{"threadId", "t1"}, {"messageId", "m1"}}).error(), "account_not_running");
}

TEST_F(ReaderFetch, a_blob_on_disk_is_answered_without_the_server) {
  const std::string hash(64, 'a');
  const std::int64_t attachment = fx.attachment(message, "a.txt", hash, 5);
  // The blob's file name is the hash stored with the attachment, inside the account's own
  // directory. Both must match for the command to find the file.
  const auto blob = account_files_dir(fx.folder(), "acc1") / hash;
  test::write_file(blob, "hello");
  start_engine();
  auto r = call("mail_attachment_file", {{"threadId", "t1"}, {"attachmentId", std::to_string(attachment)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["path"], blob.string());
  EXPECT_EQ((*r)["fileUrl"], "file://" + blob.string());
}

}  // namespace
}  // namespace tevra
