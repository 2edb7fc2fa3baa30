// Hand-overs of one user's cloud session that overlap while the user's outbox is sending: the
// second start must find the first one's host, not recover (and so send again) the row that
// host's account task has in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "shared/app_state.h"
#include "mail/accounts/account_store.h"
#include "mail/auth/cloud_session.h"
#include "mail/drafts/drafts_table.h"
#include "mail/host/host_control.h"
#include "mail/outbox/outbox_queue.h"
#include "mail/outbox/outbox_sender.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

// An account task that runs one real outbox pass on its own thread, with a submission that takes
// a while (data, then the server's answer) and counts the messages that reached the server: those
// whose closing dot line would have gone.
class SendingTask final : public AccountTask {
 public:
  SendingTask(AccountTaskInputs in, std::atomic<int>& delivered) {
    thread_ = std::thread([in = std::move(in), &delivered] {
      outbox::OutboxSenderServices services;
      services.smtp = [&](const std::string&, const std::vector<std::string>&, const std::string&,
                          const send::SubmissionHooks& hooks) -> send::SendOutcome {
        std::this_thread::sleep_for(100ms);  // the data going out
        if (!hooks.at_end_of_data()) return std::unexpected(send::SendFailure{send::SendFailureKind::transient, "submission_stopped"});
        ++delivered;
        std::this_thread::sleep_for(100ms);  // the server's answer on its way
        return {};
      };
      (void)outbox::deliver_outbox(*in.store, in.account_id, 1'900'000'000'000, services);
    });
  }
  ~SendingTask() override {
    if (thread_.joinable()) thread_.join();
  }
  void cancel() override {}  // a submission under way runs to its end, as a blocking one does
  bool wait_for(std::chrono::milliseconds) override { return true; }

 private:
  std::thread thread_;
};

// One user's data folder with an account and one message queued and due.
void seed(const std::filesystem::path& root) {
  auto store = open_mail_store(*user_mail_dir(root, "u"));
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(upsert_account(**store, "imap:a@x.org", "a@x.org", "", "imap", 0));
  ASSERT_TRUE(save_account_endpoints(**store, MailAccount{.id = "imap:a@x.org", .email = "a@x.org",
                                                          .imap = {"imap.example.org", 993},
                                                          .smtp = {"smtp.example.org", 465},
                                                          .provider = Provider::Imap}));
  DraftDoc doc;
  doc.from_addr = "a@x.org";
  doc.to = {"b@x.org"};
  doc.subject = "Once";
  auto draft = save_draft(**store, std::nullopt, "imap:a@x.org", std::nullopt, doc, 1);
  ASSERT_TRUE(draft);
  auto queued = outbox::enqueue_outbox(**store, *draft, 5, 1);
  ASSERT_TRUE(queued);
  auto conn = (*store)->write();
  ASSERT_TRUE(conn->exec("UPDATE outbox SET not_before_ms = 0"));
}

TEST(HostOverlap, two_hand_overs_of_one_user_at_once_send_a_queued_message_once) {
  // The second hand-over comes a little later in each round, so that across the rounds it lands
  // everywhere in the first one's start and the first pass's submission.
  for (int round = 0; round < 48; ++round) {
    SCOPED_TRACE("second hand-over " + std::to_string(round) + " ms after the first");
    test::TempDir root;
    seed(root.path());
    std::atomic<int> delivered{0};
    std::vector<std::shared_ptr<SendingTask>> tasks;
    std::mutex tasks_mutex;
    MailHostServices services{.account_tasks = [&](AccountTaskInputs in) {
      auto task = std::make_shared<SendingTask>(std::move(in), delivered);
      std::lock_guard lock(tasks_mutex);
      tasks.push_back(task);
      return std::static_pointer_cast<AccountTask>(task);
    }};
    auto host_state = std::make_shared<MailHostState>();
    auto control = make_mail_host_control(host_state, services);
    AppState app;
    const auto hand_over = [&] {
      AuthSession session;
      session.access_token = "t";
      session.user.id = "u";
      EXPECT_TRUE(hand_over_cloud_session(app, control.get(), root.path(), session));
    };
    std::thread first(hand_over);
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    std::thread second(hand_over);
    first.join();
    second.join();
    stop_mail_host(*host_state);
    {
      std::lock_guard lock(tasks_mutex);
      tasks.clear();  // joins the passes
    }
    EXPECT_EQ(delivered.load(), 1);
  }
}

}  // namespace
}  // namespace tevra
