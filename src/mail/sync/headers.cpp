#include "mail/sync/headers.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "mail/mime/params.h"
#include "mail/session/folder_door.h"
#include "mail/sync/uid_ranges.h"
#include "net/imap/parser.h"
#include "util/log.h"

namespace tevra {

namespace asio = boost::asio;
using imap::ascii_lower;

namespace {

imap::UntaggedFilter fetch_filter() { return imap::keep_names({"FETCH"}); }

}  // namespace

std::uint32_t flag_bit(std::string_view flag) {
  if (flag == "\\Seen") return kFlagSeen;
  if (flag == "\\Flagged") return kFlagFlagged;
  if (flag == "\\Answered") return kFlagAnswered;
  if (flag == "\\Draft") return kFlagDraft;
  if (flag == "\\Deleted") return kFlagDeleted;
  return 0;
}

std::string header_fetch_items(const ServerCaps& caps, HeaderItems which) {
  std::string items = "(UID FLAGS INTERNALDATE RFC822.SIZE";
  switch (which) {
    case HeaderItems::whole: items += " BODYSTRUCTURE BODY.PEEK[HEADER]"; break;
    case HeaderItems::bounded: items += " BODY.PEEK[HEADER]<0." + std::to_string(kBoundedHeaderBytes) + ">"; break;
  }
  if (caps.condstore) items += " MODSEQ";
  if (caps.gmail_ext) items += " X-GM-MSGID X-GM-LABELS";
  items += ")";
  return items;
}

std::string uid_set(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out.push_back(',');
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

// Long UID lists are split so no command line grows past what servers accept
// (Dovecot's default limit is 64 KiB, others are lower).
std::vector<std::string> uid_set_chunks(std::vector<std::uint32_t> uids, std::size_t max_length) {
  const std::string all = uid_set(std::move(uids));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    if (all.size() - start <= max_length) {
      out.push_back(all.substr(start));
      break;
    }
    std::size_t cut = all.rfind(',', start + max_length);
    if (cut == std::string::npos || cut <= start) cut = all.find(',', start + max_length);
    if (cut == std::string::npos) cut = all.size();
    out.push_back(all.substr(start, cut - start));
    start = cut + 1;
  }
  return out;
}

std::optional<std::int64_t> parse_internal_date(std::string_view t) {
  using namespace std::chrono;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);  // servers pad one-digit days with a space
  auto digits = [&](std::size_t n, int& out) {
    if (t.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    t.remove_prefix(n);
    return true;
  };
  auto expect = [&](char c) {
    if (t.empty() || t.front() != c) return false;
    t.remove_prefix(1);
    return true;
  };
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  if (!(t.size() >= 2 && t[1] == '-' ? digits(1, day) : digits(2, day))) return std::nullopt;
  if (!expect('-') || t.size() < 3) return std::nullopt;
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string mon = ascii_lower(t.substr(0, 3));
  const auto m = std::find(std::begin(months), std::end(months), mon);
  if (m == std::end(months)) return std::nullopt;
  t.remove_prefix(3);
  if (!expect('-') || !digits(4, year) || !expect(' ') || !digits(2, hh) || !expect(':') || !digits(2, mm) ||
      !expect(':') || !digits(2, ss) || !expect(' ') || t.empty())
    return std::nullopt;
  const char sign = t.front();
  t.remove_prefix(1);
  if ((sign != '+' && sign != '-') || !digits(2, zh) || !digits(2, zm) || !t.empty()) return std::nullopt;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(m - std::begin(months) + 1)},
                           std::chrono::day{unsigned(day)}};
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60 || zm > 59) return std::nullopt;
  const std::int64_t offset = (zh * 3600 + zm * 60) * (sign == '-' ? -1 : 1);
  const std::int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400LL + hh * 3600 + mm * 60 + ss - offset;
  return secs * 1000;
}

std::uint64_t decoded_size_estimate(const std::optional<std::string>& encoding, std::uint64_t octets) {
  if (!encoding || ascii_lower(*encoding) != "base64") return octets;
  // Lines of 76 characters and a CRLF; every 4 characters carry 3 bytes.
  const std::uint64_t characters = octets - 2 * (octets / 78);
  return characters / 4 * 3;
}

