#include "mail/drafts/server_copies.h"

#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "mail/drafts/asked_copies.h"
#include "mail/drafts/drafts_table.h"
#include "mail/drafts/left_copies.h"
#include "mail/host/imap_adapters.h"
#include "mail/send/mime_build.h"
#include "mail/store/kv.h"
#include "util/log.h"

namespace tevra {

namespace {

StoreResult<void> clear_key(MailStore& store, const std::string& key) { return kv_delete(store, key); }

// The draft's row alone: its document (and what the user typed since) is not touched. The ask the
// try settled (`settled`: the Message-ID whose APPEND was refused) goes with it.
StoreResult<void> note_copy_refused(MailStore& store, std::string_view account_id, const std::string& draft_id,
                                    std::int64_t refusals, const std::string& error, std::int64_t retry_at_ms,
                                    const std::optional<std::string>& settled = std::nullopt) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  auto st = TRY(conn->cached("UPDATE drafts SET copy_attempts = ?2, copy_error = ?3, copy_due_ms = ?4 WHERE id = ?1"));
  st.bind(1, draft_id).bind(2, refusals).bind(3, error).bind(4, retry_at_ms);
  TRY(st.run());
  if (settled) TRY(settle_asks_on(*conn, account_id, *settled, 1));
  TRY(tx.commit());
  return {};
}

// What an older run of the program left in the upload marker for an APPEND that went unanswered:
// the version it carried. Taken over as an open ask, the marker cleared.
constexpr std::string_view kUnansweredMark = "unanswered:";

StoreResult<void> take_over_unanswered_mark(MailStore& store, std::string_view account_id, const std::string& path,
                                            const DraftRecord& draft, const std::string& marker,
                                            std::int64_t now_ms, const CopyRetryDelays& delays) {
  const std::string_view text = std::string_view(marker).substr(kUnansweredMark.size());
  std::int64_t version = -1;  // unreadable: of no version, so never adopted
  if (std::from_chars(text.data(), text.data() + text.size(), version).ptr != text.data() + text.size()) version = -1;
  const std::string id = bare_message_id(draft.doc.message_id);
  if (!TRY(load_asked_copies(store, account_id, id)))
    TRY(note_copy_asked(store, account_id, id, path, draft.id, version, now_ms, delays));
  return kv_delete(store, draft_uploaded_key(draft.id));
}

constexpr std::string_view kUpsertKv =
    "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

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
  // A copy a record names is that record's, whatever Message-ID it shares.
  const std::set<std::int64_t> named = TRY(named_copies(store, account_id, scan));
  const AskedScan asked_scan = TRY(scan_asked_copies(store, account_id));
  for (const std::string& key : asked_scan.unreadable) TRY(clear_key(store, key));
  const std::vector<AskedCopies>& asks = asked_scan.records;
  // What asks left for drafts that are gone goes before any draft is copied.
  TRY(remove_gone_drafts_copies(store, session, now_ms, scan, asks, named, delays, report.failures));
  std::map<std::string, const AskedCopies*> asked_for;
  for (const AskedCopies& a : asks) asked_for.emplace(a.message_id, &a);

