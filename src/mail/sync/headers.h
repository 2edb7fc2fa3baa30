#pragma once
// Header fetch: one UID FETCH for a list of UIDs of the selected mailbox, each
// answer turned into the record the mail database keeps before bodies arrive.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/imap_session.h"
#include "mail/sync/headers_parse.h"
#include "net/imap/records.h"
#include "mail/flags.h"
#include "util/result.h"

namespace tevra {

// The bit of one flag name, exact spelling only ("\Seen", not "\SEEN"); 0 for others.
std::uint32_t flag_bit(std::string_view flag);

struct AttachmentPart {
  std::string part_id;  // IMAP section number: "1", "2.1"
  std::string filename;  // never empty
  std::string mime;      // lower-case type/subtype
  std::optional<std::string> content_id;
  std::uint64_t size = 0;  // the file's size: the server's count, decoded when the part is Base64
  bool is_inline = false;
};

struct FetchedHeader {
  std::optional<std::uint64_t> modseq;
  std::optional<std::int64_t> internal_date_ms;
  std::optional<std::uint64_t> gm_msgid;
  std::string header;  // raw header block
  std::vector<std::string> labels;
  std::vector<AttachmentPart> attachments;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t flags = 0;
};

struct HeaderRecord {
  FetchedHeader fetched;
  ParsedHeaders parsed;
};

// What a header fetch could not have: the UIDs asked for twice and answered
// neither time, ascending. A server keeps back a message it cannot read (a
// damaged file) and answers nothing for one expunged meanwhile; either costs
// only that message, never the fetch.
// A FETCH that came during a header fetch and was no answer to it (another
// client changed a message's flags, or the server named a UID not asked for):
// only its flags are kept, for the message already stored under that UID.
struct FlagUpdate {
  std::uint32_t uid = 0;
  std::uint32_t flags = 0;
  std::optional<std::uint64_t> modseq;
};

struct HeaderFetch {
  std::vector<std::uint32_t> withheld;
  std::vector<FlagUpdate> flag_updates;  // in arrival order
};

// Needs a selected mailbox. Answers in the server's order; answers without UID dropped.
// An answer counts only for a UID asked and not yet answered, and only when it
// carries the header; any other FETCH is a flag update (HeaderFetch::flag_updates),
// never a message.
// One message whose answer could not be read (a structure or header over the
// reader's bounds, an unparsable item) costs only itself: it is asked for again
// without its structure and with its header cut at kBoundedHeaderBytes, and
// failing that it is kept back like one left unanswered (never stored without its
// header, which would leave it with no Message-ID, subject or sender for good).
// A message left unanswered is asked for once more; a tagged NO keeps what came.
// Only BAD, a lost connection, a stream out of step, and a NO before any message
// was answered (the server refusing the fetch) fail.
// The messages still unanswered are left out (the server search shows what came).
boost::asio::awaitable<Result<std::vector<FetchedHeader>>> fetch_headers(ImapSession& session,
                                                                          const std::vector<std::uint32_t>& uids);
// The same, each record handed to `take` as its answer arrives instead of all
// of them kept until the end (headers can be tens of megabytes each), and
// answering the messages still unanswered; failing with the client's error record,
// and with the UIDs the command that failed asked for in `failed` when given.
boost::asio::awaitable<imap::ImapResult<HeaderFetch>> fetch_headers_each(
    ImapSession& session, const std::vector<std::uint32_t>& uids, const std::function<void(FetchedHeader&&)>& take,
    std::vector<std::uint32_t>* failed = nullptr);

// What fetch_headers asks for: everything; then, for a message whose answer
// could not be read, no structure and the header's first bytes.
enum class HeaderItems : std::uint8_t { whole, bounded };
inline constexpr std::size_t kBoundedHeaderBytes = 1u << 20;
// The item list fetch_headers asks for, by capability.
std::string header_fetch_items(const ServerCaps& caps, HeaderItems items = HeaderItems::whole);
// Sorted, deduplicated runs: 7,3,4,5,9,4 → "3:5,7,9".
std::string uid_set(std::vector<std::uint32_t> uids);
// The same set cut at run boundaries into pieces of at most `max_length` bytes
// (a single run longer than that stays whole), one command each.
std::vector<std::string> uid_set_chunks(std::vector<std::uint32_t> uids, std::size_t max_length = 8000);
std::optional<FetchedHeader> fetch_to_header(imap::FetchData answer);
// Whether `answer` carries the header, which a header fetch exists for.
bool carries_header(const imap::FetchData& answer);
// A part's size once its transfer encoding is undone: Base64 estimated from its encoded length
// (76-character lines), other encodings as the server counts them.
std::uint64_t decoded_size_estimate(const std::optional<std::string>& encoding, std::uint64_t octets);
void collect_attachment_parts(const imap::BodyStructure& part, const std::string& path,
                              std::vector<AttachmentPart>& out);
// "17-Jul-1996 02:44:25 -0700" (day may be space-padded) → UTC milliseconds.
std::optional<std::int64_t> parse_internal_date(std::string_view text);
// Batch order for storage: date (header Date, else INTERNALDATE, else 0), then UID.
bool header_record_order(const HeaderRecord& a, const HeaderRecord& b);

}  // namespace tevra
