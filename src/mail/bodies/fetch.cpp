#include "mail/bodies/fetch.h"

#include <algorithm>

#include "mail/bodies/body_store.h"
#include "mail/mime/parse_body.h"
#include "net/imap/command.h"
#include "net/imap/records.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

std::string examine_argument(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string fetch_items(const FetchSection& section) {
  switch (section.kind) {
    case FetchSection::Kind::Full: return "BODY.PEEK[]";
    case FetchSection::Kind::Partial:
      return "(BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0." + std::to_string(section.limit) + ">)";
    case FetchSection::Kind::Part:
      return "(BODY.PEEK[" + section.part_id + ".MIME] BODY.PEEK[" + section.part_id + "])";
  }
  return "BODY.PEEK[]";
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
    case FetchSection::Kind::Full: {
      auto body = find_section(f, "");
      if (!body || !*body) return empty();
      return Fetched{std::move(**body), false};
    }
    case FetchSection::Kind::Partial: {
      auto header = find_section(f, "HEADER");
      if (!header || !*header) return empty();
      Fetched out{**header, false};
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

}  // namespace

namespace {

bool is_section_number(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

Result<Fetched> pick_answer(std::vector<imap::FetchData>& answers, const std::optional<std::string>& bad,
                                std::uint32_t uid, const FetchSection& section) {
  // Another message's unsolicited FETCH must never be stored as this body.
  for (auto& f : answers)
    if (f.uid && *f.uid == uid) return bytes_of(f, section);
  if (bad) return fail(imap_error_text(imap::ImapError{imap::ImapError::Kind::parse, *bad}));
  return fail("uid " + std::to_string(uid) + " not on server");
}

imap::Command examine_command(std::string_view path) {
  imap::Command c("EXAMINE");
  c.atom(examine_argument(path));
  return c;
}

imap::Command fetch_command(std::uint32_t uid, const FetchSection& section) {
  imap::Command c("UID FETCH");
  c.atom(std::to_string(uid)).atom(fetch_items(section));
  return c;
}

imap::Command fetch_command(std::vector<std::uint32_t> uids, const FetchSection& section) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string set;
  for (const auto uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
  imap::Command c("UID FETCH");
  c.atom(set).atom(fetch_items(section));
  return c;
}

// EXAMINE unless the session already has the mailbox open.
asio::awaitable<Result<void>> examine_once(BodySession session, const std::string& mailbox_path) {
  if (session.selected_mailbox == mailbox_path) co_return Result<void>{};
  // A failed EXAMINE leaves the connection with no mailbox open, so the
  // record is cleared first and set again only on success.
  session.selected_mailbox.reset();
  session.imap.selected.clear();
  const imap::Command examine = examine_command(mailbox_path);
  auto r = co_await run_command(session.imap, examine);
  if (!r) co_return fail(imap_error_text(r.error()));
  session.selected_mailbox = mailbox_path;
  session.imap.selected = mailbox_path;
  co_return Result<void>{};
}

struct Answers {
  std::vector<imap::FetchData> list;
  std::optional<std::string> bad;
};

asio::awaitable<Result<Answers>> run_fetch(BodySession session, const imap::Command& fetch) {
  Answers out;
  imap::UntaggedSink sink = [&](imap::Response&& r) {
    auto f = imap::read_fetch(std::move(r));
    if (!f) {
      if (!out.bad) out.bad = f.error();
      return;
    }
    out.list.push_back(std::move(*f));
  };
  imap::UntaggedFilter filter = imap::keep_names({"FETCH"});
  // A body over the bounds costs only its own message: the others of the command are kept,
  // and the one without an answer fails with the reason instead of reading as gone.
  auto r = co_await run_command(session.imap, fetch, filter, sink, imap::UnreadableAnswers::salvage);
  if (!r) co_return fail(imap_error_text(r.error()));
  if (r->unreadable > 0 && !out.bad) out.bad = "an answer could not be read: " + r->first_unreadable;
  co_return out;
}

}  // namespace

namespace {

asio::awaitable<Result<Fetched>> fetch_one(BodySession session, std::string mailbox_path, std::uint32_t uid,
                                           FetchSection section) {
  // The part id goes into the command text; only section numbers may.
  if (section.kind == FetchSection::Kind::Part && !is_section_number(section.part_id)) {
    Result<Fetched> refused = fail("invalid part id");
    co_return refused;
  }
  if (auto opened = co_await examine_once(session, mailbox_path); !opened) co_return fail(opened.error());
  const imap::Command fetch = fetch_command(uid, section);
  auto answers = co_await run_fetch(session, fetch);
  if (!answers) co_return fail(answers.error());
  co_return pick_answer(answers->list, answers->bad, uid, section);
}

}  // namespace

asio::awaitable<Result<std::string>> imap_fetch_body(BodySession session, std::string mailbox_path,
                                                     std::uint32_t uid, FetchSection section) {
  auto got = co_await fetch_one(session, std::move(mailbox_path), uid, std::move(section));
  if (!got) co_return fail(got.error());
  co_return std::move(got->bytes);
}

namespace {

struct Prepared {
  FetchTarget target;
  FetchPlan plan;
};

// Steps before the network: the target and what to ask for; none when done.
std::expected<std::optional<Prepared>, FetchError> prepare(MailStore& store, std::int64_t message_id,
                                                           std::uint8_t priority) {
  auto target = load_fetch_target(store, message_id);
  if (!target) return std::unexpected(FetchError::from_store(target.error()));
  if (!*target) return std::unexpected(FetchError::not_found());
  auto plan = plan_fetch(**target, priority, now_ms());
  if (!plan) return std::nullopt;
  return Prepared{std::move(**target), std::move(*plan)};
}

std::expected<void, FetchError> store_result(MailStore& store, const Prepared& p, const Fetched& raw) {
  const mime::ParsedBody parsed = mime::parse_body(raw.bytes);
  const std::int64_t now = now_ms();
  const BodyState state = stored_state(p.plan, raw.cut);
  if (auto r = store_fetched_body(store, p.target, state, parsed, now); !r)
    return std::unexpected(FetchError::from_store(r.error()));
  // Attachments parsed from a cut message are cut too: only a whole message gives their bytes.
  if (state == BodyState::Full && !parsed.attachments.empty())
    if (auto r = store_parsed_attachments(store, p.target.message_id, parsed.attachments); !r)
      return std::unexpected(FetchError::from_store(r.error()));
  return {};
}

}  // namespace

asio::awaitable<std::expected<void, FetchError>> fetch_body(MailStoreHandle store, std::int64_t message_id,
                                                           BodySession session, std::uint8_t priority) {
  auto prepared = prepare(*store, message_id, priority);
  if (!prepared) co_return std::unexpected(prepared.error());
  if (!*prepared) co_return std::expected<void, FetchError>{};
  const Prepared& p = **prepared;
  auto raw = co_await fetch_one(session, p.target.mailbox_path, p.target.uid, p.plan.section);
  if (!raw) co_return std::unexpected(FetchError::offline(raw.error()));
  co_return store_result(*store, p, *raw);
}

asio::awaitable<std::vector<std::expected<void, FetchError>>> fetch_bodies(MailStoreHandle store,
                                                                          std::vector<BodyRequest> requests,
                                                                          BodySession session) {
  std::vector<std::expected<void, FetchError>> results(requests.size());
  std::vector<std::optional<Prepared>> prepared(requests.size());
  // Requests that go in one command: one mailbox, one section; in the order first seen.
  struct Group {
    std::string mailbox_path;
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
      return x.mailbox_path == q.target.mailbox_path && x.section == q.plan.section;
    });
    if (g == groups.end()) {
      groups.push_back({q.target.mailbox_path, q.plan.section, {}});
      g = std::prev(groups.end());
    }
    g->members.push_back(i);
  }
  // The groups of one mailbox one after the other, so each mailbox is examined once.
  std::vector<std::string> mailbox_order;
  for (const Group& g : groups)
    if (std::find(mailbox_order.begin(), mailbox_order.end(), g.mailbox_path) == mailbox_order.end())
      mailbox_order.push_back(g.mailbox_path);
  std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    return std::find(mailbox_order.begin(), mailbox_order.end(), a.mailbox_path) <
           std::find(mailbox_order.begin(), mailbox_order.end(), b.mailbox_path);
  });
  for (const Group& g : groups) {
    auto fail_all = [&](const std::string& text) {
      for (const auto i : g.members) results[i] = std::unexpected(FetchError::offline(text));
    };
    if (g.section.kind == FetchSection::Kind::Part && !is_section_number(g.section.part_id)) {
      fail_all("invalid part id");
      continue;
    }
    if (auto opened = co_await examine_once(session, g.mailbox_path); !opened) {
      fail_all(opened.error());
      continue;
    }
    std::vector<std::uint32_t> uids;
    for (const auto i : g.members) uids.push_back(prepared[i]->target.uid);
    auto answers = co_await run_fetch(session, fetch_command(uids, g.section));
    if (!answers) {
      fail_all(answers.error());
      continue;
    }
    for (const auto i : g.members) {
      const Prepared& p = *prepared[i];
      auto raw = pick_answer(answers->list, answers->bad, p.target.uid, g.section);
      if (!raw) results[i] = std::unexpected(FetchError::offline(raw.error()));
      else results[i] = store_result(*store, p, *raw);
    }
  }
  co_return results;
}

}  // namespace tevra