  for (const auto& draft : scan.drafts) {
    if (draft.queued) continue;
    const std::string version = std::to_string(draft.updated_at_ms);
    const std::string message_id = bare_message_id(draft.doc.message_id);
    // An id no search can carry can't be looked for: its copy is appended as any other, unrecorded.
    const bool searchable = searchable_message_id(message_id);
    auto marker = TRY(kv_get(store, draft_uploaded_key(draft.id)));
    std::optional<AskedCopies> asked;
    if (const auto it = asked_for.find(message_id); searchable && it != asked_for.end()) asked = *it->second;

    if (marker == std::optional<std::string>(version)) {
      // Copied, while asks are still open: what they left goes at the record's pace. A copy whose
      // UID the draft does not know could be among them: the draft is copied again instead, after
      // the look its try makes first.
      if (!asked) continue;
      if (draft.server_uid) {
        if (asked->look_due_ms <= now_ms)
          TRY(clear_left_copies(store, session, now_ms, *asked, named, delays, report.failures));
        continue;
      }
      TRY(kv_delete(store, draft_uploaded_key(draft.id)));
    }
    if (draft.updated_at_ms > now_ms - kDraftUploadQuietMs) continue;
    // A refused copy waits its turn, whatever was typed since.
    if (draft.copy_refused && draft.copy_refused->retry_at_ms > now_ms) continue;
    const auto mailbox = TRY(find_role_mailbox(store, account_id, MailboxRole::Drafts));
    if (!mailbox) continue;
    const auto& [mailbox_id, path] = *mailbox;
    if (searchable && marker && marker->starts_with(kUnansweredMark)) {
      TRY(take_over_unanswered_mark(store, account_id, path, draft, *marker, now_ms, delays));
      asked = TRY(load_asked_copies(store, account_id, message_id));
    }

    auto mime = send::build_mime_message(draft.doc, false, store.folder);
    if (!mime) {
      report.failures.emplace_back(draft.id, mime.error());
      continue;
    }
    const FolderRef folder{mailbox_id, path};
    const std::int64_t refusals = (draft.copy_refused ? draft.copy_refused->refusals : 0) + 1;
    // Timed from the failure, which may come long after the pass began (an answer waited for).
    const auto retry_at = [&] { return delays.due(refusals, now_ms); };

    // An APPEND whose answer never came may have saved a copy: looked for first, so that no draft
    // is on the server twice. A look that can't be made waits like a refusal, keeping the words of
    // the try before it. The newest copy found is adopted only when no open ask carried another
    // version; every other found goes.
    LeftCopies left;
    if (asked) {
      auto looked = look_for_left_copies(session, folder, message_id, asked->only_of(draft.updated_at_ms), named);
      if (!looked) {
        report.failures.emplace_back(draft.id, looked.error().text);
        if (looked.error().held || looked.error().unsent) continue;
        log_line("mail", "draft " + draft.id + ": its server copy waits, Drafts could not be searched for it: " +
                             looked.error().text);
        const std::string words = draft.copy_refused ? draft.copy_refused->error : looked.error().text;
        TRY(note_copy_refused(store, account_id, draft.id, refusals, words, retry_at()));
        report.refused.push_back(draft.id);
        continue;
      }
      left = std::move(*looked);
      TRY(note_copies_looked(store, account_id, message_id, left.found(), delays.now(now_ms), delays));
    }

    std::optional<std::int64_t> uid;
    bool asked_now = false;  // an ask recorded by this try, to be settled with its answer
    if (left.adopted) {
      uid = *left.adopted;
    } else {
      // Recorded before the APPEND goes: a try whose answer never comes, even one the program does
      // not outlive, leaves the next try a copy to look for.
      if (searchable) {
        TRY(note_copy_asked(store, account_id, message_id, path, draft.id, draft.updated_at_ms, delays.now(now_ms),
                            delays));
        asked_now = true;
      }
      const std::optional<std::string> settled = asked_now ? std::optional(message_id) : std::nullopt;
      auto appended = imap_append_blocking(session, folder, FolderWork::draft_copy, {"\\Draft", "\\Seen"}, *mime);
      if (!appended) {
        const ImapCommandError& error = appended.error();
        report.failures.emplace_back(draft.id, error.text);
        // The folder waits out a fault, or the connection was gone: nothing was sent, so nothing
        // was refused and no copy can come of it. The copy goes once a session and the folder's
        // gate let it, with no delay of its own on top.
        if (error.held || error.unsent) {
          if (settled) TRY(settle_asks(store, account_id, *settled, 1));
          continue;
        }
        if (error.kind == ImapCommandError::kRefused) {
          log_line("mail", "draft " + draft.id + ": its server copy was refused (" + std::to_string(refusals) +
                               " in a row): " + error.text);
          TRY(note_copy_refused(store, account_id, draft.id, refusals, error.text, retry_at(), settled));
        } else {
          // The ask stays open: the next try, or the record's look, finds what it left.
          log_line("mail", "draft " + draft.id + ": its server copy got no answer (" + std::to_string(refusals) +
                               " in a row), the server may hold it: " + error.text);
          TRY(note_copy_refused(store, account_id, draft.id, refusals, error.text, retry_at()));
        }
        report.refused.push_back(draft.id);
        continue;
      }
      if (*appended) {
        uid = **appended;
      } else if (auto found = imap_find_uid_blocking(session, folder, FolderWork::draft_copy, message_id);
                 found && found->uid) {
        uid = *found->uid;
      }
    }
    // The ask is answered once its copy is named; one saved under a UID no search found stays open,
    // for the record's look to find.
    const bool answered = asked_now && uid;

    // The older copy, and copies lost APPENDs left, go; those the server did not answer for wait.
    std::vector<std::int64_t> gone(left.strays.begin(), left.strays.end());
    if (draft.server_uid && draft.server_uid != uid) gone.push_back(*draft.server_uid);
    const std::vector<ServerDelete> later = remove_copies(session, account_id, path, gone, draft.doc.message_id);

    // The new copy, the marker of the version it holds, the ask it answered and the older copies'
    // pending deletions go together: a copy recorded without its marker would be uploaded again,
    // one with a stale marker never, and a failed write leaves the older copy named by the draft
    // for the next pass.
    const auto saved = [&]() -> StoreResult<bool> {
      auto conn = store.write();
      auto tx = TRY(sqlite::Transaction::begin(*conn));
      for (const ServerDelete& pending : later) {
        auto put = TRY(conn->cached(kUpsertKv));
        put.bind(1, server_delete_key(account_id, pending.uid)).bind(2, serialize_server_delete(pending));
        TRY(put.run());
      }
      if (answered) TRY(settle_asks_on(*conn, account_id, message_id, 1));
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
      if (uid && delete_copy(session, path, *uid, draft.doc.message_id) && answered)
        (void)settle_asks(store, account_id, message_id, 1);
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
