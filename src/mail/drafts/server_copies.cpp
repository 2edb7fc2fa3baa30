#include "mail/drafts/server_copies.h"

#include <mutex>
#include <set>

#include "mail/drafts/drafts_table.h"
#include "mail/host/imap_adapters.h"
#include "mail/send/mime_build.h"
#include "mail/store/kv.h"
#include "util/log.h"

namespace tevra {

namespace {

std::string bare_message_id(std::string_view id) {
  while (!id.empty() && (id.front() == ' ' || id.front() == '<')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '>')) id.remove_suffix(1);
  return std::string(id);
}

// Deletes the UID only while it still names the message with that Message-ID, checked in the
// same selection: UIDs are reused when the mailbox is recreated under a new UIDVALIDITY. A copy
// that is no longer there counts as deleted.
std::expected<void, ImapCommandError> delete_copy(const BlockingSession& session, const std::string& path,
                                                  std::int64_t uid, const std::string& message_id) {
  const std::string id = bare_message_id(message_id);
  // Without an id nothing proves which message the UID names: it is left alone.
  if (uid <= 0 || uid > 4294967295LL || id.empty()) return {};
  // The folder is named by its path: the door's gate knows the account's mailbox by it.
  const FolderRef folder{{}, path};
  auto found = imap_find_uid_blocking(session, folder, FolderWork::draft_copy, id, static_cast<std::uint32_t>(uid));
  if (!found) return std::unexpected(found.error());
  if (!found->uid) return {};
  return imap_delete_uid_blocking(session, folder, FolderWork::draft_copy, uid, found->uid_validity);
}

StoreResult<void> clear_key(MailStore& store, const std::string& key) { return kv_delete(store, key); }

// The draft's row alone: its document (and what the user typed since) is not touched. Answers
// whether the draft is still there.
StoreResult<bool> note_copy_refused_on(sqlite::Connection& conn, const std::string& draft_id, std::int64_t refusals,
                                       const std::string& error, std::int64_t retry_at_ms) {
  auto st = TRY(conn.cached("UPDATE drafts SET copy_attempts = ?2, copy_error = ?3, copy_due_ms = ?4 WHERE id = ?1"));
  st.bind(1, draft_id).bind(2, refusals).bind(3, error).bind(4, retry_at_ms);
  TRY(st.run());
  return conn.changes() > 0;
}

StoreResult<void> note_copy_refused(MailStore& store, const std::string& draft_id, std::int64_t refusals,
                                    const std::string& error, std::int64_t retry_at_ms) {
  TRY(note_copy_refused_on(*store.write(), draft_id, refusals, error, retry_at_ms));
  return {};
}

// The upload marker's value while the server may hold a copy of that version that no answer named:
// its APPEND ended without its tagged answer (a time-out, a lost connection), or the search for the
// copy's UID after it could not be made. The marker otherwise holds the version the draft's recorded
// copy is of.
constexpr std::string_view kUnansweredMark = "unanswered:";

std::optional<std::string> unanswered_version(const std::optional<std::string>& marker) {
  if (!marker || !marker->starts_with(kUnansweredMark)) return std::nullopt;
  return marker->substr(kUnansweredMark.size());
}

constexpr std::string_view kUpsertKv =
    "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// A try that ended without the server's answer, in one transaction: counted like a refusal (its
// words and its wait), and the version it carried marked as perhaps held by the server, so the
// next try looks for that copy before it appends.
StoreResult<void> note_copy_unanswered(MailStore& store, const std::string& draft_id, std::int64_t refusals,
                                       const std::string& error, std::int64_t retry_at_ms, const std::string& version) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  if (TRY(note_copy_refused_on(*conn, draft_id, refusals, error, retry_at_ms))) {
    auto mark = TRY(conn->cached(kUpsertKv));
    mark.bind(1, draft_uploaded_key(draft_id)).bind(2, std::string(kUnansweredMark) + version);
    TRY(mark.run());
  }
  TRY(tx.commit());
  return {};
}

// What the look for copies left by APPENDs whose answers were lost found in Drafts.
struct LeftCopies {
  std::optional<std::uint32_t> adopted;  // a copy of the version saved now: it is the draft's copy
  std::vector<std::uint32_t> strays;     // copies no record names, of older versions or twice over
};

// Every copy under the draft's Message-ID that no record names (its own recorded copy and other
// drafts' copies sharing the Message-ID are left out). When the lost APPEND carried the version
// saved now, the newest such copy is adopted instead of appending the draft again.
std::expected<LeftCopies, ImapCommandError> look_for_left_copies(const BlockingSession& session,
                                                                 const FolderRef& folder, const DraftRecord& draft,
                                                                 bool same_version,
                                                                 const std::set<std::int64_t>& named) {
  auto found = imap_find_uid_blocking(session, folder, FolderWork::draft_copy, bare_message_id(draft.doc.message_id));
  if (!found) return std::unexpected(found.error());
  LeftCopies left;
  for (std::uint32_t uid : found->uids)
    if (!named.contains(uid) && draft.server_uid != std::optional<std::int64_t>(uid)) left.strays.push_back(uid);
  if (same_version && !left.strays.empty()) {
    left.adopted = left.strays.back();
    left.strays.pop_back();
  }
  return left;
}

