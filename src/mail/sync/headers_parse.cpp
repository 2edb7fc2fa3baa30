/*
 * Turns a raw header block into a ParsedHeaders. The block is first cut into name/value views,
 * then each wanted field is looked up by name, limited in length and decoded. GMime reads dates,
 * addresses, message ids, encoded text and the content type, while the list and automatic-mail
 * fields only have their whitespace collapsed. The views point into the caller's block, so the
 * block must outlive them; results are copied into owned strings before the GMime objects are
 * released.
 */
#include "mail/sync/headers_parse.h"

#include <gmime/gmime.h>

#include <mutex>

#include "net/imap/parser.h"
#include "util/text.h"

namespace tevra {

namespace {

// Concurrent first callers wait here until the one initialization has finished, so parsing may
// start on several threads.
void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

struct RawHeader {
  std::string_view name;
  std::string_view value;  // as written, folding included; a view into the block
};

// What ends one entry of a field: an address, a message id, a word.
constexpr std::string_view kAddressEnd = ",";
constexpr std::string_view kIdEnd = ">";
constexpr std::string_view kWordEnd = " \t\r\n";

// The first `kHeaderFieldBound` bytes of a value, cut back after the last
// entry's end so a list keeps whole entries.
std::string_view bounded(std::string_view value, std::string_view entry_end = kWordEnd) {
  // A longer value loses its unfinished tail: with "," as the end, a cut reading "a@x, b@y, c@"
  // becomes "a@x, b@y,". The end character itself is kept, since the ">" belongs to its id. With
  // no end character in reach, the cut stays at the plain byte count.
  if (value.size() <= kHeaderFieldBound) return value;
  std::string_view cut = value.substr(0, kHeaderFieldBound);
  const std::size_t at = cut.find_last_of(entry_end);
  return at == std::string_view::npos ? cut : cut.substr(0, at + 1);
}

// Splits the block into fields; stops at the first empty line. Nothing is
// copied: a header of megabytes costs only what its fields read of it.
std::vector<RawHeader> split_headers(std::string_view block) {
  std::vector<RawHeader> out;
  std::size_t pos = 0;
  bool skipping = false;  // inside a line that is not a field (and its continuations)
  std::size_t value_start = 0;
  while (pos < block.size()) {
    std::size_t lf = block.find('\n', pos);
    if (lf == std::string_view::npos) lf = block.size();
    std::string_view line = block.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t line_start = pos;
    // A last line without a line break ends at the block's end.
    const std::size_t line_end = std::min(lf + 1, block.size());  // the line break included
    pos = lf + 1;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation widens the previous view instead of joining strings. In "Subject: a\r\n
      // b\r\n" the value starts at offset 8; its view first covers 4 bytes, then 8 once the second
      // line is seen. A line holding only spaces counts as a continuation, not as the end of the
      // headers.
      if (!skipping && !out.empty()) out.back().value = block.substr(value_start, line_end - value_start);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      // Continuations of a line that is no field are dropped with it. Otherwise they would widen
      // the previous field's view, which would then take in the bad line too.
      skipping = true;
      continue;
    }
    skipping = false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    value_start = line_start + colon + 1;
    out.push_back(RawHeader{name, block.substr(value_start, line_end - value_start)});
  }
  return out;
}

// With a repeated field the last one wins. The pointer refers into `headers` and is null when the
// field is absent.
const RawHeader* last(const std::vector<RawHeader>& headers, std::string_view name) {
  const RawHeader* found = nullptr;
  for (const RawHeader& h : headers)
    if (ascii_iequals(h.name, name)) found = &h;
  return found;
}

std::string unfold(std::string_view raw, std::string_view entry_end = kWordEnd) {
  // Bounding comes before the copy, so an oversized field costs at most kHeaderFieldBound bytes.
  // Only the line breaks are removed; the blank that began the continuation stays and separates
  // the words: "a\r\n b" becomes "a b".
  raw = bounded(raw, entry_end);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') out.push_back(c);
  return std::string(trim(out));
}

// Takes the length explicitly, because a view has no terminator; a NUL byte inside makes the text
// invalid.
bool valid_utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// Ids come back in the order written, without their angle brackets; a value the parser rejects
// gives an empty list.
std::vector<std::string> message_ids(const std::string& value) {
  std::vector<std::string> out;
  GMimeReferences* refs = g_mime_references_parse(nullptr, value.c_str());
  if (refs == nullptr) return out;
  const int n = g_mime_references_length(refs);
  for (int i = 0; i < n; ++i)
    if (const char* id = g_mime_references_get_message_id(refs, i)) out.push_back(normalize_message_id(id));
  g_mime_references_free(refs);
  return out;
}

void add_addresses(InternetAddressList* list, std::vector<Address>& out) {
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      // Groups are flattened: "Team: a@x, b@y;" adds two addresses and the group's name is lost.
      // The member list belongs to the group, so it is not released here.
      add_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    const std::string email = imap::ascii_lower(trim(addr ? addr : ""));
    // An entry without an address is dropped, whereas one without a display name is kept with an
    // empty name.
    if (email.empty()) continue;
    const char* name = internet_address_get_name(ia);
    out.push_back(Address{std::string(trim(name ? name : "")), email});
  }
}

