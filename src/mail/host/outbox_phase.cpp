#include "mail/host/outbox_phase.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/mail_event.h"
#include "mail/auth/credential.h"
#include "mail/drafts/held_copies.h"
#include "mail/drafts/server_copies.h"
#include "mail/host/folder_gate.h"
#include "mail/host/imap_blocking.h"
#include "mail/outbox/outbox_settling.h"
#include "mail/outbox/sent_copy.h"
#include "mail/send/mime_build.h"
#include "mail/sync/sync_events.h"
#include "util/log.h"
#include "util/time.h"
#include "util/spawn.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

// The Graph sender exists only for an Outlook account with a Microsoft client and a stored
// OAuth credential that can be refreshed.
std::optional<send::GraphSendServices> graph_sender(const AccountTaskInputs& inputs, const OutboxPhaseConfig& config) {
  if (inputs.account.provider != Provider::Outlook || !inputs.auth.microsoft_client_id) return std::nullopt;
  auto stored = load_credential(inputs.auth.keychain_service, inputs.user_id, inputs.account_id);
  if (!stored || !*stored) return std::nullopt;
  const auto* oauth = std::get_if<OAuthCredential>(&**stored);
  if (!oauth || !oauth->refresh_token || oauth->refresh_token->empty()) return std::nullopt;
  return send::make_graph_send_services(config.graph_endpoints(), *inputs.auth.microsoft_client_id,
                                        *oauth->refresh_token);
}

// Whether the search met the connection rather than the server: lost, gone before it could go, or
// left with no answer in time (the connection is closed then).
bool connection_failed(const ImapCommandError& error) {
  if (error.unsent) return true;
  if (error.held || error.kind == ImapCommandError::kRefused) return false;
  return error.text == "imap:connection lost" || error.text.starts_with("imap:io: ") ||
         error.text == "imap:no answer in time";
}

// Whether the account's Sent mailbox holds the message, by its Message-ID. No Sent mailbox, or a
// message without a searchable id, holds none; a search the server refused, or one the folder's
// gate holds back while its SELECT waits out a fault's delay, is unknown; one the connection went
// under (lost, or left with no answer) is lost.
StoreResult<outbox::SentCopySearch> look_for_sent_copy(MailStore& store, const BlockingSession& session,
                                                       const std::string& account_id,
                                                       const std::string& mime) {
  const auto sent = TRY(find_role_mailbox(store, account_id, MailboxRole::Sent));
  const auto id = send::header_message_id(mime);
  if (!sent || !id) return outbox::SentCopySearch::absent;
  auto found = imap_find_by_message_id_blocking(session, {sent->first, sent->second}, FolderWork::sent_copy, *id);
  if (!found) {
    if (found.error().text == "unsearchable_message_id") return outbox::SentCopySearch::absent;
    return connection_failed(found.error()) ? outbox::SentCopySearch::lost : outbox::SentCopySearch::unknown;
  }
  return *found ? outbox::SentCopySearch::found : outbox::SentCopySearch::absent;
}

// The services both sides tell the page through.
void tell_page(outbox::OutboxSenderServices& services, MailStore& store, MailEventBus* events) {
  services.draft_changed = [events](std::string_view draft_id) {
    if (events) events->send(DraftChangedEvent{std::string(draft_id), std::nullopt});
  };
  services.counts = [&store, events] {
    if (events) emit_counts(store, *events);
  };
  services.threads_changed = [&store, events](const std::set<std::string>& threads) {
    if (events) announce_copies_gone(store, *events, threads);
  };
}

// The IMAP side's pass: drafts' copies, then the Sent copies and the looks, in the account's turn.
Result<void> settle_on_server(const OutboxPhaseConfig& config, const AccountTaskInputs& inputs,
                              const BlockingSession& session) {
  MailStore& store = *inputs.store;
  const std::string& account_id = inputs.account_id;
  const auto turn = config.settling->begin(account_id);
  // An old task's pass of the account is still at work on these copies: the next pass comes soon.
  if (!turn) return {};
  const std::int64_t now = now_ms();
  // A refused or unanswered copy waits from the moment its try ended.
  CopyRetryDelays delays = config.copy_delays;
  if (!delays.clock) delays.clock = [] { return now_ms(); };

  outbox::OutboxSenderServices services;
  services.confirm_sent_copy = [&](const std::string& mime) -> StoreResult<outbox::SentCopySearch> {
    return look_for_sent_copy(store, session, account_id, mime);
  };
  services.append_sent_copy = [&](const std::string& mime) -> Result<void> {
    auto sent = find_role_mailbox(store, account_id, MailboxRole::Sent);
    if (!sent) return fail(sent.error().text());
    // An account without a Sent mailbox has nowhere to keep a copy: the message is settled without.
    if (!*sent) return {};
    // The folder's gate holds a copy back while the folder can't be opened; it waits its own delay.
    auto appended = imap_append_blocking(session, {(*sent)->first, (*sent)->second}, FolderWork::sent_copy,
                                         {"\\Seen"}, mime);
    if (!appended) return fail(appended.error().unsent ? std::string(outbox::kSentCopyNotSent) : appended.error().text);
    return {};
  };
  services.copy_delays = delays;
  services.copies = config.copies.get();
  tell_page(services, store, inputs.events.get());
  if (auto settled = outbox::settle_outbox(store, account_id, now, services); !settled)
    return fail(settled.error().text());

  auto drafts = sync_drafts_to_server(store, account_id, session, now, inputs.events.get(), delays);
  if (!drafts) return fail(drafts.error().text());
  return {};
}

