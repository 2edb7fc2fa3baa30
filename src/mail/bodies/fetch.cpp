#include "mail/bodies/fetch.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "mail/bodies/body_store.h"
#include "mail/bodies/mailbox_view.h"
#include "mail/mime/parse_body.h"
#include "mail/sync/headers.h"
#include "mail/sync/imap_select.h"
#include "net/imap/command.h"
#include "net/imap/framer.h"
#include "net/imap/records.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

std::string fetch_items(const FetchSection& section) {
  switch (section.kind) {
    case FetchSection::Kind::Full: return "BODY.PEEK[]";
    case FetchSection::Kind::Partial:
      return "(BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0." + std::to_string(section.limit) + ">)";
    case FetchSection::Kind::Part:
      return "(BODY.PEEK[" + section.part_id + ".MIME] BODY.PEEK[" + section.part_id + "])";
    case FetchSection::Kind::Prefix: return "BODY.PEEK[]<0." + std::to_string(section.limit) + ">";
  }
  return "BODY.PEEK[]";
}

std::string with_content_fields_only(std::string raw) {
  // An ordinary header is read as it stands.
  constexpr std::size_t kPlainHeader = 256u << 10;
  std::size_t end = raw.find("\n\r\n");
  std::size_t end_lf = raw.find("\n\n");
  if (end == std::string::npos || (end_lf != std::string::npos && end_lf < end)) end = end_lf;
  if (end == std::string::npos ? raw.size() <= kPlainHeader : end <= kPlainHeader) return raw;
  std::string out;
  std::size_t pos = 0;
  bool keeping = false;
  while (pos < raw.size()) {
    std::size_t lf = raw.find('\n', pos);
    const std::size_t next = lf == std::string::npos ? raw.size() : lf + 1;
    const std::string_view line(raw.data() + pos, next - pos);
    if (line == "\n" || line == "\r\n") break;  // the body follows
    if (line.front() == ' ' || line.front() == '\t') {
      if (keeping) out.append(line);
    } else {
      keeping = ascii_istarts_with(line, "content-") || ascii_istarts_with(line, "mime-version:");
      if (keeping) out.append(line);
    }
    pos = next;
  }
  out.append(raw, pos, std::string::npos);
  return out;
}

