// `mail_subscribe`: one receiver of the mail event bus per call, forwarded onto the page's channel.
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cmath>
#include <map>

#include "ipc/invocation.h"
#include "ipc/mail_event.h"
#include "shared/runtime.h"
#include "util/log.h"

namespace tevra {

namespace {

Json sorted_keys(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (const auto& [k, value] : members) out[k] = sorted_keys(*value);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_keys(e));
    return out;
  }
  return v;
}

struct EventJson {
  Json operator()(const ThreadsChangedEvent& e) const {
    Json j = Json::object();
    j["kind"] = "threads_changed";
    j["viewKeys"] = e.view_keys;
    j["threadIds"] = e.thread_ids;
    return j;
  }
  Json operator()(const CountsEvent& e) const {
    Json j = Json::object();
    j["kind"] = "counts";
    j["counts"] = e.counts;
    return j;
  }
  Json operator()(const SyncStatusEvent& e) const {
    Json j = Json::object();
    j["kind"] = "sync_status";
    j["accountId"] = e.account_id;
    j["state"] = e.state;
    j["progress"] = e.progress && std::isfinite(*e.progress) ? Json(*e.progress) : Json(nullptr);
    return j;
  }
  Json operator()(const OpFailedEvent& e) const {
    Json j = Json::object();
    j["kind"] = "op_failed";
    j["op"] = sorted_keys(e.op);
    return j;
  }
  Json operator()(const NewMailEvent& e) const {
    Json j = Json::object();
    j["kind"] = "new_mail";
    j["accountId"] = e.account_id;
    j["threadIds"] = e.thread_ids;
    return j;
  }
  Json operator()(const DraftChangedEvent& e) const {
    Json j = Json::object();
    j["kind"] = "draft_changed";
    j["draftId"] = e.draft_id;
    j["serverUid"] = e.server_uid ? Json(*e.server_uid) : Json(nullptr);
    return j;
  }
};

// Drains one receiver onto one channel. Drains run on a strand, so the page gets the events in
// bus order; a send that fails (the page is gone) ends the forwarder.
class MailEventForwarder : public std::enable_shared_from_this<MailEventForwarder> {
 public:
  MailEventForwarder(MailEventBus::Receiver rx, ipc::Channel channel, boost::asio::io_context& io)
      : rx_(std::move(rx)), channel_(std::move(channel)), strand_(boost::asio::make_strand(io)) {}

  void start() {
    // The bus keeps the forwarder alive through this wake-up until the receiver closes.
    auto self = shared_from_this();
    rx_.set_wake([self] { self->kick(); });
    kick();  // anything sent before the wake-up was installed
  }

 private:
  void kick() {
    if (scheduled_.exchange(true)) return;
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->scheduled_ = false;
      self->drain();
    });
  }

  void drain() {
    while (true) {
      auto r = rx_.try_recv();
      if (std::holds_alternative<BroadcastEmpty>(r)) return;
      // Lost events are reported as a threads_changed naming nothing, so the page re-reads
      // instead of missing updates.
      const MailEvent event =
          std::holds_alternative<BroadcastLagged>(r) ? MailEvent(ThreadsChangedEvent{}) : std::get<MailEvent>(std::move(r));
      auto sent = channel_.send(mail_event_json(event));
      if (!sent) {
        log_line("mail", "event forwarder stopped: " + sent.error());
        rx_.close();
        return;
      }
    }
  }

  MailEventBus::Receiver rx_;
  ipc::Channel channel_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::atomic<bool> scheduled_{false};
};

}  // namespace

Json mail_event_json(const MailEvent& event) { return std::visit(EventJson{}, event); }

namespace commands {

Result<Json> mail_subscribe(ipc::Invocation& inv) {
  auto channel = TRY(inv.channel("onEvent"));
  auto bus = TRY(inv.state<MailEventBus>("events"));
  auto forwarder = std::make_shared<MailEventForwarder>(bus->subscribe(), std::move(channel), inv.app().runtime().tasks());
  forwarder->start();
  return Json(nullptr);
}

}  // namespace commands

}  // namespace tevra
