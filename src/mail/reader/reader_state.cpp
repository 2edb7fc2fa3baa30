/*
 * Carries out what the reader page asks for by checking ids, reading the mail store and then
 * either passing a request to the account's running task or changing a key-value record. Visible
 * threads, opened folders and backfills go through account_requests(); follow-ups and released
 * senders are stored under a key made of a prefix and the thread id, after which a threads-changed
 * event is sent. Store errors are turned into text for the returned Status.
 */
#include "mail/reader/reader_state.h"

#include <map>

#include "mail/bodies/body_store.h"
#include "mail/reader/account_requests.h"
#include "mail/store/kv.h"
#include "mail/store/thread_row.h"
#include "mail/unsubscribe/message_lookup.h"
#include "util/json.h"

namespace tevra {
namespace {

// The account of a thread's first message, or none for a thread without messages.
StoreResult<std::optional<std::string>> thread_account(MailStore& store, const std::string& thread_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached("SELECT account_id FROM messages WHERE thread_id = ?1 LIMIT 1"));
  st.bind(1, thread_id);
  if (!TRY(st.step())) return std::nullopt;
  return TRY(st.get_text(0));
}

void threads_changed(MailHostState& host, std::string view_key, std::vector<std::string> thread_ids) {
  host.events->send(ThreadsChangedEvent{{std::move(view_key)}, std::move(thread_ids)});
}

}  // namespace

Status set_visible_threads(MailHostState& host, const std::vector<std::string>& thread_ids) {
  // An empty list ends here without reaching the account tasks, so bodies queued by an earlier
  // call stay queued.
  if (thread_ids.empty()) return {};
  TRY(validate_thread_ids(thread_ids));
  auto store = TRY(running_mail_store(host));
  std::map<std::string, std::vector<std::int64_t>> per_account;
  for (const auto& thread : thread_ids) {
    auto account = thread_account(*store, thread);
    if (!account) return fail(mail_error_text(account.error()));
    // A thread without messages has no account to ask; it is skipped and does not fail the call.
    if (!*account) continue;
    auto missing = thread_messages_missing_body(*store, thread, **account);
    if (!missing) return fail(mail_error_text(missing.error()));
    // The entry is made even when no body is missing. The account is then still called, with an
    // empty list, which clears its older priority 1 entries.
    auto& list = per_account[**account];
    list.insert(list.end(), missing->begin(), missing->end());
  }
  // Reached only once each thread has been looked up, so a failed lookup leaves the queues as they
  // were.
  auto requests = account_requests();
  for (const auto& [account, ids] : per_account) {
    (void)requests->replace_visible_bodies(account, ids);  // an account not running is skipped
  }
  return {};
}

Status open_folder(MailHostState& host, const std::string& mailbox_id) {
  TRY(check_id(mailbox_id));
  auto store = TRY(running_mail_store(host));
  std::string account;
  {
    // The account comes from the mailbox's own row, and the read connection is given back before
    // the account task is called.
    auto conn = store->read();
    auto st = conn->cached("SELECT account_id FROM mailboxes WHERE id = ?1");
    if (!st) return fail(mail_error_text(st.error()));
    st->bind(1, mailbox_id);
    auto row = st->step();
    if (!row) return fail(mail_error_text(row.error()));
    if (!*row) return fail("mailbox_not_found");
    auto id = st->get_text(0);
    if (!id) return fail(mail_error_text(id.error()));
    account = std::move(*id);
  }
  if (!account_requests()->queue_ondemand_sync(account, mailbox_id)) return fail(kAccountNotRunning);
  return {};
}

Status request_backfill(const std::string& account_id) {
  TRY(check_id(account_id));
  // Passing no mailbox is what makes this a backfill step and not a folder sync.
  if (!account_requests()->queue_ondemand_sync(account_id, std::nullopt)) return fail(kAccountNotRunning);
  return {};
}

Status cancel_backfill(const std::string& account_id) {
  TRY(check_id(account_id));
  if (!account_requests()->cancel_backfill(account_id)) return fail(kAccountNotRunning);
  return {};
}

Status set_follow_up(MailHostState& host, const FollowUpIn& input, std::int64_t now_ms) {
  TRY(check_id(input.thread_id));
  // A due time must be above 0. No due time at all is valid and means the follow-up is removed.
  if (input.due_ms && *input.due_ms <= 0) return fail("invalid_due");
  auto store = TRY(running_mail_store(host));
  const std::string key = std::string(kv_keys::kFollowUp) + input.thread_id;
  if (input.due_ms) {
    // The ids of the messages the thread holds at arming time, stored beside the due time. A
    // thread without messages stores an empty array.
    Json baseline = Json::array();
    {
      auto conn = store->read();
      auto st = conn->cached("SELECT ext_id FROM messages WHERE thread_id = ?1 ORDER BY id");
      if (!st) return fail(mail_error_text(st.error()));
      st->bind(1, input.thread_id);
      while (true) {
        auto row = st->step();
        if (!row) return fail(mail_error_text(row.error()));
        if (!*row) break;
        auto ext = st->get_text(0);
        if (!ext) return fail(mail_error_text(ext.error()));
        baseline.push_back(std::move(*ext));
      }
    }
    Json record = Json::object();
    record["dueMs"] = *input.due_ms;
    record["armedAtMs"] = now_ms;
    record["baseline"] = std::move(baseline);
    if (auto put = kv_put(*store, key, json_text(record)); !put) return fail(mail_error_text(put.error()));
  } else if (auto del = kv_delete(*store, key); !del) {
    return fail(mail_error_text(del.error()));
  }
  // Sent after both arming and removing, and only when the store call succeeded.
  threads_changed(host, "followups", {input.thread_id});
  return {};
}

Status release_new_senders(MailHostState& host, const std::vector<std::string>& thread_ids) {
  TRY(validate_thread_ids(thread_ids));
  auto store = TRY(running_mail_store(host));
  for (const auto& thread : thread_ids) {
    if (auto del = kv_delete(*store, std::string(kv_keys::kScreened) + thread); !del) {
      return fail(mail_error_text(del.error()));
    }
  }
  // One event covers the whole list, sent after the last record is deleted.
  threads_changed(host, "new_senders", thread_ids);
  return {};
}

}  // namespace tevra
