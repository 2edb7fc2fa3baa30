#include "mail/host/host_control.h"

namespace tevra {

namespace {

class MailHostRunner final : public MailHostControl {
 public:
  MailHostRunner(std::shared_ptr<MailHostState> state, MailHostServices services)
      : state_(std::move(state)), services_(std::move(services)) {}

  std::optional<std::string> mail_host_user() override { return tevra::mail_host_user(*state_); }
  void stop_mail_host() override { tevra::stop_mail_host(*state_); }
  Status start_mail_host(const std::filesystem::path& data_root, const std::string& user_id,
                         std::shared_ptr<KvStore> kv_store, const MailAuthConfig& config) override {
    return tevra::start_mail_host(*state_, data_root, user_id, kv_store, config, services_);
  }

 private:
  std::shared_ptr<MailHostState> state_;
  MailHostServices services_;
};

}  // namespace

std::shared_ptr<MailHostControl> make_mail_host_control(std::shared_ptr<MailHostState> state,
                                                        MailHostServices services) {
  return std::make_shared<MailHostRunner>(std::move(state), std::move(services));
}

}  // namespace tevra
