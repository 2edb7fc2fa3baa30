#include "mail/bodies/fetch.h"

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

// Moves the bytes out of the answer: a whole message is held once.
Result<std::string> bytes_of(imap::FetchData& f, const FetchSection& section) {
  const auto empty = [] { return fail("empty fetch response"); };
  switch (section.kind) {
    case FetchSection::Kind::Full: {
      auto body = find_section(f, "");
      if (!body || !*body) return empty();
      return std::move(**body);
    }
    case FetchSection::Kind::Partial: {
      auto header = find_section(f, "HEADER");
      if (!header || !*header) return empty();
      std::string out = **header;
      if (auto text = find_section(f, "TEXT"); text && *text) out += **text;
      return out;
    }
    case FetchSection::Kind::Part: {
      auto data = find_section(f, section.part_id);
      if (!data || !*data) return empty();
      auto mime = find_section(f, section.part_id + ".MIME");
      std::string out = mime && *mime && !(*mime)->empty() ? **mime : std::string("\r\n");
      out += **data;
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

Result<std::string> pick_answer(std::vector<imap::FetchData>& answers, const std::optional<std::string>& bad,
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

Result<std::string> client_failure(const imap::ImapError& e) { return fail(imap_error_text(e)); }

}  // namespace

asio::awaitable<Result<std::string>> imap_fetch_body(BodySession session, std::string mailbox_path,
                                                     std::uint32_t uid, FetchSection section) {
  // The part id goes into the command text; only section numbers may.
  if (section.kind == FetchSection::Kind::Part && !is_section_number(section.part_id)) {
    Result<std::string> refused = fail("invalid part id");
    co_return refused;
  }
  if (session.selected_mailbox != mailbox_path) {
    const imap::Command examine = examine_command(mailbox_path);
    auto r = co_await session.imap.client->run(examine);
    if (!r) co_return client_failure(r.error());
    session.selected_mailbox = mailbox_path;
  }
  const imap::Command fetch = fetch_command(uid, section);
  std::vector<imap::FetchData> answers;
  std::optional<std::string> bad;
  imap::UntaggedSink sink = [&](imap::Response&& r) {
    auto f = imap::read_fetch(std::move(r));
    if (!f) {
      if (!bad) bad = f.error();
      return;
    }
    answers.push_back(std::move(*f));
  };
  imap::UntaggedFilter filter = imap::keep_names({"FETCH"});
  auto r = co_await session.imap.client->run(fetch, filter, sink);
  if (!r) co_return client_failure(r.error());
  co_return pick_answer(answers, bad, uid, section);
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

std::expected<void, FetchError> store_result(MailStore& store, const Prepared& p, const std::string& raw) {
  const mime::ParsedBody parsed = mime::parse_body(raw);
  const std::int64_t now = now_ms();
  if (auto r = store_fetched_body(store, p.target, p.plan.target, parsed, now); !r)
    return std::unexpected(FetchError::from_store(r.error()));
  if (p.plan.target == BodyState::Full && !parsed.attachments.empty())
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
  auto raw = co_await imap_fetch_body(session, p.target.mailbox_path, p.target.uid, p.plan.section);
  if (!raw) co_return std::unexpected(FetchError::offline(raw.error()));
  co_return store_result(*store, p, *raw);
}

}  // namespace tevra
