/*
 * Turns a draft into message bytes by checking its fields, writing the header lines and then
 * building a tree of body parts. A Part carries headers and a body that are already encoded, so a
 * multipart can nest finished parts by plain concatenation. Values with line breaks are refused
 * before they reach a header line, and the first failing check or unreadable attachment ends the
 * build with its error. The envelope recipients come from the same draft separately, which is how
 * Bcc addresses receive a message that does not name them.
 */
#include "mail/send/mime_build.h"

#include <algorithm>
#include <ctime>

#include "mail/drafts/staging.h"
#include "mail/send/address_parse.h"
#include "mail/send/mime_encode.h"
#include "util/ids.h"
#include "util/time.h"

namespace tevra::send {

namespace {

struct Part {
  std::vector<std::pair<std::string, std::string>> headers;  // name, encoded value
  std::string body;                                          // encoded, CRLF lines
  std::string content_type;
};

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Line ends are normalised before the encoding is chosen, because a bare LF would rule out 7bit.
// The choice and the encoding must see the same string.
Part text_part(std::string_view content_type, std::string_view text) {
  const std::string lines = crlf_lines(text);
  const TransferEncoding enc = choose_encoding(lines, true);
  Part p;
  p.content_type = std::string(content_type);
  p.headers = {{"Content-Type", p.content_type}, {"Content-Transfer-Encoding", std::string(encoding_name(enc))}};
  p.body = encode_body(lines, enc);
  return p;
}

// Quoted-printable follows "=" with a hex digit or a line break, and base64 has no "_", so neither
// encoder can produce "=_". For a 7bit body the id has to make the boundary distinct.
std::string new_boundary() {
  std::string id = new_id();
  std::erase(id, '-');
  return "=_" + id;
}

// Values go out unchanged, so they must already be encoded and folded. The empty line ends the
// header block.
std::string write_part(const Part& p) {
  std::string out;
  for (const auto& [name, value] : p.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += p.body;
  return out;
}

// Parts keep the order given, which matters for "alternative", where readers prefer the last form
// they can show. No transfer encoding is declared, as 7bit is the default and the nested bodies
// are already encoded to fit it.
Part multipart(std::string_view subtype, const std::vector<Part>& parts) {
  const std::string boundary = new_boundary();
  Part m;
  m.content_type = "multipart/" + std::string(subtype);
  m.headers = {{"Content-Type", m.content_type + ";\r\n boundary=\"" + boundary + "\""}};
  for (const auto& p : parts) {
    m.body += "--" + boundary + "\r\n";
    // The line break before a delimiter belongs to the delimiter, so a part that ends with its
    // own line break (an .ics file, a text ending in a new line) keeps it.
    m.body += write_part(p) + "\r\n";
  }
  m.body += "--" + boundary + "--\r\n";
  return m;
}

Result<Part> attachment_part(const OutAttachment& a, const std::filesystem::path& mail_root) {
  const auto unreadable = [&](const std::string& reason) {
    return fail("attachment_unreadable:" + a.filename + ":" + reason);
  };
  const auto path = staged_attachment_path(mail_root, a.id);
  if (!path) return unreadable(path.error());
  auto bytes = read_staged_attachment(mail_root, a.id);
  if (!bytes) return unreadable(bytes.error());
  // A missing or malformed type yields an empty string and falls back to generic binary, so a bad
  // type does not stop the send.
  std::string type = parse_media_type(a.content_type);
  if (type.empty()) type = "application/octet-stream";
  // Attachment bytes are encoded without changing their line ends, so the file arrives as it was
  // staged. A bare LF is therefore escaped or put in base64.
  const TransferEncoding enc = choose_encoding(*bytes, false);
  Part p;
  p.content_type = type;
  p.headers = {{"Content-Disposition", "attachment" + filename_param(a.filename)},
               {"Content-Type", type},
               {"Content-Transfer-Encoding", std::string(encoding_name(enc))}};
  p.body = encode_body(*bytes, enc);
  return p;
}

// Message ids are written as they stand (no encoded form exists for them), so they must be
// printable ASCII or blanks: no other control byte (NUL, CR, LF …) and no 8-bit byte.
bool is_raw_header_safe(std::string_view id) {
  return std::ranges::all_of(id, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

// Guards against a value starting a header line of its own. Subject, From name and filenames need
// just the line break check, as their encoders deal with 8-bit text; ids are written raw and face
// the stricter test.
Status check_header_values(const DraftDoc& doc) {
  const auto bad = [](const char* name) { return fail(std::string("invalid_header:") + name); };
  if (has_line_break(doc.subject)) return bad("Subject");
  if (!is_raw_header_safe(doc.message_id)) return bad("Message-ID");
  if (doc.from_name && has_line_break(*doc.from_name)) return bad("From");
  if (doc.in_reply_to && !is_raw_header_safe(*doc.in_reply_to)) return bad("In-Reply-To");
  for (const auto& r : doc.references)
    if (!is_raw_header_safe(r)) return bad("References");
  for (const auto& a : doc.attachments)
    if (has_line_break(a.filename)) return bad("Content-Disposition");
  return {};
}

}  // namespace

// "a@b" becomes "<a@b>" and " <a@b> " loses its blanks. Blank text would give "<>", so the callers
// for In-Reply-To and References skip blank ids first.
std::string bracket_message_id(std::string_view text) {
  const std::string_view t = trim_ascii(text);
  if (!t.empty() && t.front() == '<' && t.back() == '>') return std::string(t);
  return "<" + std::string(t) + ">";
}

std::string rfc5322_date(std::int64_t ms) {
  // Milliseconds are dropped: 1500 gives second 1, "Thu, 01 Jan 1970 00:00:01 +0000". The fixed
  // +0000 is right because gmtime_r yields UTC.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

Result<std::string> build_mime_message(const DraftDoc& doc, bool require_recipients,
                                       const std::filesystem::path& mail_root, std::optional<std::int64_t> date_ms) {
  const auto any_recipient = [&] {
    for (const auto* list : {&doc.to, &doc.cc, &doc.bcc})
      for (const auto& e : *list)
        if (!is_blank(e)) return true;
    return false;
  };
  if (require_recipients && !any_recipient()) return fail("missing_recipients");

  // With a separate display name, from_addr has to be a bare address; without one it may hold the
  // "Name <addr>" form. envelope_sender branches the same way, and the two must stay in step or
  // the envelope and the From header would differ.
  Address from;
  if (doc.from_name && !is_blank(*doc.from_name)) {
    auto addr = parse_bare_address(trim_ascii(doc.from_addr));
    if (!addr) return fail("invalid_from:" + doc.from_addr + ":" + addr.error());
    from = Address{.name = *doc.from_name, .email = *addr};
  } else {
    from = TRY(parse_mail_address(doc.from_addr));
  }
  TRY(check_header_values(doc));
  const auto to = TRY(parse_mailbox_list(doc.to));
  const auto cc = TRY(parse_mailbox_list(doc.cc));
  TRY(parse_mailbox_list(doc.bcc));  // checked, never written

  std::string head;
  // The number passed is the length of the header name; the encoder adds two for the colon and
  // blank when it works out where to fold.
  head += "From: " + encode_mailbox_list({from}, 4) + "\r\n";
  head += "Subject: " + encode_unstructured(doc.subject, 7) + "\r\n";
  head += "Message-ID: " + bracket_message_id(doc.message_id) + "\r\n";
  if (!to.empty()) head += "To: " + encode_mailbox_list(to, 2) + "\r\n";
  if (!cc.empty()) head += "Cc: " + encode_mailbox_list(cc, 2) + "\r\n";
  if (doc.in_reply_to && !is_blank(*doc.in_reply_to))
    head += "In-Reply-To: " + bracket_message_id(*doc.in_reply_to) + "\r\n";
  std::string refs;
  // "References: " takes 12 columns. With a first id of 30 characters col is 42; a second of 40
  // would reach 83, past 78, so it starts a new line behind one blank. Ids are not split, and the
  // first stays on the header's line whatever its length.
  std::size_t col = 12;
  for (const auto& r : doc.references) {
    if (is_blank(r)) continue;
    const std::string id = bracket_message_id(r);
    if (!refs.empty()) {
      if (col + 1 + id.size() > 78) {
        refs += "\r\n ";
        col = 1;
      } else {
        refs += " ";
        ++col;
      }
    }
    refs += id;
    col += id.size();
  }
  if (!refs.empty()) head += "References: " + refs + "\r\n";

  Part body;
  // A calendar reply takes precedence over HTML: when both are set, doc.html is not written.
  if (doc.calendar_reply) {
    body = multipart("alternative", {text_part("text/plain; charset=utf-8", doc.text),
                                     text_part("text/calendar; method=REPLY; charset=UTF-8", *doc.calendar_reply)});
  } else if (doc.html) {
    body = multipart("alternative",
                     {text_part("text/plain; charset=utf-8", doc.text), text_part("text/html; charset=utf-8", *doc.html)});
  } else {
    body = text_part("text/plain; charset=utf-8", doc.text);
  }
  // Attachments wrap the body built so far, giving for example mixed(alternative(text, html),
  // file). The body must stay the first part so that readers show it as the message.
  if (!doc.attachments.empty()) {
    std::vector<Part> parts{std::move(body)};
    for (const auto& a : doc.attachments) parts.push_back(TRY(attachment_part(a, mail_root)));
    body = multipart("mixed", parts);
  }

  head += "MIME-Version: 1.0\r\n";
  head += "Date: " + rfc5322_date(date_ms.value_or(now_ms())) + "\r\n";
  // The root part's own headers complete the message's header block, and the empty line from
  // write_part ends it, so no header may be added after this.
  return head + write_part(body);
}

Result<std::vector<std::string>> envelope_recipients(const DraftDoc& doc) {
  std::vector<std::string> out;
  const auto same = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
  };
  for (const auto* list : {&doc.to, &doc.cc, &doc.bcc}) {
    for (const auto& e : *list) {
      if (is_blank(e)) continue;
      auto m = TRY(parse_mail_address(e));
      if (std::ranges::none_of(out, [&](const std::string& t) { return same(t, m.email); })) out.push_back(m.email);
    }
  }
  return out;
}

// Without an empty line the whole input counts as header block. Lines are split at CRLF, so the
// bytes must use CRLF line ends. The value keeps its angle brackets if it has them.
std::optional<std::string> header_message_id(std::string_view raw) {
  const auto end = raw.find("\r\n\r\n");
  const std::string_view head = raw.substr(0, end);
  std::size_t i = 0;
  while (i <= head.size()) {
    auto eol = head.find("\r\n", i);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(i, eol - i);
    // On the last line this moves past head.size(), which is what ends the loop.
    i = eol + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_ascii(line.substr(0, colon));
    if (name.size() == 10 && std::ranges::equal(name, std::string_view("message-id"), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == b;
        })) {
      const std::string_view value = trim_ascii(line.substr(colon + 1));
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace tevra::send
