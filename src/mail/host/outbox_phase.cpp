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
#include "mail/outbox/outbox_sender.h"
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

// Whether the account's Sent mailbox holds the message, by its Message-ID. No Sent mailbox, or a
// message without a searchable id, holds none; a search the server did not answer, or one the
// folder's gate holds back while its SELECT waits out a fault's delay, is unknown.
StoreResult<outbox::SentCopySearch> look_for_sent_copy(MailStore& store, const BlockingSession& session,
                                                       const std::string& account_id,
                                                       const std::string& mime) {
  const auto sent = TRY(find_role_mailbox(store, account_id, MailboxRole::Sent));
  const auto id = send::header_message_id(mime);
  if (!sent || !id) return outbox::SentCopySearch::absent;
  auto found = imap_find_by_message_id_blocking(session, {sent->first, sent->second}, FolderWork::sent_copy, *id);
  if (!found) {
    if (found.error().text == "unsearchable_message_id") return outbox::SentCopySearch::absent;
    return outbox::SentCopySearch::unknown;
  }
  return *found ? outbox::SentCopySearch::found : outbox::SentCopySearch::absent;
}

struct PassJob {
  MailStoreHandle store;
  std::shared_ptr<MailEventBus> events;
  std::string account_id;
  send::SmtpSendJob smtp;
  const AccountTaskInputs* inputs = nullptr;
  std::shared_ptr<const OutboxPhaseConfig> config;
  std::shared_ptr<AccountContext> context;  // its folders' gate; may be null
};

Result<void> run_pass(const PassJob& job, const BlockingSession& session) {
  MailStore& store = *job.store;
  const std::int64_t now = now_ms();
  const auto graph = graph_sender(*job.inputs, *job.config);

  auto drafts = sync_drafts_to_server(store, job.account_id, session, now, job.events.get(), job.config->copy_delays);
  if (!drafts) return fail(drafts.error().text());

  outbox::OutboxSenderServices services;
  services.smtp = [&](const std::string& from, const std::vector<std::string>& to, const std::string& mime,
                      const send::SubmissionHooks& hooks) { return job.smtp.send(from, to, mime, hooks); };
  if (graph) services.graph = [&](const std::string& mime) { return send::graph_send_mail(*graph, mime); };
  services.confirm_sent_copy = [&](const std::string& mime) -> StoreResult<outbox::SentCopySearch> {
    return look_for_sent_copy(store, session, job.account_id, mime);
  };
  services.append_sent_copy = [&](const std::string& mime) -> Result<void> {
    auto sent = find_role_mailbox(store, job.account_id, MailboxRole::Sent);
    if (!sent) return fail(sent.error().text());
    // An account without a Sent mailbox has nowhere to keep a copy: the message is settled without.
    if (!*sent) return {};
    // The folder's gate holds a copy back while the folder can't be opened; it waits its own delay.
    auto appended = imap_append_blocking(session, {(*sent)->first, (*sent)->second}, FolderWork::sent_copy,
                                         {"\\Seen"}, mime);
    if (!appended) return fail(appended.error().text);
    return {};
  };
  services.copy_delays = job.config->copy_delays;
  services.draft_changed = [&](std::string_view draft_id) {
    if (job.events) job.events->send(DraftChangedEvent{std::string(draft_id), std::nullopt});
  };
  services.counts = [&] {
    if (job.events) emit_counts(store, *job.events);
  };
  services.threads_changed = [&](const std::set<std::string>& threads) {
    if (job.events) announce_copies_gone(store, *job.events, threads);
  };
  services.passes = job.config->passes.get();
  auto report = outbox::run_outbox_sender(store, job.account_id, now, services);
  if (!report) return fail(report.error().text());
  return {};
}

asio::awaitable<Result<void>> run_job(std::function<Result<void>()> job) { co_return job(); }

asio::awaitable<Result<void>> pass_on_pool(asio::thread_pool& pool, std::function<Result<void>()> job) {
  try {
    co_return co_await asio::co_spawn(pool, run_job(std::move(job)), uncancelled());
  } catch (...) {
  }
  co_return fail("outbox pass failed");
}

asio::awaitable<Result<void>> outbox_phase(std::shared_ptr<const OutboxPhaseConfig> config, ImapSession& session,
                                           AccountWork work) {
  const AccountTaskInputs& inputs = work.inputs;
  if (!inputs.store) co_return Result<void>{};
  auto login = co_await load_actor_credential(work.actor);
  if (!login) co_return fail(reauth_reason_text(login.error()));

  PassJob job;
  job.store = inputs.store;
  job.events = inputs.events;
  job.account_id = inputs.account_id;
  job.smtp.login = *login;
  job.smtp.host = inputs.account.smtp.host;
  job.smtp.user = login->user;
  job.smtp.port = inputs.account.smtp.port;
  job.smtp.options = config->smtp;
  job.inputs = &inputs;
  job.config = config;
  job.context = work.context;
  auto executor = co_await asio::this_coro::executor;
  const BlockingSession blocking = blocking_session(session, executor);
  std::function<Result<void>()> pass = [&job, &blocking] { return run_pass(job, blocking); };
  // The pass waits for its IMAP commands on this strand, so it never runs on it.
  if (config->blocking) co_return co_await pass_on_pool(*config->blocking, std::move(pass));
  asio::thread_pool own(1);
  auto r = co_await pass_on_pool(own, std::move(pass));
  own.join();
  co_return r;
}

}  // namespace

WorkPhase make_outbox_phase(std::shared_ptr<const OutboxPhaseConfig> config) {
  return [config](ImapSession& session, AccountWork work) { return outbox_phase(config, session, std::move(work)); };
}

}  // namespace tevra
