#include "support/mail_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "mail/store/fts_index.h"
#include "mail/store/thread_views.h"

namespace tevra::test {

MailTestDir::MailTestDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tevra-mail-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

MailTestDir::~MailTestDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
template <class T>
T must(std::expected<T, MailStoreError> r) {
  if (!r) throw std::runtime_error(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
template <class T>
T must(sqlite::DbResult<T> r) {
  if (!r) throw std::runtime_error(r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
}  // namespace

MailFixture::MailFixture() : dir_(std::make_unique<MailTestDir>()) {
  store_ = must(open_mail_store(dir_->path() / "mail" / "user-1"));
}

MailFixture::MailFixture(MailStoreHandle store) : store_(std::move(store)) {}

void MailFixture::exec(const std::string& sql) {
  auto w = store_->write();
  must(w->exec(sql));
}

std::int64_t MailFixture::scalar(const std::string& sql) {
  auto w = store_->write();
  auto st = must(w->prepare(sql));
  if (!must(st.step())) throw std::runtime_error("no row: " + sql);
  return st.int64(0);
}

std::string MailFixture::scalar_text(const std::string& sql) {
  auto w = store_->write();
  auto st = must(w->prepare(sql));
  if (!must(st.step())) throw std::runtime_error("no row: " + sql);
  return st.text(0);
}

void MailFixture::account(const std::string& id, const std::string& address, std::int64_t created_at_ms) {
  auto w = store_->write();
  auto st = must(w->prepare(
      "INSERT INTO accounts (id, address, provider, created_at_ms) VALUES (?1, ?2, 'imap', ?3)"));
  st.bind_all(id, address.empty() ? id + "@example.com" : address, created_at_ms);
  must(st.run());
}

std::string MailFixture::mailbox(const std::string& account, const std::string& path, const std::string& role) {
  std::string id = account + "|" + path;
  auto w = store_->write();
  auto st = must(w->prepare(
      "INSERT INTO mailboxes (id, account_id, path, name, role) VALUES (?1, ?2, ?3, ?3, ?4)"));
  st.bind_all(id, account, path, role);
  must(st.run());
  return id;
}

std::int64_t MailFixture::message(const NewMessage& s, bool rebuild_views) {
  auto w = store_->write();
  std::string ext = s.ext_id.empty() ? "ext-" + std::to_string(next_ext_++) : s.ext_id;
  auto st = must(w->prepare(
      "INSERT INTO messages (account_id, ext_id, message_id, thread_id, from_name, from_email, to_json, cc_json,"
      " subject, snippet, date_ms, flags, has_attachments, has_invite, tab, priority, body_state,"
      " internal_date_ms, list_unsubscribe)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)"));
  st.bind_all(s.account, ext, s.message_id, s.thread, s.from_name, s.from_email, s.to_json, s.cc_json, s.subject,
              s.snippet, s.date_ms, s.flags, s.has_attachments, s.has_invite, s.tab, s.priority, s.body_state,
              s.internal_date_ms, s.list_unsubscribe);
  must(st.run());
  const std::int64_t id = w->last_insert_rowid();
  for (const auto& mb : s.mailboxes) {
    auto m = must(w->prepare("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES (?1, ?2, ?3)"));
    m.bind_all(mb, next_uid_++, id);
    must(m.run());
  }
  if (rebuild_views) must(rebuild_thread_views(*w, s.thread));
  return id;
}

void MailFixture::bulk_messages(const std::string& account, const std::string& mailbox, int n,
                                std::int64_t newest_ms, const std::string& body_state) {
  const std::string tag = "bulk-" + std::to_string(next_ext_++) + "-";
  auto w = store_->write();
  auto tx = must(sqlite::Transaction::begin(*w));
  auto msg = must(w->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?5)\n"
      "INSERT INTO messages (account_id, ext_id, message_id, thread_id, date_ms, body_state)\n"
      "SELECT ?1, ?2 || i, ?2 || i || '@example.org', ?2 || i, ?3 - i * 1000, ?4 FROM n"));
  msg.bind_all(account, tag, newest_ms, body_state, std::int64_t{n});
  must(msg.run());
  // UIDs above every one the mailbox holds, and the next ones handed out above these.
  auto member = must(w->prepare(
      "INSERT INTO message_mailboxes (mailbox_id, uid, message_id)\n"
      "SELECT ?1, top.uid + id, id FROM messages,\n"
      "(SELECT COALESCE(MAX(uid), 0) AS uid FROM message_mailboxes WHERE mailbox_id = ?1) top\n"
      "WHERE account_id = ?2 AND ext_id >= ?3 AND ext_id < ?3 || 'z'"));
  member.bind_all(mailbox, account, tag);
  must(member.run());
  {
    auto top = must(w->prepare("SELECT COALESCE(MAX(uid), 0) FROM message_mailboxes"));
    if (must(top.step())) next_uid_ = std::max(next_uid_, top.int64(0) + 1);
  }
  must(tx.commit());
}

void MailFixture::thread_state(const std::string& thread, const std::string& account, bool pinned, bool muted,
                               std::optional<std::int64_t> snoozed_until_ms) {
  auto w = store_->write();
  auto st = must(w->prepare(
      "INSERT OR REPLACE INTO threads (id, account_id, pinned, muted, snoozed_until_ms) VALUES (?1, ?2, ?3, ?4, ?5)"));
  st.bind_all(thread, account, pinned, muted, snoozed_until_ms);
  must(st.run());
  must(rebuild_thread_views(*w, thread));
}

void MailFixture::rebuild(const std::string& thread) {
  auto w = store_->write();
  must(rebuild_thread_views(*w, thread));
}

void MailFixture::body(std::int64_t message, const std::optional<std::string>& text, std::int64_t bytes,
                       std::int64_t last_access_ms, const std::optional<std::string>& html) {
  auto w = store_->write();
  auto st = must(w->prepare(
      "INSERT OR REPLACE INTO bodies (message_id, html, text, bytes, last_access_ms) VALUES (?1, ?2, ?3, ?4, ?5)"));
  st.bind_all(message, html, text, bytes, last_access_ms);
  must(st.run());
}

std::int64_t MailFixture::attachment(std::int64_t message, const std::string& filename,
                                     const std::optional<std::string>& blob_hash, std::int64_t stored_bytes,
                                     std::optional<std::int64_t> last_access_ms) {
  auto w = store_->write();
  auto st = must(w->prepare(
      "INSERT INTO attachments (message_id, filename, blob_hash, stored_bytes, last_access_ms)"
      " VALUES (?1, ?2, ?3, ?4, ?5)"));
  st.bind_all(message, filename, blob_hash, stored_bytes, last_access_ms);
  must(st.run());
  return w->last_insert_rowid();
}

void MailFixture::kv(const std::string& key, const std::string& value) {
  auto w = store_->write();
  auto st = must(w->prepare("INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)"));
  st.bind_all(key, value);
  must(st.run());
}

void MailFixture::draft(const std::string& id, const std::string& account, const std::optional<std::string>& thread,
                        const std::string& json, std::int64_t updated_at_ms) {
  auto w = store_->write();
  auto st = must(w->prepare(
      "INSERT INTO drafts (id, account_id, thread_id, json, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5)"));
  st.bind_all(id, account, thread, json, updated_at_ms);
  must(st.run());
}

void MailFixture::outbox(const std::string& id, const std::string& account, const std::optional<std::string>& draft_id,
                         const std::string& state, std::int64_t created_at_ms) {
  auto w = store_->write();
  auto st = must(w->prepare(
      "INSERT INTO outbox (id, account_id, draft_id, mime, state, not_before_ms, created_at_ms)"
      " VALUES (?1, ?2, ?3, x'00', ?4, 0, ?5)"));
  st.bind_all(id, account, draft_id, state, created_at_ms);
  must(st.run());
}

void MailFixture::index(std::int64_t message, const std::optional<std::string>& body) {
  auto w = store_->write();
  must(index_message(*w, message, body ? std::optional<std::string_view>(*body) : std::nullopt));
}

}  // namespace tevra::test