namespace {

std::optional<std::string>* find_section(imap::FetchData& f, std::string_view name) {
  for (auto& s : f.sections)
    if (s.section == name) return &s.data;
  return nullptr;
}

struct Fetched {
  std::string bytes;
  bool cut = false;  // a partial section whose text filled the limit: more may follow
};

// Moves the bytes out of the answer: a whole message is held once.
Result<Fetched> bytes_of(imap::FetchData& f, const FetchSection& section) {
  const auto empty = [] { return fail("empty fetch response"); };
  switch (section.kind) {
    case FetchSection::Kind::Full:
    case FetchSection::Kind::Prefix: {
      auto body = find_section(f, "");
      if (!body || !*body) return empty();
      const bool cut = section.kind == FetchSection::Kind::Prefix && (*body)->size() >= section.limit;
      return Fetched{std::move(**body), cut};
    }
    case FetchSection::Kind::Partial: {
      auto header = find_section(f, "HEADER");
      if (!header || !*header) return empty();
      Fetched out{std::move(**header), false};
      if (auto text = find_section(f, "TEXT"); text && *text) {
        out.cut = (*text)->size() >= section.limit;
        out.bytes += **text;
      }
      return out;
    }
    case FetchSection::Kind::Part: {
      auto data = find_section(f, section.part_id);
      if (!data || !*data) return empty();
      auto mime = find_section(f, section.part_id + ".MIME");
      Fetched out{mime && *mime && !(*mime)->empty() ? **mime : std::string("\r\n"), false};
      out.bytes += **data;
      return out;
    }
  }
  return empty();
}

// Whether the answer carries the section asked for (its bytes, or NIL): one
// without it is another client's flag change or the like, no answer at all.
bool carries_section(imap::FetchData& f, const FetchSection& section) {
  switch (section.kind) {
    case FetchSection::Kind::Full:
    case FetchSection::Kind::Prefix: return find_section(f, "") != nullptr;
    case FetchSection::Kind::Partial: return find_section(f, "HEADER") != nullptr;
    case FetchSection::Kind::Part: return find_section(f, section.part_id) != nullptr;
  }
  return false;
}

bool is_section_number(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

// A message the server can answer only with more than the reader takes in one
// answer: such an answer is read past, never held, and asking again brings the same.
bool beyond_reader_bound(std::int64_t message_size) {
  return message_size > static_cast<std::int64_t>(imap::FrameLimits{}.max_literal);
}

// Why a fetch brought no bytes. `unreadable` when the server's answer for the message came but
// was passed over (over the reader's bounds, or unparsable).
struct Failure {
  enum class Kind : std::uint8_t {
    Offline,  // the server could not be reached: the connection failed, was lost or timed out
    Failed,   // the server was reached; the fetch failed otherwise (a BAD, an unreadable answer)
    NotSent,  // the server answered without the message, or refused it (NO)
    Gone,     // as NotSent, and the mailbox no longer lists it
    Broke,    // its fetch alone ended the session
  };
  std::string text;
  Kind kind = Kind::Failed;
  bool unreadable = false;
};

// A refusal (NO) is the server's answer about the message; only a connection that failed says
// the server could not be reached. Anything else (a BAD, an answer that could not be read) came
// from a server that was reached.
Failure server_failure(const imap::ImapError& error) {
  using K = imap::ImapError::Kind;
  Failure::Kind kind = Failure::Kind::Failed;
  if (error.kind == K::no) kind = Failure::Kind::NotSent;
  else if (error.kind == K::io || error.kind == K::connection_lost || error.kind == K::not_sent)
    kind = Failure::Kind::Offline;
  return Failure{imap_error_text(error), kind};
}

// A folder that did not open: what its EXAMINE met, or its gate's hold, which says why the folder
// waits (the server was reached; nothing was sent).
Failure shut_failure(const FolderShut& shut) {
  if (shut.error) return server_failure(*shut.error);
  return Failure{shut.words, Failure::Kind::Failed};
}

FetchError fetch_error(Failure failure) {
  switch (failure.kind) {
    case Failure::Kind::Offline: return FetchError::offline(std::move(failure.text));
    case Failure::Kind::NotSent: return FetchError::not_sent(std::move(failure.text));
    case Failure::Kind::Gone: return FetchError::gone(std::move(failure.text));
    case Failure::Kind::Broke: return FetchError::broke(std::move(failure.text));
    case Failure::Kind::Failed: break;
  }
  return FetchError::failed(std::move(failure.text));
}

Failure::Kind not_sent_or_gone(bool gone) { return gone ? Failure::Kind::Gone : Failure::Kind::NotSent; }

// Whether the session was ended by what ran since `ended_before` was read: the door weighed a
// command's failure as a break, not as the network's doing.
bool ended_since(const BodySession& session, bool ended_before) {
  return !ended_before && session.imap.broken_by_folder.has_value();
}

// The fetch of one message that ended the session: named with its folder, since nothing else of the
// session says where it broke.
Failure broke(const FolderRef& folder, const imap::ImapError& error) {
  return Failure{folder.path + ": " + imap_error_text(error), Failure::Kind::Broke};
}

std::string not_on_server(std::uint32_t uid) { return "uid " + std::to_string(uid) + " not on server"; }

// Of `uids`, which the server answered nothing for, those the open mailbox's own search no
// longer lists: deleted there, not kept back. None when the search fails: the silence then
// says no more than it did.
asio::awaitable<std::set<std::uint32_t>> gone_from_mailbox(BodySession session, std::vector<std::uint32_t> uids) {
  std::set<std::uint32_t> gone(uids.begin(), uids.end());
  for (const std::string& set : uid_set_chunks(uids)) {
    imap::Command search("UID SEARCH");
    search.atom("UID").atom(set);
    auto listed = co_await uid_search(session.imap, std::move(search));
    if (!listed) co_return std::set<std::uint32_t>{};
    for (const std::uint32_t uid : *listed) gone.erase(uid);
  }
  co_return gone;
}

imap::Command fetch_command(std::vector<std::uint32_t> uids, std::string items) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string set;
  for (const auto uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
  imap::Command c("UID FETCH");
  c.atom(set).atom(items);
  return c;
}

// How many body sections (BODY[...] or BINARY[...]) a FETCH answer names, readable or not.
std::size_t sections_named(const imap::Response& r) {
  if (r.data.size() != 1 || !r.data[0].is_list()) return 0;
  std::size_t n = 0;
  const auto& items = r.data[0].items;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    const std::string_view name = items[i].text;
    if (items[i].is_atom() && (ascii_istarts_with(name, "BODY[") || ascii_istarts_with(name, "BINARY["))) ++n;
  }
  return n;
}

// Runs a UID FETCH, handing each answer that reads to `take` as it arrives; the reason the first
// unreadable answer was passed over, if one was. An item that can't be read costs only itself:
// a body fetch takes no flags from its answers (the sync's flag pass keeps them), so an answer
// whose FLAGS or MODSEQ can't be read still brings its body. Only an answer whose UID or a
// section could not be read may have been the one asked for: that leaves its reason.
asio::awaitable<std::expected<std::optional<std::string>, imap::ImapError>> run_fetch(
    BodySession session, const imap::Command& fetch, const std::function<void(imap::FetchData&&)>& take) {
  std::optional<std::string> bad;
  imap::UntaggedSink sink = [&](imap::Response&& r) {
    const std::size_t named = sections_named(r);
    auto f = imap::read_fetch(std::move(r), imap::FetchReading::salvage);
    if (!f) {
      if (!bad) bad = f.error();
      return;
    }
    if (f->skipped_item && (!f->uid || f->sections.size() < named) && !bad) bad = *f->skipped_item;
    take(std::move(*f));
  };
  imap::UntaggedFilter filter = imap::keep_names({"FETCH"});
  // An answer over the bounds costs only its own message: the others of the command are kept,
  // and the one without an answer fails with the reason instead of reading as gone.
  auto r = co_await run_command(session.imap, fetch, filter, sink, imap::UnreadableAnswers::salvage);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->unreadable > 0 && !bad) bad = "an answer could not be read: " + r->first_unreadable;
  if (bad) bad = imap_error_text(imap::ImapError{imap::ImapError::Kind::parse, *bad});
  co_return bad;
}

