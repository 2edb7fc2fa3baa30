#pragma once
// The encodings of a 7-bit clean message: encoded words for header text, quoted-printable and
// base64 bodies, folded address lists, RFC 2231 file names, and the per-part choice of transfer
// encoding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/address.h"

namespace tevra::send {

enum class TransferEncoding { seven_bit, quoted_printable, base64 };
[[nodiscard]] std::string_view encoding_name(TransferEncoding e);

// Text parts (`is_text`) are compared after line ends were made CRLF; attachment bytes as they are.
[[nodiscard]] TransferEncoding choose_encoding(std::string_view bytes, bool is_text);
[[nodiscard]] std::string encode_body(std::string_view bytes, TransferEncoding e);

// Every CR, LF and CRLF becomes CRLF.
[[nodiscard]] std::string crlf_lines(std::string_view text);
// Every CRLF becomes LF, as the composer and the page write line ends.
[[nodiscard]] std::string lf_lines(std::string_view text);

// An unstructured header value (subject): plain when ASCII, else encoded words; folded.
[[nodiscard]] std::string encode_unstructured(std::string_view text, std::size_t name_len);
// A mailbox: "name <addr>" with the name as atoms, a quoted string or encoded words.
[[nodiscard]] std::string encode_mailbox(const Address& mailbox);
// Mailboxes joined with ", " and folded before a line would pass 78 characters.
[[nodiscard]] std::string encode_mailbox_list(const std::vector<Address>& list, std::size_t name_len);
// A filename parameter (`; filename=...`): quoted when ASCII, RFC 2231 when not.
[[nodiscard]] std::string filename_param(std::string_view filename);
// "type/subtype" with well-formed parameters, normalised; "" when it does not parse.
[[nodiscard]] std::string parse_media_type(std::string_view text);

[[nodiscard]] std::string base64(std::string_view bytes);
// Standard base64 with optional "=" padding at the end; any other character gives none.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tevra::send
