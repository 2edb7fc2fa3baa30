/*
 * Checks the two ids that name a message, then fetches the row that the unsubscribe planning works
 * from. The ids are tested before a connection is taken, so a malformed one never reaches the
 * query. Store errors are turned into texts on the way out, and a missing row gets its own error.
 */
#include "mail/unsubscribe/message_lookup.h"

#include "mail/store/error.h"

namespace tevra {

Status check_id(std::string_view id) {
  if (id.empty() || id.size() > 512) return fail(kInvalidId);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F) return fail(kInvalidId);
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < id.size()) {
      const auto n = static_cast<unsigned char>(id[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return fail(kInvalidId);
    }
  }
  return {};
}

Result<UnsubscribeHeaders> load_unsubscribe_headers(MailStore& store, std::string_view thread_id,
                                                    std::string_view message_id) {
  TRY(check_id(thread_id));
  TRY(check_id(message_id));
  auto conn = store.read();
  auto st = conn->cached(
      "SELECT id, account_id, message_id, list_unsubscribe, list_unsubscribe_post "
      "FROM messages WHERE thread_id = ?1 AND ext_id = ?2");
  if (!st) return fail(mail_error_text(st.error()));
  st->bind_all(thread_id, message_id);
  auto row = st->step();
  if (!row) return fail(mail_error_text(row.error()));
  // The step itself succeeded here; false means that it found no row.
  if (!*row) return fail(kMessageNotFound);
  UnsubscribeHeaders out;
  auto id = st->get_int64(0);
  auto account = st->get_text(1);
  // These three columns may be null, which is no error: the field then stays without a value.
  auto mid = st->get_opt_text(2);
  auto lu = st->get_opt_text(3);
  auto lup = st->get_opt_text(4);
  if (!id) return fail(mail_error_text(id.error()));
  if (!account) return fail(mail_error_text(account.error()));
  if (!mid) return fail(mail_error_text(mid.error()));
  if (!lu) return fail(mail_error_text(lu.error()));
  if (!lup) return fail(mail_error_text(lup.error()));
  out.id = *id;
  out.account_id = std::move(*account);
  out.message_id = std::move(*mid);
  out.list_unsubscribe = std::move(*lu);
  out.list_unsubscribe_post = std::move(*lup);
  return out;
}

}  // namespace tevra