// A fetch that brought no answer for some messages, or a refusal, is asked again once after a
// fresh look when the session trusted a view kept from before: the messages may have arrived
// since, or gone.
bool worth_asking_again(MailboxLook look, const std::expected<std::optional<std::string>, imap::ImapError>& done) {
  if (look != MailboxLook::Kept) return false;
  if (!done) return done.error().kind == imap::ImapError::Kind::no;
  return !*done;
}

asio::awaitable<std::expected<Fetched, Failure>> fetch_one(BodySession session, FolderRef folder, std::uint32_t uid,
                                                           FetchSection section) {
  // The part id goes into the command text; only section numbers may.
  if (section.kind == FetchSection::Kind::Part && !is_section_number(section.part_id))
    co_return std::unexpected(Failure{std::string("invalid part id"), Failure::Kind::Failed});
  const std::vector<std::uint32_t> uids(1, uid);
  const bool ended_before = session.imap.broken_by_folder.has_value();
  auto opened = co_await open_for_fetch(session, folder, uids);
  if (!opened) co_return std::unexpected(shut_failure(opened.error()));
  const MailboxLook* look = &opened->look;
  std::optional<Result<Fetched>> got;
  // Another message's unsolicited FETCH must never be taken for this one, nor an
  // answer of this UID that lacks the section (a flag update) for its bytes.
  const std::function<void(imap::FetchData&&)> take = [&](imap::FetchData&& f) {
    if (!f.uid || *f.uid != uid || (got && *got) || !carries_section(f, section)) return;
    got = bytes_of(f, section);
  };
  const imap::Command fetch = fetch_command(uids, fetch_items(section));
  auto done = co_await run_fetch(session, fetch, take);
  if (!got && worth_asking_again(*look, done)) {
    auto looked = co_await look_again(session, uids);
    if (!looked) co_return std::unexpected(server_failure(looked.error()));
    done = co_await run_fetch(session, fetch, take);
  }
  if (got && *got) {
    note_seen(session.imap, uid);
    co_return std::move(**got);
  }
  if (!done && ended_since(session, ended_before)) co_return std::unexpected(broke(folder, done.error()));
  if (!done) co_return std::unexpected(server_failure(done.error()));
  if (*done) co_return std::unexpected(Failure{**done, Failure::Kind::Failed, true});
  const std::set<std::uint32_t> gone = co_await gone_from_mailbox(session, uids);
  co_return std::unexpected(Failure{got ? got->error() : not_on_server(uid), not_sent_or_gone(!gone.empty())});
}

}  // namespace