void collect_attachment_parts(const imap::BodyStructure& part, const std::string& path,
                              std::vector<AttachmentPart>& out) {
  if (part.multipart) {
    for (std::size_t i = 0; i < part.parts.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      collect_attachment_parts(part.parts[i], path.empty() ? n : path + "." + n, out);
    }
    return;
  }
  const std::string id = path.empty() ? "1" : path;
  if (part.envelope) {
    AttachmentPart a;
    a.part_id = id;
    a.filename = "message.eml";
    if (part.disposition)
      if (auto f = mime::decoded_parameter(part.disposition->params, "filename")) a.filename = std::move(*f);
    a.mime = "message/rfc822";
    a.size = part.size;
    out.push_back(std::move(a));
    return;
  }
  const std::string mime = ascii_lower(part.type) + "/" + ascii_lower(part.subtype);
  const std::string disposition = part.disposition ? ascii_lower(part.disposition->type) : std::string();
  // Decoded as the body parser decodes the message's own headers, so the row
  // and the attachment parsed from the fetched body carry the same name.
  std::optional<std::string> name;
  if (part.disposition) name = mime::decoded_parameter(part.disposition->params, "filename");
  if (!name) name = mime::decoded_parameter(part.params, "name");
  if (disposition != "attachment" && !name && mime != "text/calendar") return;
  AttachmentPart a;
  a.part_id = id;
  if (name) a.filename = std::move(*name);
  else if (mime == "text/calendar") a.filename = "invite.ics";
  else a.filename = "attachment." + ascii_lower(part.subtype.empty() ? part.type : part.subtype);
  a.mime = mime;
  if (part.id) a.content_id = normalize_message_id(*part.id);
  a.is_inline = disposition == "inline" && part.id.has_value();
  a.size = decoded_size_estimate(part.encoding, part.size);
  out.push_back(std::move(a));
}

std::optional<FetchedHeader> fetch_to_header(imap::FetchData f) {
  if (!f.uid) return std::nullopt;
  FetchedHeader h;
  h.uid = *f.uid;
  h.modseq = f.modseq;
  h.size = f.rfc822_size.value_or(0);
  if (f.internal_date) h.internal_date_ms = parse_internal_date(*f.internal_date);
  for (const auto& list : f.flags)
    for (const auto& flag : list) h.flags |= flag_bit(flag);
  if (f.rfc822_header) {
    h.header = std::move(*f.rfc822_header);
  } else {
    for (auto& s : f.sections)
      if (s.section == "HEADER" && s.data) {
        h.header = std::move(*s.data);
        break;
      }
  }
  h.gm_msgid = f.gm_msgid;
  if (f.gm_labels) h.labels = std::move(*f.gm_labels);
  if (f.body_structure) collect_attachment_parts(*f.body_structure, "", h.attachments);
  return h;
}

bool carries_header(const imap::FetchData& f) {
  if (f.rfc822_header) return true;
  return std::any_of(f.sections.begin(), f.sections.end(), [](const imap::FetchSection& s) { return s.section == "HEADER"; });
}

