/*
 * Maps a message row back to classifier input by column position, and picks the row that stands
 * for a thread. The select list in latest_classify_input must keep the order in which
 * read_classify_input reads, since nothing compares column names.
 */
#include "mail/rules/stored_input.h"

#include "mail/store/addresses.h"

namespace tevra {

sqlite::DbResult<ClassifyInput> read_classify_input(const sqlite::Statement& row, int first) {
  ClassifyInput in;
  in.from_name = TRY(row.get_text(first));
  in.from_email = TRY(row.get_text(first + 1));
  in.to = TRY(parse_address_list(first + 2, TRY(row.get_text(first + 2))));
  in.cc = TRY(parse_address_list(first + 3, TRY(row.get_text(first + 3))));
  in.subject = TRY(row.get_text(first + 4));
  in.list_unsubscribe = TRY(row.get_opt_text(first + 5));
  in.precedence = TRY(row.get_opt_text(first + 6));
  in.auto_submitted = TRY(row.get_opt_text(first + 7));
  return in;
}

StoreResult<std::optional<ClassifyInput>> latest_classify_input(sqlite::Connection& conn, std::string_view thread_id) {
  // The id settles equal dates, so the choice does not depend on row order.
  auto st = TRY(conn.cached(
      "SELECT from_name, from_email, to_json, cc_json, subject, list_unsubscribe, precedence, auto_submitted "
      "FROM messages WHERE thread_id = ?1 AND (flags & 16) = 0 ORDER BY date_ms DESC, id DESC LIMIT 1"));
  st.bind(1, thread_id);
  // No row is a normal result, kept apart from a database error, which TRY returns.
  if (!TRY(st.step())) return std::optional<ClassifyInput>{};
  return std::optional<ClassifyInput>{TRY(read_classify_input(st, 0))};
}

}  // namespace tevra