// Deletes the copies (each checked by its Message-ID); answers the deletions that must wait for a
// later pass, the server having not answered.
std::vector<ServerDelete> remove_copies(const BlockingSession& session, std::string_view account_id,
                                        const std::string& path, const std::vector<std::int64_t>& uids,
                                        const std::string& message_id) {
  std::vector<ServerDelete> later;
  for (std::int64_t uid : uids) {
    auto removed = delete_copy(session, path, uid, message_id);
    if (!removed && removed.error().kind != ImapCommandError::kRefused)
      later.push_back(ServerDelete{std::string(account_id), path, uid, message_id});
  }
  return later;
}

// The server copies the account's drafts have recorded.
std::set<std::int64_t> recorded_copies(const DraftScan& scan) {
  std::set<std::int64_t> out;
  for (const auto& d : scan.drafts)
    if (d.server_uid) out.insert(*d.server_uid);
  for (const auto& d : scan.unreadable)
    if (d.server_uid) out.insert(*d.server_uid);
  return out;
}

// True the first time this run meets this version of an unreadable draft (passes repeat often).
bool first_report(const UnreadableDraft& bad) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::int64_t>> reported;
  std::lock_guard lock(mutex);
  return reported.emplace(bad.id, bad.updated_at_ms).second;
}

}  // namespace