// The delivery's pass, when a send is due.
Result<DeliveryPass> deliver(const OutboxPhaseConfig& config, const AccountTaskInputs& inputs,
                             const send::SmtpSendJob& smtp) {
  MailStore& store = *inputs.store;
  const auto graph = graph_sender(inputs, config);
  outbox::OutboxSenderServices services;
  services.smtp = [&](const std::string& from, const std::vector<std::string>& to, const std::string& mime,
                      const send::SubmissionHooks& hooks) { return smtp.send(from, to, mime, hooks); };
  if (graph) services.graph = [&](const std::string& mime) { return send::graph_send_mail(*graph, mime); };
  services.clock = [] { return now_ms(); };
  services.stopping = [&inputs] { return inputs.stop_flag && inputs.stop_flag->load(); };
  services.passes = config.passes.get();
  services.copies = config.copies.get();
  tell_page(services, store, inputs.events.get());
  auto report = outbox::deliver_outbox(store, inputs.account_id, now_ms(), services);
  if (!report) return fail(report.error().text());
  auto due = outbox::outbox_delivery_due(store, inputs.account_id, now_ms());
  if (!due) return fail(due.error().text());
  // Another delivery of the account holds the turn: this side tries again at its own pace.
  const bool handed_over = !report->awaiting_copy.empty() || !report->unconfirmed.empty();
  return DeliveryPass{handed_over, report->busy ? std::nullopt : due->next_ms};
}

template <class T>
asio::awaitable<Result<T>> run_job(std::function<Result<T>()> job) {
  co_return job();
}

template <class T>
asio::awaitable<Result<T>> job_on(asio::thread_pool& pool, std::function<Result<T>()> job) {
  try {
    co_return co_await asio::co_spawn(pool, run_job<T>(std::move(job)), uncancelled());
  } catch (...) {
  }
  co_return fail("outbox pass failed");
}

// Runs a pass that blocks (on its servers, or on the session's strand) where blocking is allowed.
template <class T>
asio::awaitable<Result<T>> on_pool(asio::thread_pool* blocking, std::function<Result<T>()> job) {
  if (blocking) co_return co_await job_on<T>(*blocking, std::move(job));
  asio::thread_pool own(1);
  auto r = co_await job_on<T>(own, std::move(job));
  own.join();
  co_return r;
}

asio::awaitable<Result<void>> outbox_phase(std::shared_ptr<const OutboxPhaseConfig> config, ImapSession& session,
                                           AccountWork work) {
  const AccountTaskInputs& inputs = work.inputs;
  if (!inputs.store) co_return Result<void>{};
  auto executor = co_await asio::this_coro::executor;
  const BlockingSession blocking = blocking_session(session, executor);
  // The pass waits for its IMAP commands on this strand, so it never runs on it. Named: g++ 12
  // destroys a temporary inside a co_await twice.
  std::function<Result<void>()> pass = [&config, &inputs, &blocking] {
    return settle_on_server(*config, inputs, blocking);
  };
  co_return co_await on_pool<void>(config->blocking, std::move(pass));
}

asio::awaitable<Result<DeliveryPass>> delivery_phase(std::shared_ptr<const OutboxPhaseConfig> config,
                                                     AccountWork work) {
  const AccountTaskInputs& inputs = work.inputs;
  if (!inputs.store) co_return DeliveryPass{};
  MailStore& store = *inputs.store;
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  std::function<Result<outbox::DeliveryDue>()> look = [&store, &inputs]() -> Result<outbox::DeliveryDue> {
    auto found = outbox::outbox_delivery_due(store, inputs.account_id, now_ms());
    if (!found) return fail(found.error().text());
    return *found;
  };
  auto due = co_await on_pool<outbox::DeliveryDue>(config->blocking, std::move(look));
  if (!due) co_return fail(due.error());
  if (!due->now) co_return DeliveryPass{false, due->next_ms};
  auto login = co_await load_actor_credential(work.actor);
  if (!login) co_return fail(reauth_reason_text(login.error()));

  send::SmtpSendJob smtp;
  smtp.login = *login;
  smtp.host = inputs.account.smtp.host;
  smtp.user = login->user;
  smtp.port = inputs.account.smtp.port;
  smtp.options = config->smtp;
  std::function<Result<DeliveryPass>()> pass = [&config, &inputs, &smtp] { return deliver(*config, inputs, smtp); };
  co_return co_await on_pool<DeliveryPass>(config->blocking, std::move(pass));
}

}  // namespace

WorkPhase make_outbox_phase(std::shared_ptr<const OutboxPhaseConfig> config) {
  return [config](ImapSession& session, AccountWork work) { return outbox_phase(config, session, std::move(work)); };
}

DeliveryPhase make_delivery_phase(std::shared_ptr<const OutboxPhaseConfig> config) {
  return [config](AccountWork work) { return delivery_phase(config, std::move(work)); };
}

void use_outbox_phases(AccountTaskHooks& hooks, std::shared_ptr<const OutboxPhaseConfig> config) {
  hooks.send_outbox = make_outbox_phase(config);
  hooks.deliver_outbox = make_delivery_phase(std::move(config));
}

}  // namespace tevra
