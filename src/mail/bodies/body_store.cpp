/*
 * Carries a message body from the choice of what to fetch to the rows and files that hold the
 * result. load_fetch_target reads where the message lies, plan_fetch turns that into a request or
 * none, and stored_state names what came back. store_fetched_body then writes the body, its state,
 * new attachment rows and the search row under one write lock. store_parsed_attachments fills
 * existing attachment rows with bytes, so those rows must be there before it runs. Attachment
 * bytes live in files named by their digest, which served_blob_path checks against the row before
 * giving a path out.
 */
#include "mail/bodies/body_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <unordered_map>

#include "mail/bodies/blob_files.h"
#include "mail/mime/safe_name.h"
#include "mail/store/fts_index.h"
#include "mail/store/thread_views.h"
#include "util/time.h"

namespace tevra {

namespace fs = std::filesystem;

StoreResult<std::vector<std::int64_t>> thread_messages_missing_body(MailStore& store, std::string_view thread_id,
                                                                    std::string_view account_id) {
  auto conn = store.read();
  // The three states left out are those plan_fetch turns away at every priority, so text_only and
  // evicted messages are listed along with those of state none. The id breaks ties between
  // messages of the same date.
  auto st = TRY(conn->cached(
      "SELECT id FROM messages WHERE thread_id = ?1 AND account_id = ?2\n"
      "AND body_state NOT IN ('full', 'partial', 'too_large')\n"
      "AND (flags & 16) = 0 ORDER BY date_ms DESC, id DESC"));
  st.bind_all(thread_id, account_id);
  std::vector<std::int64_t> out;
  while (TRY(st.step())) out.push_back(TRY(st.get_int64(0)));
  return out;
}

StoreResult<std::optional<FetchTarget>> load_fetch_target(MailStore& store, std::int64_t message_id) {
  auto lock = store.read();
  // Each comparison in ORDER BY yields 1 or 0, so DESC puts a match first: a message in both the
  // "all" mailbox and the inbox is fetched from "all". Memberships without a positive UID are left
  // out, as there is nothing to ask the server for.
  auto st = TRY(lock->cached(
      "SELECT m.id, m.account_id, m.ext_id, mb.path, mm.uid, m.size, m.date_ms, m.body_state, mb.id\n"
      "FROM messages m\n"
      "JOIN message_mailboxes mm ON mm.message_id = m.id\n"
      "JOIN mailboxes mb ON mb.id = mm.mailbox_id\n"
      "WHERE m.id = ?1 AND mm.uid > 0\n"
      "ORDER BY (mb.role = 'all') DESC, (mb.role = 'inbox') DESC, mb.id LIMIT 1"));
  st.bind(1, message_id);
  if (!TRY(st.step())) return std::nullopt;
  FetchTarget t;
  t.message_id = TRY(st.get_int64(0));
  t.account_id = TRY(st.get_text(1));
  t.ext_id = TRY(st.get_text(2));
  t.mailbox_path = TRY(st.get_text(3));
  const std::int64_t uid = TRY(st.get_int64(4));
  // IMAP UIDs are 32-bit. Without this check the cast below would wrap, and 4294967296 would
  // become UID 0.
  if (uid < 0 || uid > 0xFFFFFFFFLL) return std::unexpected(st.conversion_error(4, "uid out of range"));
  t.uid = static_cast<std::uint32_t>(uid);
  t.size = TRY(st.get_int64(5));
  t.date_ms = TRY(st.get_int64(6));
  // A state text that isn't known counts as None, so plan_fetch asks for the body instead of
  // taking it as stored.
  t.body_state = parse_body_state(TRY(st.get_text(7))).value_or(BodyState::None);
  t.mailbox_id = TRY(st.get_text(8));
  return t;
}

// Settles the wanted state first and compares it with the stored one afterwards, because a stored
// TextOnly suffices for a text-only plan but not for a full one. A message 91 days old gets text
// only at priority 2 and the full plan at priority 1. One dated in the future has a negative age
// and counts as recent.
std::optional<FetchPlan> plan_fetch(const FetchTarget& target, std::uint8_t priority, std::int64_t now_ms) {
  FetchPlan plan;
  const std::int64_t age = now_ms - target.date_ms;
  if (priority == 4 || (priority >= 2 && age > kRecentAgeMs)) {
    plan = {BodyState::TextOnly, FetchSection::partial(kTextOnlyLimit)};
  } else if (target.size < kFullFetchLimit + 1) {
    plan = {BodyState::Full, FetchSection::full()};
  } else {
    // The target stays Full although the request is limited; stored_state makes it Partial once
    // the text is known to be cut. A size of 2097152 still takes the full request above, 2097153
    // comes here.
    plan = {BodyState::Full, FetchSection::partial(static_cast<std::uint32_t>(kFullFetchLimit))};
  }
  if (target.body_state == BodyState::Full || target.body_state == BodyState::Partial ||
      target.body_state == BodyState::TooLarge)
    return std::nullopt;
  if (target.body_state == BodyState::TextOnly && plan.target == BodyState::TextOnly) return std::nullopt;
  return plan;
}

// Only a full plan can become Partial. Text-only content cut at its limit stays TextOnly, since
// being short is what that state means.
BodyState stored_state(const FetchPlan& plan, bool cut) {
  return plan.target == BodyState::Full && cut ? BodyState::Partial : plan.target;
}

std::string cut_text_only(std::string text) {
  if (text.size() <= kTextOnlyLimit) return text;
  // text[i] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx), the
  // cut would split a character, so it moves back to that character's lead byte. With a three-byte
  // character starting at 32767, i goes from 32768 to 32767 and the whole character is left out.
  std::size_t i = kTextOnlyLimit;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  text.resize(i);
  return text;
}

namespace {

// A message that gained a shown attachment says so on its row and its conversation's.
StoreResult<void> mark_has_attachments(sqlite::Connection& conn, std::int64_t message_id) {
  std::string thread_id;
  {
    // RETURNING gives the conversation's id without a second query. The block ends the statement
    // before the rebuild uses the same connection. A message that is gone counts as success.
    auto st = TRY(conn.cached("UPDATE messages SET has_attachments = 1 WHERE id = ?1 RETURNING thread_id"));
    st.bind(1, message_id);
    if (!TRY(st.step())) return {};
    thread_id = TRY(st.get_text(0));
  }
  return rebuild_thread_views(conn, thread_id);
}

}  // namespace

StoreResult<void> list_parsed_attachments(sqlite::Connection& conn, std::int64_t message_id,
                                          const std::vector<mime::ParsedAttachment>& parsed, bool structure_known) {
  if (std::none_of(parsed.begin(), parsed.end(), [](const auto& a) { return a.listed; })) return {};
  // Rows of the body structure carry a section number; rows of cut parts (listed here before) none.
  bool from_structure = false, cut_listed = false;
  {
    // Both flags are read once, before any insert, so the rows added below don't affect the
    // choice: several cut parts of one body all get their rows, while a later run finds cut_listed
    // set and adds none of them again.
    auto st = TRY(conn.cached("SELECT part_id = '' FROM attachments WHERE message_id = ?1"));
    st.bind(1, message_id);
    while (TRY(st.step())) {
      if (st.int64(0) != 0) cut_listed = true;
      else from_structure = true;
    }
  }
  // A message whose structure was read keeps its rows, and gains only what no structure shows: the
  // parts the nesting bound cut.
  const auto wanted = [&](const mime::ParsedAttachment& a) {
    if (!a.listed) return false;
    // With rows "2" and "3" stored and a body that holds parts "2", "3" and one without a section
    // number, only the last is added. With no rows and no known structure, all the listed parts
    // are.
    return a.part_id.empty() ? !cut_listed : !(from_structure || structure_known);
  };
  bool shown = false;
  for (const auto& a : parsed) {
    if (!wanted(a)) continue;
    // An inline part without a content id can't be referred to from the HTML, so it is stored as
    // an ordinary attachment and counts as shown.
    const bool is_inline = a.is_inline && a.content_id.has_value();
    auto st = TRY(conn.cached(
        "INSERT INTO attachments (message_id, part_id, filename, mime, size, is_inline, content_id)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    st.bind_all(message_id, a.part_id, a.filename, a.mime, static_cast<std::int64_t>(a.data.size()), is_inline,
                a.content_id);
    TRY(st.run());
    shown = shown || !is_inline;
  }
  // A message whose new rows are all inline gets no attachment mark, and its conversation is not
  // rebuilt.
  return shown ? mark_has_attachments(conn, message_id) : StoreResult<void>{};
}

namespace {

// The rows of the message's parts as its body structure lists them, the way the
// header sync writes them.
StoreResult<void> list_structure_attachments(sqlite::Connection& conn, std::int64_t message_id,
                                             const std::vector<AttachmentPart>& parts) {
  bool shown = false;
  for (const auto& a : parts) {
    auto st = TRY(conn.cached(
        "INSERT INTO attachments (message_id, part_id, filename, mime, size, is_inline, content_id)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    // The name goes through the same two functions store_parsed_attachments applies to row names,
    // with a default taken from the media type. The size is unsigned 64-bit and is capped at
    // INT64_MAX, as a larger one would turn negative in the column.
    st.bind_all(message_id, a.part_id, mime::safe_attachment_name(a.filename, mime::default_attachment_name(a.mime)),
                a.mime, static_cast<std::int64_t>(std::min<std::uint64_t>(a.size, INT64_MAX)), a.is_inline,
                a.content_id);
    TRY(st.run());
    shown = shown || !a.is_inline;
  }
  return shown ? mark_has_attachments(conn, message_id) : StoreResult<void>{};
}

// A cut body stands in for the structure only where it is not known: its last
// part is cut short and the parts past the cut are missing from it. It still
// adds the parts the nesting bound cut, which no structure shows.
StoreResult<void> list_cut_body_parts(sqlite::Connection& conn, std::int64_t message_id,
                                      const std::vector<mime::ParsedAttachment>& parsed,
                                      const std::optional<std::vector<AttachmentPart>>& structure) {
  bool listed = false;  // by the header sync, from the structure
  {
    auto st = TRY(conn.cached("SELECT EXISTS(SELECT 1 FROM attachments WHERE message_id = ?1)"));
    st.bind(1, message_id);
    listed = TRY(st.step()) && st.int64(0) != 0;
  }
  // The structure's rows must go in before the parsed parts are looked at. An empty structure
  // still counts as known: the call below then adds only parts without a section number, not the
  // numbered ones of the cut body.
  if (!listed && structure) TRY(list_structure_attachments(conn, message_id, *structure));
  return list_parsed_attachments(conn, message_id, parsed, listed || structure.has_value());
}

}  // namespace

StoreResult<bool> has_attachment_rows(MailStore& store, std::int64_t message_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached("SELECT EXISTS(SELECT 1 FROM attachments WHERE message_id = ?1)"));
  st.bind(1, message_id);
  return TRY(st.step()) && st.int64(0) != 0;
}

// Finds the message by account and ext id, as store_fetched_body does, not by the row id read
// before the fetch. If it is gone, the update touches no row and still succeeds.
StoreResult<void> mark_body_too_large(MailStore& store, const FetchTarget& target) {
  auto conn = store.write();
  auto st = TRY(conn->cached(
      "UPDATE messages SET body_state = 'too_large'\n"
      "WHERE account_id = ?1 AND ext_id = ?2 AND body_state NOT IN ('full', 'partial')"));
  st.bind_all(target.account_id, target.ext_id);
  return st.run();
}

namespace {

// How much of the message a stored body holds.
int body_completeness(BodyState state) {
  // The enum's own values can't be compared for this: Partial is 4 there and Full is 2. None,
  // Evicted and TooLarge rank 0, as no body is in place, so whatever arrives may be stored over
  // them.
  switch (state) {
    case BodyState::Full: return 3;
    case BodyState::Partial: return 2;
    case BodyState::TextOnly: return 1;
    default: return 0;
  }
}

}  // namespace

StoreResult<void> store_fetched_body(MailStore& store, const FetchTarget& target, BodyState state,
                                     const mime::ParsedBody& parsed, std::int64_t now_ms,
                                     const std::optional<std::vector<AttachmentPart>>& structure) {
  // What stays empty here is written as NULL. A text-only body keeps neither HTML nor a quote
  // offset, even when the parser found them.
  std::optional<std::string> html, text;
  std::optional<std::int64_t> quote;
  if (state == BodyState::Full || state == BodyState::Partial) {
    html = parsed.html;
    text = parsed.text;
    if (parsed.quote_offset) quote = static_cast<std::int64_t>(*parsed.quote_offset);
  } else if (parsed.text) {
    text = cut_text_only(*parsed.text);
  }
  // Counts the text after it was cut, so it is the size of what the row holds and not of what was
  // fetched.
  const auto bytes = static_cast<std::int64_t>((html ? html->size() : 0) + (text ? text->size() : 0));

  auto lock = store.write();
  sqlite::Connection& conn = *lock;
  auto tx = TRY(sqlite::Transaction::begin(conn));
  std::int64_t id = 0;
  {
    // The id in `target` was read before the fetch, so the row is looked up afresh and the id
    // found here is used for all the writes below.
    auto st = TRY(conn.cached("SELECT id, body_state FROM messages WHERE account_id = ?1 AND ext_id = ?2"));
    st.bind_all(target.account_id, target.ext_id);
    if (!TRY(st.step())) {
      TRY(tx.commit());
      return {};
    }
    id = TRY(st.get_int64(0));
    // Less of a body never replaces more of it: the prefetch's text alone, answered after the
    // user's fetch of the whole message stored it, leaves the whole in place.
    const auto stored = parse_body_state(TRY(st.get_text(1))).value_or(BodyState::None);
    // An equal rank goes on, so a repeated fetch refreshes the row. Stored Partial (2) against
    // arriving TextOnly (1) stops here; stored TextOnly against Full (3) is replaced.
    if (body_completeness(stored) > body_completeness(state)) {
      TRY(tx.commit());
      return {};
    }
  }
  {
    // OR REPLACE puts the new body in the place of an earlier one, such as the text-only row that
    // a full fetch supersedes. Its access time starts again at now_ms.
    auto st = TRY(conn.cached(
        "INSERT OR REPLACE INTO bodies (message_id, html, text, quote_offset, tracker_count, bytes, last_access_ms)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    st.bind_all(id, html, text, quote, static_cast<std::int64_t>(parsed.tracker_count), bytes, now_ms);
    TRY(st.run());
  }
  {
    auto st = TRY(conn.cached("UPDATE messages SET body_state = ?2 WHERE id = ?1"));
    st.bind_all(id, body_state_text(state));
    TRY(st.run());
  }
  // A text-only fetch holds too little of the message to say what it carries.
  if (state == BodyState::Full) TRY(list_parsed_attachments(conn, id, parsed.attachments, false));
  // Only a cut body needs `structure`: a whole one has all its parts at hand, a cut one may lack
  // the later ones.
  if (state == BodyState::Partial) TRY(list_cut_body_parts(conn, id, parsed.attachments, structure));
  // Indexes the text as stored, so search matches what the row holds. A body with HTML alone
  // passes none.
  TRY(index_message(conn, id, text ? std::optional<std::string_view>(*text) : std::nullopt));
  TRY(tx.commit());
  return {};
}

// Writes two lowercase digits per byte, high half first: 0xAF gives "af". The 32 bytes of a
// SHA-256 digest make 64 characters, which store_attachment_blob uses as the file name.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

StoreResult<void> store_attachment_blob(MailStore& store, std::int64_t attachment_id, std::string_view bytes) {
  std::string account;
  {
    // The block gives the reader connection back before the hashing, the file write and the
    // request for the writer. An attachment without a row is an error here, not a silent skip, as
    // there would be no account folder to write to.
    auto lock = store.read();
    auto st = TRY(lock->cached(
        "SELECT m.account_id FROM attachments a JOIN messages m ON m.id = a.message_id WHERE a.id = ?1"));
    st.bind(1, attachment_id);
    if (!TRY(st.step())) return std::unexpected(MailStoreError(sqlite::no_rows_error()));
    account = TRY(st.get_text(0));
  }
  const std::string digest = sha256_hex(bytes);
  std::error_code ec;
  (void)fs::status(store.folder, ec);
  // Asked before ensure_blob_folder, so that a store folder that is gone ends the call with an
  // error before anything is written.
  if (ec || !fs::exists(store.folder, ec)) return std::unexpected(mail_error_msg("mail_store_erased"));
  const fs::path dir = TRY(ensure_blob_folder(store.folder, account));
  // The file comes before the row. If the write fails, the row doesn't name a digest that has no
  // file behind it; if the update fails, the row stays as it was.
  TRY(write_blob_file(dir, digest, bytes));
  auto lock = store.write();
  auto st = TRY(lock->cached(
      "UPDATE attachments SET blob_hash = ?2, stored_bytes = ?3, last_access_ms = ?4 WHERE id = ?1"));
  st.bind_all(attachment_id, digest, static_cast<std::int64_t>(bytes.size()), now_ms());
  TRY(st.run());
  return {};
}

namespace {

// One `attachments` row while parts are matched to it. `claimed` is set once a part has taken the
// row, whether or not bytes are then written.
struct Slot {
  std::int64_t id = 0;
  std::string filename;
  std::optional<std::string> content_id;
  bool has_blob = false;
  bool claimed = false;
};

// Lets a stored "<a@b>" match a parsed "a@b". The result is a view into the argument, which must
// outlive it.
std::string_view strip_brackets(std::string_view v) {
  while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
  return v;
}

}  // namespace

StoreResult<void> store_parsed_attachments(MailStore& store, std::int64_t message_id,
                                           const std::vector<mime::ParsedAttachment>& parsed) {
  if (parsed.empty()) return {};
  std::vector<Slot> slots;
  {
    auto lock = store.read();
    auto st = TRY(lock->cached(
        "SELECT id, filename, content_id, blob_hash IS NOT NULL, mime FROM attachments WHERE message_id = ?1 "
        "ORDER BY id"));
    st.bind(1, message_id);
    while (TRY(st.step())) {
      Slot s;
      s.id = TRY(st.get_int64(0));
      // Parsed names are safe names; a row stored before names were made safe is compared in that form.
      const std::string media_type = TRY(st.get_text(4));
      s.filename = mime::safe_attachment_name(TRY(st.get_text(1)), mime::default_attachment_name(media_type));
      s.content_id = TRY(st.get_opt_text(2));
      s.has_blob = TRY(st.get_int64(3)) != 0;
      slots.push_back(std::move(s));
    }
  }
  // Each parsed part takes the first unclaimed slot (in id order) with its content id or its name.
  // The slots of each content id and name wait in queues, so a message of thousands of parts is
  // matched in one pass.
  std::unordered_map<std::string_view, std::deque<std::size_t>> by_cid, by_name;
  // The map keys are views into the strings held in `slots`, so that vector must not grow or be
  // reordered from here on.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].content_id) by_cid[strip_brackets(*slots[i].content_id)].push_back(i);
    by_name[slots[i].filename].push_back(i);
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // A slot can wait in two queues, one by content id and one by name, and claiming it through one
  // leaves it in the other. Claimed slots are therefore dropped from the front here, each at most
  // once per queue, which keeps the whole matching linear.
  const auto first_open = [&](auto& queues, std::string_view key) {
    auto it = queues.find(key);
    if (it == queues.end()) return kNone;
    while (!it->second.empty() && slots[it->second.front()].claimed) it->second.pop_front();
    return it->second.empty() ? kNone : it->second.front();
  };
  for (const auto& a : parsed) {
    // kNone is the largest size_t, so min gives the lower slot of the two and kNone only when
    // neither matched. A content id match at slot 3 and a name match at slot 1 give slot 1.
    const std::size_t match = std::min(a.content_id ? first_open(by_cid, *a.content_id) : kNone,
                                       first_open(by_name, a.filename));
    if (match == kNone) continue;
    Slot& slot = slots[match];
    // Claimed even when its blob is there already. Otherwise the second of two parts named
    // "image.png" would match the first one's row again and never reach its own.
    slot.claimed = true;
    if (slot.has_blob) continue;
    // Takes its own reader and writer, which is why the block above has ended its read first. A
    // failure stops the loop, and the blobs stored before it stay.
    TRY(store_attachment_blob(store, slot.id, a.data));
  }
  return {};
}

// Goes from the row to the file: the digest must have the right form, the recorded size must be
// plausible for the part, and the file must have exactly that size. If one of these fails the
// answer is none, not an error. The file is looked at only after the reader connection is given
// back.
StoreResult<std::optional<fs::path>> served_blob_path(MailStore& store, std::int64_t attachment_id) {
  std::string account, hash;
  std::int64_t stored = 0, part_size = 0;
  {
    auto lock = store.read();
    auto st = TRY(lock->cached(
        "SELECT m.account_id, a.blob_hash, a.stored_bytes, a.size FROM attachments a\n"
        "JOIN messages m ON m.id = a.message_id WHERE a.id = ?1"));
    st.bind(1, attachment_id);
    if (!TRY(st.step())) return std::nullopt;
    account = TRY(st.get_text(0));
    const auto h = TRY(st.get_opt_text(1));
    // The digest becomes the last part of a path below, so text of another form is turned away
    // before that.
    if (!h || !is_blob_hash(*h)) return std::nullopt;
    hash = *h;
    stored = TRY(st.get_int64(2));
    part_size = TRY(st.get_int64(3));
  }
  if (!plausible_blob_size(stored, part_size)) return std::nullopt;
  fs::path path = account_files_dir(store.folder, account) / hash;
  if (!blob_file_has_size(path, stored)) return std::nullopt;
  return path;
}

// For a part of 1000 encoded bytes, 250 stored bytes pass and 249 don't. The division rounds down,
// so a part of 3 bytes accepts an empty file too. A part size of 0 or less is unknown and leaves
// only the check against a negative count.
bool plausible_blob_size(std::int64_t stored_bytes, std::int64_t part_size) {
  // Every transfer encoding decodes to more than a quarter of its encoded
  // size (base64 about three quarters, quoted-printable at least a third);
  // fewer bytes are the beginning of the part, never the whole of it.
  return stored_bytes >= 0 && (part_size <= 0 || stored_bytes >= part_size / 4);
}

// Builds the path from the row alone and doesn't look at the disk, so the file may be missing or
// short. served_blob_path is the one that checks it.
StoreResult<std::optional<fs::path>> local_blob_path(MailStore& store, std::int64_t attachment_id) {
  auto lock = store.read();
  auto st = TRY(lock->cached(
      "SELECT m.account_id, a.blob_hash FROM attachments a JOIN messages m ON m.id = a.message_id WHERE a.id = ?1"));
  st.bind(1, attachment_id);
  if (!TRY(st.step())) return std::nullopt;
  const std::string account = TRY(st.get_text(0));
  const auto hash = TRY(st.get_opt_text(1));
  if (!hash || !is_blob_hash(*hash)) return std::nullopt;
  return account_files_dir(store.folder, account) / *hash;
}

}  // namespace tevra