asio::awaitable<Result<std::string>> imap_fetch_body(BodySession session, std::string mailbox_path,
                                                     std::uint32_t uid, FetchSection section) {
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const FolderRef folder{{}, std::move(mailbox_path)};
  auto got = co_await fetch_one(session, folder, uid, std::move(section));
  if (!got) co_return fail(std::move(got.error().text));
  co_return std::move(got->bytes);
}

asio::awaitable<std::expected<std::string, FetchError>> fetch_message_bytes(BodySession session,
                                                                            const FetchTarget& target,
                                                                            FetchSection section,
                                                                            std::int64_t asked_size) {
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const FolderRef folder{target.mailbox_id, target.mailbox_path};
  auto got = co_await fetch_one(session, folder, target.uid, std::move(section));
  if (got) co_return std::move(got->bytes);
  if (got.error().unreadable && beyond_reader_bound(target.size))
    co_return std::unexpected(FetchError::too_large(asked_size));
  co_return std::unexpected(fetch_error(std::move(got.error())));
}

namespace {

struct Prepared {
  FetchTarget target;
  FetchPlan plan;
  // The fetch may come back cut while the message has no rows of its parts: its
  // structure is asked for, so a cut body need not stand in for it.
  bool wants_structure = false;
};

// Steps before the network: the target and what to ask for; none when done.
std::expected<std::optional<Prepared>, FetchError> prepare(MailStore& store, std::int64_t message_id,
                                                           std::uint8_t priority) {
  auto target = load_fetch_target(store, message_id);
  if (!target) return std::unexpected(FetchError::from_store(target.error()));
  if (!*target) return std::unexpected(FetchError::not_found());
  auto plan = plan_fetch(**target, priority, now_ms());
  if (!plan) return std::nullopt;
  Prepared p{std::move(**target), std::move(*plan)};
  if (p.plan.target == BodyState::Full && p.plan.section.kind == FetchSection::Kind::Partial) {
    auto rows = has_attachment_rows(store, message_id);
    if (!rows) return std::unexpected(FetchError::from_store(rows.error()));
    p.wants_structure = !*rows;
  }
  return p;
}

using Structures = std::map<std::uint32_t, std::vector<AttachmentPart>>;

std::expected<void, FetchError> store_result(MailStore& store, const Prepared& p, Fetched raw,
                                             const Structures& structures) {
  const BodyState state = stored_state(p.plan, raw.cut);
  const mime::ParsedBody parsed = mime::parse_body(with_content_fields_only(std::move(raw.bytes)));
  const std::int64_t now = now_ms();
  std::optional<std::vector<AttachmentPart>> structure;
  if (auto it = structures.find(p.target.uid); it != structures.end()) structure = it->second;
  if (auto r = store_fetched_body(store, p.target, state, parsed, now, structure); !r)
    return std::unexpected(FetchError::from_store(r.error()));
  // Attachments parsed from a cut message are cut too: only a whole message gives their bytes.
  if (state == BodyState::Full && !parsed.attachments.empty())
    if (auto r = store_parsed_attachments(store, p.target.message_id, parsed.attachments); !r)
      return std::unexpected(FetchError::from_store(r.error()));
  return {};
}

// The message is kept with what its headers say; the reader shows why there is no more.
std::expected<void, FetchError> store_too_large(MailStore& store, const Prepared& p, const std::string& why) {
  log_line("mail", fmt::format("message {}: {}; kept without its body ({})", p.target.message_id,
                               fetch_error_text(FetchError::too_large(p.target.size)), why));
  if (auto r = mark_body_too_large(store, p.target); !r) return std::unexpected(FetchError::from_store(r.error()));
  return {};
}

// The parts the server's body structure lists for each of `uids`; a message
// whose structure could not be read is left out (its parts are not known).
asio::awaitable<Structures> read_structures(BodySession session, const std::vector<std::uint32_t>& uids) {
  Structures out;
  const std::function<void(imap::FetchData&&)> take = [&](imap::FetchData&& f) {
    if (!f.uid || !f.body_structure || out.contains(*f.uid)) return;
    if (std::find(uids.begin(), uids.end(), *f.uid) == uids.end()) return;
    collect_attachment_parts(*f.body_structure, "", out[*f.uid]);
  };
  (void)co_await run_fetch(session, fetch_command(uids, "(UID BODYSTRUCTURE)"), take);
  co_return out;
}

// Built outside the coroutine: g++ 12 cannot hold an initializer list in a coroutine frame.
std::vector<BodyRequest> one_request(std::int64_t id, std::uint8_t priority) { return {BodyRequest{id, priority}}; }

}  // namespace

