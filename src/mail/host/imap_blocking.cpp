/*
 * Lets blocking code run IMAP work on a session that belongs to an asio executor. Each blocking
 * function that talks to the server builds a coroutine and passes it to wait_on_session, which
 * spawns it on the session's executor and polls a future until the answer, a stop of the runtime
 * or the time limit. The calling thread must not be one the executor needs to run the job: on the
 * session's own strand, the job and its waiter would block each other.
 */
#include "mail/host/imap_blocking.h"

#include <algorithm>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "mail/send/mime_build.h"
#include "mail/sync/imap_select.h"
#include "net/imap/command.h"
#include "net/imap/records.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

// An awaitable does nothing until it is spawned, so building the job on the calling thread leaves
// the session untouched; its first step already runs on s.executor.
template <class T>
std::expected<T, ImapCommandError> wait_on_session(const BlockingSession& s, asio::awaitable<std::expected<T, ImapCommandError>> job) {
  std::future<std::expected<T, ImapCommandError>> done;
  try {
    done = asio::co_spawn(s.executor, std::move(job), asio::use_future);
  } catch (...) {
    return std::unexpected(ImapCommandError{0, "imap:session unavailable", false, true});
  }
  const auto until = std::chrono::steady_clock::now() + s.limit;
  // Waiting in slices of 200 ms lets a stopped runtime be noticed within about that time, where
  // one wait for the whole limit could hold the thread for the default ten minutes.
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    // The unfinished job is left behind here. Dropping a future made by use_future does not block,
    // and the coroutines take their strings by value, so none of them refers to the caller's text
    // after this return.
    if (s.stopped && s.stopped()) return std::unexpected(ImapCommandError{0, "imap:stopped"});
    if (std::chrono::steady_clock::now() < until) continue;
    // A job left running would go on reading the session while the next command writes on
    // it. Its connection is closed under it, which ends it at once, and it is waited for; the
    // closed session is then never used or pooled again.
    asio::post(s.executor, [&session = s.session] { close_session(session); });
    // No second time limit applies: apart from the job's own end, only a stopped runtime ends this
    // wait, and then nothing runs the job on the session any more.
    while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
      if (s.stopped && s.stopped()) break;
    // Answered even if the job finished while the session was being closed, as its result is not
    // read. A caller has to allow for the command having taken effect.
    return std::unexpected(ImapCommandError{0, "imap:no answer in time"});
  }
  try {
    // use_future stores an exception thrown inside the job and get() throws it again here, so it
    // becomes an error value like the others.
    return done.get();
  } catch (...) {
    return std::unexpected(ImapCommandError{0, "imap:command failed"});
  }
}

asio::awaitable<std::expected<FoundUid, ImapCommandError>> find_uid(ImapSession& session, FolderRef folder,
                                                                     FolderWork work, std::string message_id,
                                                                     std::optional<std::uint32_t> only_uid) {
  // An empty HEADER search matches every message: such an id is never searched for.
  if (!searchable_message_id(message_id))
    co_return std::unexpected(ImapCommandError{1, "unsearchable_message_id"});
  auto visit = co_await enter_folder(session, folder, work);
  if (!visit) {
    ImapCommandError shut = folder_shut_command_error(visit.error());
    // The connection was gone before the folder could be asked: nothing reached the server.
    shut.unsent = visit.error().error && visit.error().error->kind == imap::ImapError::Kind::not_sent;
    co_return std::unexpected(std::move(shut));
  }
  // The UIDVALIDITY comes from the same visit as the search, so the pair can later go to
  // imap_delete_uid_blocking, which compares it before deleting.
  FoundUid found{std::nullopt, visit->opened().uid_validity};
  imap::Command c("UID");
  c.atom("SEARCH");
  // IMAP search keys must all match, so with only_uid 42 the answer is UID 42 if it carries this
  // Message-ID and nothing otherwise.
  if (only_uid) c.atom("UID").atom(std::to_string(*only_uid));
  c.atom("HEADER").atom("Message-ID").astring(message_id);
  auto r = co_await uid_search(session, std::move(c));
  if (!r) co_return std::unexpected(imap_command_error(r.error()));
  // 0 is not a valid UID. An answer of 12, 0, 7 becomes 7, 12 with uid 12; an answer of 0 alone
  // leaves uid empty.
  std::erase(*r, 0u);
  std::sort(r->begin(), r->end());
  // The newest copy when several match (a draft appended twice).
  if (!r->empty()) found.uid = r->back();
  found.uids = std::move(*r);
  co_return found;
}

