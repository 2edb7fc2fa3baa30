/*
 * Builds full-text rows from what the store holds about each message. For a group of ids, one
 * query reads the message columns and a second adds attachment names, both gathered in a map by
 * message id; the rows are then written one at a time in the caller's order. No transaction is
 * opened here, so undoing rows written before an error is up to the caller's transaction.
 */
#include "mail/store/fts_index.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "mail/store/addresses.h"

namespace tevra {

namespace {
std::string join_addresses(const std::vector<Address>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i].name + ' ' + list[i].email;
  }
  return out;
}

struct Indexed {
  std::string subject, from, to_t, names;
};

// Messages are read this many at a time; ids left over in the last group are
// bound as NULL, which matches nothing.
constexpr int kGroup = 32;

// Gives "(?1,?2,…,?32)". The text is the same for any number of ids, so both cached queries keep
// one form, and the numbers match the slots that `bind_group` fills.
std::string in_list() {
  std::string out = "(";
  for (int i = 1; i <= kGroup; ++i) out += (i > 1 ? ",?" : "?") + std::to_string(i);
  return out + ')';
}

// The indexed columns of messages[from, from + kGroup), by row id. A row that
// is missing is missing from the answer.
StoreResult<std::map<std::int64_t, Indexed>> read_group(sqlite::Connection& conn,
                                                        const std::vector<std::int64_t>& ids, std::size_t from) {
  // With 40 ids and `from` at 32, ids[32] to ids[39] go to ?1 to ?8 and ?9 to ?32 become NULL.
  auto bind_group = [&](sqlite::Statement& st) {
    for (int i = 0; i < kGroup; ++i) {
      const std::size_t at = from + static_cast<std::size_t>(i);
      if (at < ids.size()) st.bind(i + 1, ids[at]);
      else st.bind_null(i + 1);
    }
  };
  std::map<std::int64_t, Indexed> out;
  {
    auto st = TRY(conn.cached(
        "SELECT id, subject, from_name || ' ' || from_email, to_json, cc_json FROM messages WHERE id IN " +
        in_list()));
    bind_group(st);
    while (TRY(st.step())) {
      Indexed& m = out[st.int64(0)];
      m.subject = st.text(1);
      m.from = st.text(2);
      // The 3 and 4 are the positions in this SELECT, which a conversion error reports. One
      // malformed list fails the whole group.
      auto to = TRY(parse_address_list(3, st.text(3)));
      auto cc = TRY(parse_address_list(4, st.text(4)));
      m.to_t = join_addresses(to) + ' ' + join_addresses(cc);
    }
  }
  {
    // Names in the order they were stored, as the index on message_id lists them.
    auto st = TRY(conn.cached("SELECT message_id, filename FROM attachments WHERE message_id IN " + in_list() +
                              " ORDER BY message_id, id"));
    bind_group(st);
    while (TRY(st.step())) {
      auto it = out.find(st.int64(0));
      // An attachment whose message the first query didn't find is passed over, so it can't create
      // an entry with only names.
      if (it == out.end()) continue;
      std::string& names = it->second.names;
      if (!names.empty()) names += ' ';
      names += st.text(1);
    }
  }
  return out;
}

StoreResult<void> write_row(sqlite::Connection& conn, std::int64_t message_id, const Indexed& m,
                            std::optional<std::string_view> body_text) {
  // Deleting first lets a first indexing and a repeat take the same path: with no old row it does
  // nothing, and with one it clears the way for the same rowid.
  auto del = TRY(conn.cached("DELETE FROM messages_fts WHERE rowid = ?1"));
  del.bind(1, message_id);
  TRY(del.run());
  auto ins = TRY(conn.cached(
      "INSERT INTO messages_fts (rowid, subject, from_t, to_t, body, attachments) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  ins.bind_all(message_id, m.subject, m.from, m.to_t, body_text.value_or(std::string_view()), m.names);
  TRY(ins.run());
  return {};
}

}  // namespace

StoreResult<void> index_message(sqlite::Connection& conn, std::int64_t message_id,
                                std::optional<std::string_view> body_text) {
  const auto rows = TRY(read_group(conn, {message_id}, 0));
  auto it = rows.find(message_id);
  // A message that isn't stored is an error here, and its existing index row is left untouched.
  if (it == rows.end()) return std::unexpected(MailStoreError(sqlite::no_rows_error()));
  return write_row(conn, message_id, it->second, body_text);
}

StoreResult<void> index_messages(sqlite::Connection& conn, const std::vector<std::int64_t>& message_ids) {
  for (std::size_t from = 0; from < message_ids.size(); from += kGroup) {
    const auto rows = TRY(read_group(conn, message_ids, from));
    // The last group may be short: 40 ids are read as [0, 32) and [32, 40).
    const std::size_t to = std::min(message_ids.size(), from + kGroup);
    for (std::size_t i = from; i < to; ++i) {
      auto it = rows.find(message_ids[i]);
      if (it == rows.end()) return std::unexpected(MailStoreError(sqlite::no_rows_error()));
      // The row is replaced with an empty body, so body words indexed earlier for this message are
      // lost until `index_message` is called with the text.
      TRY(write_row(conn, message_ids[i], it->second, std::nullopt));
    }
  }
  return {};
}

}  // namespace tevra