asio::awaitable<std::expected<void, FetchError>> fetch_body(MailStoreHandle store, std::int64_t message_id,
                                                           BodySession session, std::uint8_t priority) {
  auto results = co_await fetch_bodies(std::move(store), one_request(message_id, priority), session);
  co_return std::move(results.front());
}

asio::awaitable<std::vector<std::expected<void, FetchError>>> fetch_bodies(MailStoreHandle store,
                                                                          std::vector<BodyRequest> requests,
                                                                          BodySession session) {
  std::vector<std::expected<void, FetchError>> results(requests.size());
  std::vector<std::optional<Prepared>> prepared(requests.size());
  // Requests that go in one command: one mailbox, one section; in the order first seen.
  struct Group {
    FolderRef folder;
    FetchSection section;
    std::vector<std::size_t> members;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto p = prepare(*store, requests[i].message_id, requests[i].priority);
    if (!p) {
      results[i] = std::unexpected(p.error());
      continue;
    }
    if (!*p) continue;
    prepared[i] = std::move(**p);
    const Prepared& q = *prepared[i];
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) {
      return x.folder.path == q.target.mailbox_path && x.section == q.plan.section;
    });
    if (g == groups.end()) {
      groups.push_back({{q.target.mailbox_id, q.target.mailbox_path}, q.plan.section, {}});
      g = std::prev(groups.end());
    }
    g->members.push_back(i);
  }
  // The groups of one mailbox one after the other, so each mailbox is examined once.
  std::vector<std::string> mailbox_order;
  for (const Group& g : groups)
    if (std::find(mailbox_order.begin(), mailbox_order.end(), g.folder.path) == mailbox_order.end())
      mailbox_order.push_back(g.folder.path);
  std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    return std::find(mailbox_order.begin(), mailbox_order.end(), a.folder.path) <
           std::find(mailbox_order.begin(), mailbox_order.end(), b.folder.path);
  });
  for (const Group& g : groups) {
    auto fail_all = [&](const FetchError& error) {
      for (const auto i : g.members) results[i] = std::unexpected(error);
    };
    if (g.section.kind == FetchSection::Kind::Part && !is_section_number(g.section.part_id)) {
      fail_all(FetchError::failed("invalid part id"));
      continue;
    }
    std::vector<std::uint32_t> uids, structure_uids;
    for (const auto i : g.members) {
      uids.push_back(prepared[i]->target.uid);
      if (prepared[i]->wants_structure) structure_uids.push_back(prepared[i]->target.uid);
    }
    const bool ended_before = session.imap.broken_by_folder.has_value();
    auto opened = co_await open_for_fetch(session, g.folder, uids);
    if (!opened) {
      fail_all(fetch_error(shut_failure(opened.error())));
      continue;
    }
    const MailboxLook* look = &opened->look;
    Structures structures;
    if (!structure_uids.empty()) structures = co_await read_structures(session, structure_uids);
    // Each body is stored as its answer arrives and let go: a batch holds one body at a time.
    std::vector<bool> settled(requests.size(), false);
    std::vector<std::optional<std::string>> missing(requests.size());  // an answer came without the section
    const std::function<void(imap::FetchData&&)> take = [&](imap::FetchData&& f) {
      if (!f.uid || !carries_section(f, g.section)) return;
      std::vector<std::size_t> waiting;  // the same message asked twice shares one answer
      for (const auto i : g.members)
        if (!settled[i] && prepared[i]->target.uid == *f.uid) waiting.push_back(i);
      if (waiting.empty()) return;
      note_seen(session.imap, *f.uid);
      auto raw = bytes_of(f, g.section);
      for (std::size_t k = 0; k < waiting.size(); ++k) {
        const std::size_t i = waiting[k];
        if (!raw) {
          missing[i] = raw.error();
          continue;
        }
        Fetched bytes = k + 1 < waiting.size() ? *raw : std::move(*raw);
        results[i] = store_result(*store, *prepared[i], std::move(bytes), structures);
        settled[i] = true;
      }
    };
    auto done = co_await run_fetch(session, fetch_command(uids, fetch_items(g.section)), take);
    // The messages the server said nothing of, asked again once after a fresh look.
    std::vector<std::uint32_t> unanswered, unanswered_structures;
    for (const auto i : g.members) {
      if (settled[i] || missing[i]) continue;
      unanswered.push_back(prepared[i]->target.uid);
      if (prepared[i]->wants_structure) unanswered_structures.push_back(prepared[i]->target.uid);
    }
    if (!unanswered.empty() && worth_asking_again(*look, done)) {
      if (auto looked = co_await look_again(session, unanswered); !looked) {
        done = std::unexpected(std::move(looked.error()));
      } else {
        if (!unanswered_structures.empty()) structures.merge(co_await read_structures(session, unanswered_structures));
        done = co_await run_fetch(session, fetch_command(unanswered, fetch_items(g.section)), take);
      }
    }
    // The server answered, but said nothing of these, or answered without the body (as Dovecot
    // does for a message expunged since the session last looked).
    std::vector<std::uint32_t> silent;
    if (done && !*done)
      for (const auto i : g.members)
        if (!settled[i]) silent.push_back(prepared[i]->target.uid);
    std::set<std::uint32_t> gone;
    if (!silent.empty()) gone = co_await gone_from_mailbox(session, silent);
    // The fetch ended the session: when it waited on one message alone, that message is why. With
    // several, which one is not known: each is asked again alone.
    std::set<std::uint32_t> waiting;
    for (const auto i : g.members)
      if (!settled[i]) waiting.insert(prepared[i]->target.uid);
    const bool alone_broke = !done && waiting.size() == 1 && ended_since(session, ended_before);
    for (const auto i : g.members) {
      if (settled[i]) continue;
      const Prepared& p = *prepared[i];
      if (alone_broke) results[i] = std::unexpected(fetch_error(broke(g.folder, done.error())));
      else if (!done) results[i] = std::unexpected(fetch_error(server_failure(done.error())));
      else if (*done && beyond_reader_bound(p.target.size)) results[i] = store_too_large(*store, p, **done);
      else if (*done) results[i] = std::unexpected(FetchError::failed(**done));
      else if (gone.contains(p.target.uid))
        results[i] = std::unexpected(FetchError::gone(missing[i] ? *missing[i] : not_on_server(p.target.uid)));
      else if (missing[i]) results[i] = std::unexpected(FetchError::not_sent(*missing[i]));
      else results[i] = std::unexpected(FetchError::not_sent(not_on_server(p.target.uid)));
    }
  }
  co_return results;
}

}  // namespace tevra