// Without uid_validity this is a plain imap_delete_uid. With it, a changed mailbox ends the job
// before any deletion is asked for; the checking visit goes out of scope before imap_delete_uid is
// given the folder.
asio::awaitable<std::expected<void, ImapCommandError>> delete_checked(ImapSession& session, FolderRef folder,
                                                                       FolderWork work, std::int64_t uid,
                                                                       std::optional<std::uint32_t> uid_validity) {
  if (uid_validity) {
    auto visit = co_await enter_folder(session, folder, work);
    if (!visit) co_return std::unexpected(folder_shut_command_error(visit.error()));
    if (visit->opened().uid_validity != *uid_validity)
      co_return std::unexpected(ImapCommandError{1, "imap:uidvalidity changed"});
  }
  co_return co_await imap_delete_uid(session, folder, work, uid);
}

}  // namespace

// target() answers null unless the executor holds exactly the named type, so a strand and a bare
// io_context executor are tried in turn. For any other executor `stopped` stays empty, and
// wait_on_session then relies on the answer and the limit alone.
BlockingSession blocking_session(ImapSession& session, asio::any_io_executor executor) {
  BlockingSession out{session, executor};
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = executor.target<Strand>()) {
    asio::io_context* io = &strand->get_inner_executor().context();
    // Holds a plain pointer, so the io_context must outlive every copy of this BlockingSession.
    out.stopped = [io] { return io->stopped(); };
  } else if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
    asio::io_context* io = &plain->context();
    out.stopped = [io] { return io->stopped(); };
  }
  return out;
}

std::expected<std::optional<std::uint32_t>, ImapCommandError> imap_append_blocking(
    const BlockingSession& session, const FolderRef& folder, FolderWork work, const std::vector<std::string>& flags,
    const std::string& message) {
  return wait_on_session(session, imap_append(session.session, folder, work, flags, message));
}

std::expected<bool, ImapCommandError> imap_find_by_message_id_blocking(const BlockingSession& session,
                                                                       const FolderRef& folder, FolderWork work,
                                                                       const std::string& message_id) {
  return wait_on_session(session, imap_find_by_message_id(session.session, folder, work, message_id));
}

std::expected<FoundUid, ImapCommandError> imap_find_uid_blocking(const BlockingSession& session,
                                                                 const FolderRef& folder, FolderWork work,
                                                                 const std::string& message_id,
                                                                 std::optional<std::uint32_t> only_uid) {
  return wait_on_session(session, find_uid(session.session, folder, work, message_id, only_uid));
}

std::expected<void, ImapCommandError> imap_delete_uid_blocking(const BlockingSession& session, const FolderRef& folder,
                                                               FolderWork work, std::int64_t uid,
                                                               std::optional<std::uint32_t> uid_validity) {
  return wait_on_session(session, delete_checked(session.session, folder, work, uid, uid_validity));
}

StoreResult<bool> confirm_sent_copy_blocking(MailStore& store, const BlockingSession& session,
                                             std::string_view account_id, const std::string& message) {
  const auto sent = TRY(find_role_mailbox(store, account_id, MailboxRole::Sent));
  if (!sent) return false;
  const auto id = send::header_message_id(message);
  if (!id) return false;
  auto found = imap_find_by_message_id_blocking(session, {sent->first, sent->second}, FolderWork::sent_copy, *id);
  // An error from the search counts as not found, so false does not prove that the copy is
  // missing.
  return found && *found;
}

}  // namespace tevra
