#include "mail/store/fts_index.h"

#include <string>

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
}  // namespace

StoreResult<void> index_message(sqlite::Connection& conn, std::int64_t message_id,
                                std::optional<std::string_view> body_text) {
  std::string subject, from, to_t;
  {
    auto st = TRY(conn.cached(
        "SELECT subject, from_name || ' ' || from_email, to_json, cc_json FROM messages WHERE id = ?1"));
    st.bind(1, message_id);
    if (!TRY(st.step())) return std::unexpected(MailStoreError(sqlite::no_rows_error()));
    subject = st.text(0);
    from = st.text(1);
    auto to = TRY(parse_address_list(2, st.text(2)));
    auto cc = TRY(parse_address_list(3, st.text(3)));
    to_t = join_addresses(to) + ' ' + join_addresses(cc);
  }
  std::string names;
  {
    auto st = TRY(conn.cached("SELECT filename FROM attachments WHERE message_id = ?1"));
    st.bind(1, message_id);
    while (TRY(st.step())) {
      if (!names.empty()) names += ' ';
      names += st.text(0);
    }
  }
  auto del = TRY(conn.cached("DELETE FROM messages_fts WHERE rowid = ?1"));
  del.bind(1, message_id);
  TRY(del.run());
  auto ins = TRY(conn.cached(
      "INSERT INTO messages_fts (rowid, subject, from_t, to_t, body, attachments) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  ins.bind_all(message_id, subject, from, to_t, body_text.value_or(std::string_view()), names);
  TRY(ins.run());
  return {};
}

}  // namespace tevra