std::vector<Address> addresses(const std::vector<RawHeader>& headers, std::string_view name) {
  std::vector<Address> out;
  const RawHeader* h = last(headers, name);
  if (h == nullptr) return out;
  const std::string value = unfold(h->value, kAddressEnd);
  InternetAddressList* list = internet_address_list_parse(nullptr, value.c_str());
  if (list == nullptr) return out;
  add_addresses(list, out);
  g_object_unref(list);
  return out;
}

std::optional<std::string> list_value(const std::vector<RawHeader>& headers, std::string_view name) {
  const RawHeader* h = last(headers, name);
  if (h == nullptr) return std::nullopt;
  std::string_view rest = bounded(h->value);
  // One invalid byte discards the whole value, not just the word holding it.
  if (!valid_utf8(rest)) return std::nullopt;
  std::string out;
  while (!rest.empty()) {
    while (!rest.empty() && (is_ws(rest.front()) || rest.front() == '\f' || rest.front() == '\v')) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && !is_ws(rest[n]) && rest[n] != '\f' && rest[n] != '\v') ++n;
    // Reached after trailing whitespace; without this stop a blank would be added to the end of
    // the result.
    if (n == 0) break;
    if (!out.empty()) out.push_back(' ');
    out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string normalize_message_id(std::string_view id) {
  std::string_view s = trim(id);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  // The second trim handles blanks inside the brackets: "<a@b >" leaves "a@b " once they are gone.
  // An input of "<>" gives an empty string, which callers must check for.
  return std::string(trim(s));
}

// Each field is read independently, so an unreadable one keeps its default and the rest are still
// filled in.
ParsedHeaders parse_header_fields(std::string_view block) {
  ensure_gmime();
  ParsedHeaders p;
  const std::vector<RawHeader> headers = split_headers(block);
  if (headers.empty()) return p;

  if (const RawHeader* h = last(headers, "Date")) {
    const std::string value = unfold(h->value);
    if (GDateTime* dt = g_mime_utils_header_decode_date(value.c_str())) {
      // Unix time is already UTC, so the zone written in the header needs no further correction.
      // 1000 s and 250000 µs give 1000250 ms.
      p.date_ms = static_cast<std::int64_t>(g_date_time_to_unix(dt)) * 1000 + g_date_time_get_microsecond(dt) / 1000;
      g_date_time_unref(dt);
    }
  }
  if (const RawHeader* h = last(headers, "References")) p.references = message_ids(unfold(h->value, kIdEnd));
  const auto from = addresses(headers, "From");
  // Only the first From address is kept.
  if (!from.empty()) {
    p.from_name = from.front().name;
    p.from_email = from.front().email;
  }
  p.to = addresses(headers, "To");
  p.cc = addresses(headers, "Cc");
  if (const RawHeader* h = last(headers, "Subject")) {
    const std::string value = unfold(h->value);
    if (char* text = g_mime_utils_header_decode_text(nullptr, value.c_str())) {
      p.subject = std::string(trim(text));
      g_free(text);
    }
  }
  if (const RawHeader* h = last(headers, "Message-ID")) {
    const std::string value = unfold(h->value, kIdEnd);
    auto ids = message_ids(value);
    // When several ids are present the last is taken here, but the first for In-Reply-To below. If
    // the parser finds none, the raw value without its brackets serves; an empty result leaves the
    // field unset.
    std::string id = ids.empty() ? normalize_message_id(value) : ids.back();
    if (!id.empty()) p.message_id = std::move(id);
  }
  if (const RawHeader* h = last(headers, "In-Reply-To")) {
    const std::string value = unfold(h->value, kIdEnd);
    auto ids = message_ids(value);
    std::string id = ids.empty() ? normalize_message_id(value) : ids.front();
    if (!id.empty()) p.in_reply_to = std::move(id);
  }
  p.list_unsubscribe = list_value(headers, "List-Unsubscribe");
  p.list_unsubscribe_post = list_value(headers, "List-Unsubscribe-Post");
  p.list_id = list_value(headers, "List-Id");
  if (auto v = list_value(headers, "Precedence")) p.precedence = imap::ascii_lower(*v);
  if (auto v = list_value(headers, "Auto-Submitted")) p.auto_submitted = imap::ascii_lower(*v);
  if (const RawHeader* h = last(headers, "Content-Type")) {
    const std::string value = unfold(h->value);
    if (GMimeContentType* ct = g_mime_content_type_parse(nullptr, value.c_str())) {
      const char* type = g_mime_content_type_get_media_type(ct);
      const char* sub = g_mime_content_type_get_media_subtype(ct);
      // Looks at the message's own type only: a calendar part inside a multipart message does not
      // set this. Both strings belong to `ct`, so they are compared before it is released.
      p.is_calendar = type && sub && ascii_iequals(type, "text") && ascii_iequals(sub, "calendar");
      g_object_unref(ct);
    }
  }
  return p;
}

}  // namespace tevra
