/*
 * Checks and converts what passes between the page and stored mail: section numbers, attachment
 * ids, media types and raw message text. These functions work byte by byte with ASCII comparisons,
 * so the locale has no effect on them. The metadata lookup alone touches the store, under a read
 * lock.
 */
#include "mail/bodies/attachments.h"

#include <charconv>

#include "util/text.h"

namespace tevra {

bool is_valid_part_id(std::string_view part) {
  if (part.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = part.find('.', start);
    // The end of the text closes the last segment, so the same checks cover it. "1.2.3" passes;
    // "1..2" and "1." leave an empty segment and are refused.
    if (dot == std::string_view::npos) dot = part.size();
    const std::string_view seg = part.substr(start, dot - start);
    if (seg.empty() || seg.size() > 4 || seg == "0") return false;
    for (char c : seg)
      if (c < '0' || c > '9') return false;
    if (dot == part.size()) return true;
    start = dot + 1;
  }
}

std::optional<std::int64_t> parse_attachment_id(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  for (std::size_t i = text.front() == '-' ? 1 : 0; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone do not ensure a fit: 9223372036854775808 is one past the largest value, sets ec
  // and gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string data_url_media_type(std::string_view mime) {
  std::string out;
  for (char c : mime)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
        c == '.' || c == '-')
      out.push_back(c);
  return out;
}

bool wants_data_url(std::string_view mime, std::uint64_t size) {
  // 8 MiB, counted before base64 makes the text about a third longer.
  if (size > 8'388'608) return false;
  std::string lower(mime);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return (lower.starts_with("image/") && !lower.starts_with("image/svg")) || lower == "application/pdf";
}

StoreResult<std::optional<AttachmentMeta>> load_attachment_meta(MailStore& store, std::int64_t attachment_id,
                                                                std::string_view thread_id) {
  auto lock = store.read();
  auto st = TRY(lock->cached(
      "SELECT m.account_id, a.mime, a.filename FROM attachments a\n"
      "JOIN messages m ON m.id = a.message_id\n"
      "WHERE a.id = ?1 AND m.thread_id = ?2"));
  st.bind(1, attachment_id).bind(2, thread_id);
  if (!TRY(st.step())) return std::nullopt;
  auto account_id = TRY(st.get_text(0));
  auto mime = TRY(st.get_text(1));
  auto filename = TRY(st.get_text(2));
  return AttachmentMeta{std::move(account_id), std::move(mime), std::move(filename)};
}

std::string raw_message_text(std::string_view raw) {
  const bool cut = raw.size() > kRawMessageShown;
  const std::string_view head = raw.substr(0, kRawMessageShown);
  std::string out;
  out.reserve(head.size());
  std::size_t i = 0;
  while (i < head.size()) {
    const auto c = static_cast<unsigned char>(head[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
    // three. Zero marks a byte that cannot start a character.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 1) {
      out.push_back(head[i++]);
    } else if (n > 0 && i + n <= head.size() && is_valid_utf8(head.substr(i, n))) {
      out.append(head.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets a good character right after a broken one survive. A
      // three-byte character cut after two bytes by the limit becomes two replacement marks.
      ++i;
    }
  }
  if (cut) out += "\n\n[\xE2\x80\xA6 truncated]";
  return out;
}

}  // namespace tevra
