/*
 * Keeps an account's stored bodies and attachments under its disk cap and frees attachment files.
 * The cap check picks victims through a read handle, deletes bodies in one write transaction, then
 * passes the attachments to the release routine, which runs a transaction of its own. A release
 * clears the database rows first and removes files after the commit, so an interruption can leave
 * a file that no row names, but not a row cleared halfway. Files are named by content hash within
 * the account's folder, so one file can serve several rows.
 */
#include "mail/store/eviction.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "util/log.h"

namespace tevra {

namespace fs = std::filesystem;

fs::path account_files_dir(const fs::path& folder, std::string_view account_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // The bytes are taken as unsigned so that `c >> 4` stays within 0 to 15 for bytes above 0x7f. A
  // slash (0x2f) becomes "%2f" and ".." becomes "%2e%2e", so an id can't add a path level or climb
  // out of the folder. The percent sign is escaped too, which keeps different ids from producing
  // the same name.
  for (unsigned char c : account_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-';
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  return folder / "files" / name;
}

bool is_blob_hash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash is escaped along with the wildcards, or one in the text would act as the
    // escape for the character after it: `50%_a` becomes `50\%\_a`.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

StoreResult<void> release_attachment_blob(MailStore& store, std::string_view account_id,
                                          std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  std::vector<std::string> hashes;
  {
    auto w = store.write();
    auto tx = TRY(sqlite::Transaction::begin(*w));
    for (std::int64_t id : ids) {
      {
        auto st = TRY(w->cached("SELECT blob_hash FROM attachments WHERE id = ?1"));
        st.bind(1, id);
        // An unknown id returns before the commit and before any file is touched.
        if (!TRY(st.step())) return std::unexpected(MailStoreError(sqlite::no_rows_error()));
        // A row without stored content adds no hash. An id listed twice is harmless, since its
        // second read finds the NULL set by the first pass.
        if (auto h = st.opt_text(0)) hashes.push_back(std::move(*h));
      }
      auto up = TRY(w->cached("UPDATE attachments SET blob_hash = NULL, stored_bytes = 0 WHERE id = ?1"));
      up.bind(1, id);
      TRY(up.run());
    }
    TRY(tx.commit());
  }
  // Several released rows may name the same hash; sorting first lets `unique` reduce them to one,
  // so each file is checked and removed once.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  const fs::path dir = account_files_dir(store.folder, account_id);
  for (const auto& hash : hashes) {
    // The released rows were set to NULL and committed above, so a match here can only be another
    // attachment that still needs the file.
    bool shared = false;
    {
      // Asked once per hash: from the hash's own index (the plus keeps the
      // planner off the account's, which walks every message of the account).
      auto r = store.read();
      auto st = TRY(r->cached(
          "SELECT EXISTS (SELECT 1 FROM attachments t JOIN messages m ON m.id = t.message_id\n"
          "WHERE +m.account_id = ?1 AND t.blob_hash = ?2)"));
      st.bind_all(account_id, hash);
      shared = TRY(st.step()) && st.int64(0) != 0;
    }
    if (shared) continue;
    // A name of another form never becomes a path: it could point outside the folder.
    if (!is_blob_hash(hash)) {
      log_line("mail", "release: skipped a blob name that is not a content hash");
      continue;
    }
    const fs::path file = dir / hash;
    if (std::remove(file.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          mail_error_io(std::error_code(errno, std::generic_category()).message() + ": " + file.string()));
    }
  }
  return {};
}

StoreResult<std::int64_t> release_all_attachment_blobs(MailStore& store, std::string_view account_id) {
  std::vector<std::int64_t> ids;
  {
    // The ids are gathered in full and the read handle goes out of scope before the release starts
    // writing.
    auto r = store.read();
    auto st = TRY(r->cached(
        "SELECT t.id FROM attachments t JOIN messages m ON m.id = t.message_id\n"
        "WHERE m.account_id = ?1 AND t.blob_hash IS NOT NULL"));
    st.bind(1, account_id);
    while (TRY(st.step())) ids.push_back(st.int64(0));
  }
  TRY(release_attachment_blob(store, account_id, ids));
  // Counts attachment rows, not files: three rows sharing one blob answer 3.
  return static_cast<std::int64_t>(ids.size());
}

StoreResult<void> enforce_disk_cap(MailStore& store, std::string_view account_id) {
  struct Candidate {
    bool attachment;
    std::int64_t id;
  };
  std::vector<Candidate> candidates;
  {
    auto r = store.read();
    std::int64_t cap = 0;
    {
      auto st = TRY(r->cached("SELECT disk_cap_bytes FROM accounts WHERE id = ?1"));
      st.bind(1, account_id);
      if (!TRY(st.step())) return std::unexpected(MailStoreError(sqlite::no_rows_error()));
      cap = st.int64(0);
    }
    std::int64_t excess = 0;
    {
      auto st = TRY(r->cached(
          "SELECT\n"
          "(SELECT COALESCE(SUM(b.bytes), 0) FROM bodies b JOIN messages m ON m.id = b.message_id WHERE m.account_id = ?1),\n"
          "(SELECT COALESCE(SUM(t.stored_bytes), 0) FROM attachments t JOIN messages m ON m.id = t.message_id WHERE m.account_id = ?1)"));
      st.bind(1, account_id);
      if (!TRY(st.step())) return std::unexpected(MailStoreError(sqlite::no_rows_error()));
      // With 700 bytes of bodies, 500 of attachments and a cap of 1000, the excess is 200. Zero or
      // less means the account fits and nothing is evicted.
      excess = st.int64(0) + st.int64(1) - cap;
    }
    if (excess <= 0) return {};
    // The first column tells the two kinds apart, 0 for a body and 1 for an attachment, because
    // their ids come from different tables. An attachment with no recorded access counts as time 0
    // and so sorts among the oldest; equal times fall back to the id.
    auto st = TRY(r->cached(
        "SELECT 0, b.message_id, b.bytes, b.last_access_ms FROM bodies b\n"
        "JOIN messages m ON m.id = b.message_id WHERE m.account_id = ?1\n"
        "UNION ALL\n"
        "SELECT 1, t.id, t.stored_bytes, COALESCE(t.last_access_ms, 0) FROM attachments t\n"
        "JOIN messages m ON m.id = t.message_id\n"
        "WHERE m.account_id = ?1 AND t.blob_hash IS NOT NULL\n"
        "ORDER BY 4 ASC, 2 ASC"));
    st.bind(1, account_id);
    // The excess is tested before each step, so picking stops once enough is freed. With an excess
    // of 200 and oldest items of 150 and 90 bytes, it falls to 50, then to -40, and both are
    // evicted.
    while (excess > 0 && TRY(st.step())) {
      candidates.push_back({st.int64(0) == 1, st.int64(1)});
      excess -= st.int64(2);
    }
  }
  std::vector<std::int64_t> attachments;
  {
    auto w = store.write();
    auto tx = TRY(sqlite::Transaction::begin(*w));
    for (const auto& c : candidates) {
      if (c.attachment) {
        attachments.push_back(c.id);
        continue;
      }
      auto del = TRY(w->cached("DELETE FROM bodies WHERE message_id = ?1"));
      // The body's removal and the message's new state share one transaction, so a message isn't
      // marked evicted while its body remains, or the reverse.
      del.bind(1, c.id);
      TRY(del.run());
      auto up = TRY(w->cached("UPDATE messages SET body_state = ?2 WHERE id = ?1"));
      up.bind_all(c.id, "evicted");
      TRY(up.run());
    }
    TRY(tx.commit());
  }
  // Runs after the block above has ended its writer handle, since the release takes the writer
  // again. With no attachments chosen it returns at once.
  return release_attachment_blob(store, account_id, attachments);
}

}  // namespace tevra