asio::awaitable<imap::ImapResult<HeaderFetch>> fetch_headers_each(ImapSession& session,
                                                                   const std::vector<std::uint32_t>& uids,
                                                                   const std::function<void(FetchedHeader&&)>& take,
                                                                   std::vector<std::uint32_t>* failed) {
  if (uids.empty()) co_return HeaderFetch{};
  // One message the reader cannot fully read (any sender can mail a hostile
  // structure or header) must not block the mailbox: its readable items are
  // stored, and one whose answer could not be read at all is asked for again
  // with less, then kept back. One line per batch.
  std::size_t damaged = 0;
  std::string first_damage;
  auto note_damage = [&](std::string why) {
    if (damaged++ == 0) first_damage = std::move(why);
  };
  std::set<std::uint32_t> answered;
  // What the command on the wire asks for: a FETCH counts as its answer only for
  // one of these UIDs, once, with its header. Any other (a flag change another
  // client made, or a UID the server should not have named) would otherwise
  // replace a stored message, or store one under a UID it does not have.
  std::set<std::uint32_t> asking;
  HeaderFetch out;
  // Answers are converted and handed over as they arrive: nothing here holds
  // more than the one answer being read.
  auto sink = [&](imap::Response&& r) {
    auto f = imap::read_fetch(std::move(r), imap::FetchReading::salvage);
    if (!f) return note_damage(std::move(f).error());
    if (!f->uid) {
      // Tied to no message (its UID unreadable, or two named): the one asked stays unanswered.
      if (f->skipped_item) note_damage(*f->skipped_item);
      return;
    }
    if (!asking.contains(*f->uid) || answered.contains(*f->uid) || !carries_header(*f)) {
      if (f->flags.empty() || f->skipped_item) return;  // says nothing sure of the flags
      FlagUpdate u{*f->uid, 0, f->modseq};
      for (const auto& list : f->flags)
        for (const auto& flag : list) u.flags |= flag_bit(flag);
      out.flag_updates.push_back(u);
      return;
    }
    if (f->skipped_item) note_damage("UID " + std::to_string(*f->uid) + ": " + *f->skipped_item);
    // The answer's flags are newer than an update of the same message that came before it.
    std::erase_if(out.flag_updates, [&](const FlagUpdate& u) { return u.uid == *f->uid; });
    if (auto h = fetch_to_header(std::move(*f))) {
      answered.insert(h->uid);
      take(std::move(*h));
    }
  };
  auto unanswered = [&](const std::vector<std::uint32_t>& list) {
    std::vector<std::uint32_t> left;
    for (const std::uint32_t uid : list)
      if (!answered.contains(uid)) left.push_back(uid);
    return left;
  };
  // The number of answers passed over. A message the server leaves unanswered is no
  // failure here: a server keeps back one it cannot read (a damaged file), and one
  // expunged meanwhile has no answer at all. A NO ends the command, not the session, so
  // what came is kept and the rest counts as unanswered; but a NO before any message
  // was answered is the server refusing the fetch itself, which fails (kind no), as do
  // BAD, a lost connection or a stream out of step.
  auto fetch_all = [&](const std::vector<std::uint32_t>& list,
                       HeaderItems which) -> asio::awaitable<imap::ImapResult<std::size_t>> {
    const std::string items = header_fetch_items(session.caps, which);
    asking = std::set<std::uint32_t>(list.begin(), list.end());
    std::size_t unreadable = 0;
    for (const std::string& set : uid_set_chunks(list)) {
      imap::Command fetch("UID FETCH");
      fetch.atom(set).atom(items);
      auto r = co_await run_command(session, fetch, fetch_filter(), sink, imap::UnreadableAnswers::salvage);
      if (!r && r.error().kind == imap::ImapError::Kind::no && !answered.empty()) continue;
      if (!r) {
        asking.clear();
        if (failed) *failed = uids_of(parse_uid_ranges(set).value_or(UidRanges{}));
        co_return std::unexpected(std::move(r).error());
      }
      if (r->unreadable > 0) {
        unreadable += r->unreadable;
        note_damage(std::move(r->first_unreadable));
        damaged += r->unreadable - 1;
      }
    }
    asking.clear();
    co_return unreadable;
  };
  // Every message is asked for once more: without its structure and with its header cut short when
  // answers were passed over, else as before. One still unreadable then is kept back, never stored
  // without its header: a message with no Message-ID, subject or sender would stay so for good,
  // while kept back it is asked for again (the withheld retry) and stored whole once it reads.
  std::vector<std::uint32_t> left = uids;
  HeaderItems which = HeaderItems::whole;
  bool asked_again = false;
  std::vector<std::uint32_t> bounded_asked;
  for (;;) {
    if (which == HeaderItems::bounded) bounded_asked = left;
    auto asked = co_await fetch_all(left, which);
    if (!asked) co_return std::unexpected(std::move(asked).error());
    left = unanswered(left);
    if (left.empty()) break;
    if (*asked > 0 && which == HeaderItems::whole) {
      which = HeaderItems::bounded;
      asked_again = true;
      continue;
    }
    if (asked_again) break;
    asked_again = true;
  }
  if (damaged > 0) {
    std::vector<std::uint32_t> got;
    for (const std::uint32_t uid : bounded_asked)
      if (answered.contains(uid)) got.push_back(uid);
    std::string again_note;
    if (!bounded_asked.empty())
      again_note = got.empty() ? std::string("; none could be fetched again without its structure")
                               : "; fetched again without its structure, the header cut at " +
                                     std::to_string(kBoundedHeaderBytes) + " bytes: UID " + uid_set(got);
    log_line("mail", fmt::format("header fetch: {} answer(s) not fully readable, kept what could be read; first: {}{}",
                                 damaged, first_damage, again_note));
  }
  if (const std::vector<std::uint32_t> unread = unanswered(bounded_asked); !unread.empty())
    log_line("mail", fmt::format("header fetch: UID {} could not be read even with the header cut short; "
                                 "not stored, asked for again later", uid_set(unread)));
  out.withheld = std::move(left);
  std::sort(out.withheld.begin(), out.withheld.end());
  out.withheld.erase(std::unique(out.withheld.begin(), out.withheld.end()), out.withheld.end());
  co_return out;
}

asio::awaitable<Result<std::vector<FetchedHeader>>> fetch_headers(ImapSession& session,
                                                                   const std::vector<std::uint32_t>& uids) {
  std::vector<FetchedHeader> out;
  const std::function<void(FetchedHeader&&)> keep = [&](FetchedHeader&& h) { out.push_back(std::move(h)); };
  auto done = co_await fetch_headers_each(session, uids, keep);
  if (!done) co_return fail(imap_error_text(done.error()));
  co_return out;
}

bool header_record_order(const HeaderRecord& a, const HeaderRecord& b) {
  auto key = [](const HeaderRecord& r) -> std::int64_t {
    if (r.parsed.date_ms) return *r.parsed.date_ms;
    return r.fetched.internal_date_ms.value_or(0);
  };
  const auto ka = key(a), kb = key(b);
  if (ka != kb) return ka < kb;
  return a.fetched.uid < b.fetched.uid;
}

}  // namespace tevra
