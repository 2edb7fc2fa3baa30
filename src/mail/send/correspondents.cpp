/*
 * Suggests correspondents for a typed prefix, most frequent first. The query gathers the senders
 * of all messages and the recipients of those in sent mailboxes, leaves out the accounts' own
 * addresses and groups the rest by lowered address. run_correspondents prepares the needle and
 * turns the rows into JSON; query_correspondents expects a needle already lowered and trimmed.
 */
#include "mail/send/correspondents.h"

#include <algorithm>

#include "mail/host/host_state.h"
#include "mail/store/eviction.h"
#include "util/json_read.h"
#include "util/text.h"
#include "util/text_case.h"

namespace tevra::send {

namespace {
constexpr std::size_t kMaxPrefixBytes = 256;

// unicode_lower (registered on every connection) in place of SQLite's ASCII-only lower(), so
// that a needle lowered with the full Unicode mapping finds "Émile" as it finds "Emile".
constexpr std::string_view kQuery =
    "WITH addrs(email, name) AS (\n"
    "SELECT unicode_lower(trim(from_email)), from_name FROM messages WHERE from_email <> ''\n"
    "UNION ALL\n"
    "SELECT unicode_lower(trim(json_extract(j.value, '$.email'))), json_extract(j.value, '$.name')\n"
    "FROM messages m\n"
    "JOIN message_mailboxes mm ON mm.message_id = m.id\n"
    "JOIN mailboxes b ON b.id = mm.mailbox_id AND b.role = 'sent',\n"
    "json_each(m.to_json) j\n"
    ")\n"
    "SELECT email, COALESCE(MAX(NULLIF(name, '')), ''), COUNT(*) AS n FROM addrs\n"
    "WHERE email <> '' AND email NOT IN (SELECT unicode_lower(address) FROM accounts)\n"
    "AND (email LIKE ?1 ESCAPE '\\' OR unicode_lower(name) LIKE ?1 ESCAPE '\\'\n"
    "OR unicode_lower(name) LIKE ?2 ESCAPE '\\')\n"
    "GROUP BY email ORDER BY n DESC, email LIMIT ?3";
}  // namespace

Result<CorrespondentsIn> parse_correspondents_in(const Json& value) {
  auto r = TRY(FieldReader::open(value, "CorrespondentsIn", 2));
  CorrespondentsIn in;
  in.prefix = TRY(r.text("prefix"));
  in.limit = TRY(r.u32("limit"));
  return in;
}

// The filter works on single rows before grouping, so the count covers only rows whose address or
// name matches, and the name shown is the greatest non-empty one among them.
StoreResult<std::vector<Correspondent>> query_correspondents(MailStore& store, std::string_view needle,
                                                             std::uint32_t limit) {
  const std::string e = escape_like(needle);
  std::vector<Correspondent> out;
  auto conn = store.read();
  auto st = TRY(conn->cached(kQuery));
  // The first pattern matches the start of an address or name, the second a later word of a name:
  // 'ann' finds 'Ann Lee' and 'Mary Ann' but not 'Joann'. The limit is held to 1 through 50, so 0
  // becomes 1 and 200 becomes 50.
  st.bind(1, e + "%").bind(2, "% " + e + "%").bind(3, static_cast<std::int64_t>(std::clamp<std::uint32_t>(limit, 1, 50)));
  while (TRY(st.step())) out.push_back(Correspondent{.name = st.text(1), .email = st.text(0), .count = st.int64(2)});
  st.reset();
  return out;
}

Result<Json> run_correspondents(MailHostState& host, const CorrespondentsIn& in) {
  // Counts bytes, not characters, and looks at the prefix before it is trimmed.
  if (in.prefix.size() > kMaxPrefixBytes) return fail("invalid_prefix");
  // Comes before the blank check, so a store that cannot be had is an error even for a blank
  // prefix.
  auto store = TRY(running_mail_store(host));
  const std::string needle = to_lower_unicode(trim_unicode_whitespace(in.prefix));
  Json out = Json::array();
  // An empty needle would turn into the pattern '%' and match every address.
  if (needle.empty()) return out;
  auto rows = query_correspondents(*store, needle, in.limit);
  if (!rows) return fail(mail_error_text(rows.error()));
  for (const auto& c : *rows) {
    Json j = Json::object();
    j["name"] = c.name;
    j["email"] = c.email;
    j["count"] = c.count;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tevra::send