StoreResult<DraftSyncReport> sync_drafts_to_server(MailStore& store, std::string_view account_id,
                                                   const BlockingSession& session, std::int64_t now_ms,
                                                   MailEventBus* bus, const CopyRetryDelays& delays) {
  DraftSyncReport report;

  // Pending deletions.
  std::vector<std::pair<std::string, std::string>> pending;
  {
    auto conn = store.write();
    auto st = TRY(conn->cached("SELECT key, value FROM kv WHERE substr(key, 1, length(?1)) = ?1"));
    st.bind(1, kv_keys::kDraftServerDelete);
    while (TRY(st.step())) pending.emplace_back(st.text(0), st.text(1));
    st.reset();
  }
  for (const auto& [key, value] : pending) {
    const auto record = parse_server_delete(value);
    if (!record || !record->message_id) {
      // Unreadable, or without the Message-ID that proves which message the UID names.
      TRY(clear_key(store, key));
      continue;
    }
    if (record->account_id != account_id) continue;
    auto deleted = delete_copy(session, record->mailbox_path, record->uid, *record->message_id);
    if (deleted || deleted.error().kind == ImapCommandError::kRefused) {
      TRY(clear_key(store, key));
      ++report.deletions_cleared;
    } else {
      report.failures.emplace_back(key, deleted.error().text);
    }
  }

  // Drafts saved since their last upload. One that does not read is left out and reported
  // once: it must not hold back the other drafts nor the sending after this pass.
  const auto scan = TRY(scan_drafts(store, DraftFilter::AccountOrAll, account_id));
  for (const auto& bad : scan.unreadable) {
    report.failures.emplace_back(bad.id, bad.error);
    if (first_report(bad)) log_line("mail", "draft " + bad.id + " is unreadable, not copied to the server: " + bad.error);
  }
  // A copy another draft recorded is that draft's, whatever Message-ID they share.
  const std::set<std::int64_t> recorded_elsewhere = recorded_copies(scan);
  for (const auto& draft : scan.drafts) {
    if (draft.queued || draft.updated_at_ms > now_ms - kDraftUploadQuietMs) continue;
    // A refused copy waits its turn, whatever was typed since.
    if (draft.copy_refused && draft.copy_refused->retry_at_ms > now_ms) continue;
    const std::string version = std::to_string(draft.updated_at_ms);
    const auto marker = TRY(kv_get(store, draft_uploaded_key(draft.id)));
    if (marker == std::optional<std::string>(version)) continue;
    const auto mailbox = TRY(find_role_mailbox(store, account_id, MailboxRole::Drafts));
    if (!mailbox) continue;
    const auto& [mailbox_id, path] = *mailbox;

    auto mime = send::build_mime_message(draft.doc, false, store.folder);
    if (!mime) {
      report.failures.emplace_back(draft.id, mime.error());
      continue;
    }
    const FolderRef folder{mailbox_id, path};
    const std::int64_t refusals = (draft.copy_refused ? draft.copy_refused->refusals : 0) + 1;
    // Timed from the failure, which may come long after the pass began (an answer waited for).
    const auto retry_at = [&] { return delays.due(refusals, now_ms); };

    // An earlier APPEND whose answer was lost may have saved a copy: looked for first, so that no
    // draft is on the server twice. A look that can't be made waits like a refusal, keeping the
    // words of the try before it; an id no search can carry is appended as any other.
    LeftCopies left;
    const auto unanswered = unanswered_version(marker);
    if (unanswered && searchable_message_id(bare_message_id(draft.doc.message_id))) {
      auto looked = look_for_left_copies(session, folder, draft, *unanswered == version, recorded_elsewhere);
      if (!looked) {
        report.failures.emplace_back(draft.id, looked.error().text);
        if (looked.error().held || looked.error().unsent) continue;
        log_line("mail", "draft " + draft.id + ": its server copy waits, Drafts could not be searched for it: " +
                             looked.error().text);
        const std::string words = draft.copy_refused ? draft.copy_refused->error : looked.error().text;
        TRY(note_copy_refused(store, draft.id, refusals, words, retry_at()));
        report.refused.push_back(draft.id);
        continue;
      }
      left = std::move(*looked);
    }

    std::optional<std::int64_t> uid;
    if (left.adopted) {
      uid = *left.adopted;
    } else {
      auto appended = imap_append_blocking(session, folder, FolderWork::draft_copy, {"\\Draft", "\\Seen"}, *mime);
      if (!appended) {
        const ImapCommandError& error = appended.error();
        report.failures.emplace_back(draft.id, error.text);
        // The folder waits out a fault, or the connection was gone: nothing was sent, so nothing
        // was refused. The copy goes once a session and the folder's gate let it, with no delay of
        // its own on top.
        if (error.held || error.unsent) continue;
        if (error.kind == ImapCommandError::kRefused) {
          log_line("mail", "draft " + draft.id + ": its server copy was refused (" + std::to_string(refusals) +
                               " in a row): " + error.text);
          TRY(note_copy_refused(store, draft.id, refusals, error.text, retry_at()));
        } else {
          log_line("mail", "draft " + draft.id + ": its server copy got no answer (" + std::to_string(refusals) +
                               " in a row), the server may hold it: " + error.text);
          TRY(note_copy_unanswered(store, draft.id, refusals, error.text, retry_at(), version));
        }
        report.refused.push_back(draft.id);
        continue;
      }
      if (*appended) {
        uid = **appended;
      } else if (auto found = imap_find_uid_blocking(session, folder, FolderWork::draft_copy,
                                                     bare_message_id(draft.doc.message_id));
                 found && found->uid) {
        uid = *found->uid;
      }
    }

    // The older copy, and copies lost APPENDs left, go; those the server did not answer for wait.
    std::vector<std::int64_t> gone(left.strays.begin(), left.strays.end());
    if (draft.server_uid && draft.server_uid != uid) gone.push_back(*draft.server_uid);
    const std::vector<ServerDelete> later = remove_copies(session, account_id, path, gone, draft.doc.message_id);

    // The new copy, the marker of the version it holds and the older copies' pending deletions go
    // together: a copy recorded without its marker would be uploaded again, one with a stale marker
    // never, and a failed write leaves the older copy named by the draft for the next pass.
    const auto saved = [&]() -> StoreResult<bool> {
      auto conn = store.write();
      auto tx = TRY(sqlite::Transaction::begin(*conn));
      for (const ServerDelete& pending : later) {
        auto put = TRY(conn->cached(kUpsertKv));
        put.bind(1, server_delete_key(account_id, pending.uid)).bind(2, serialize_server_delete(pending));
        TRY(put.run());
      }
      auto st = TRY(conn->cached(
          "UPDATE drafts SET server_uid = ?2, server_mailbox_id = ?3,\n"
          "copy_attempts = 0, copy_error = NULL, copy_due_ms = NULL WHERE id = ?1"));
      st.bind(1, draft.id).bind(2, uid).bind(3, mailbox_id);
      TRY(st.run());
      const bool still_there = conn->changes() > 0;
      if (still_there) {
        auto mark = TRY(conn->cached(kUpsertKv));
        mark.bind(1, draft_uploaded_key(draft.id)).bind(2, version);
        TRY(mark.run());
      }
      TRY(tx.commit());
      return still_there;
    }();
    if (!saved) {
      // Nothing names the new copy: it goes again (best effort), so the server is not left holding
      // a copy that no draft knows of; the next pass uploads the draft once more.
      if (uid) (void)delete_copy(session, path, *uid, draft.doc.message_id);
      return std::unexpected(saved.error());
    }
    if (!*saved) {
      // Discarded while it was being copied: the copy goes too, now or by a later pass.
      if (uid) {
        auto removed = delete_copy(session, path, *uid, draft.doc.message_id);
        if (!removed && removed.error().kind != ImapCommandError::kRefused) {
          const ServerDelete later{std::string(account_id), path, *uid, draft.doc.message_id};
          TRY(kv_put(store, server_delete_key(account_id, *uid), serialize_server_delete(later)));
        }
      }
      continue;
    }
    report.uploaded.push_back(draft.id);
    report.changed.emplace_back(draft.id, uid);
  }

  if (bus) {
    for (const auto& [draft_id, uid] : report.changed) bus->send(DraftChangedEvent{draft_id, uid});
    // The page reads the refusal again from the draft.
    for (const auto& draft_id : report.refused) bus->send(DraftChangedEvent{draft_id, std::nullopt});
  }
  return report;
}

}  // namespace tevra
