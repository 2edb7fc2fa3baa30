/*
 * Answers with the path of an attachment's file, fetching and storing its bytes first when no
 * stored file can be served. The steps run in the order look up, plan, fetch, store, and the plan
 * copies what the fetch needs out of the database, so the network wait holds none of the locks
 * taken here. The remaining functions turn a finished path into JSON for the page, with a
 * percent-encoded file URL and, where type and size allow, the bytes inline.
 */
#include "mail/bodies/attachment_fetch.h"

#include <fstream>
#include <system_error>

#include "mail/avatars/avatar.h"
#include "mail/bodies/attachments.h"
#include "mail/bodies/body_store.h"
#include "mail/mime/parse_body.h"
#include "mail/mime/safe_name.h"
#include "util/time.h"

namespace tevra {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using PathResult = std::expected<fs::path, FetchError>;

struct AttachmentRow {
  std::int64_t message_id = 0;
  std::string part_id;
  std::string filename;
  std::int64_t size = 0;  // the part's, as its structure listed it
};

struct Plan {
  AttachmentRow row;
  FetchTarget target;
  FetchSection section;
};

std::unexpected<FetchError> store_error(MailStoreError e) { return std::unexpected(FetchError::from_store(std::move(e))); }

// Stored already (and the file is whole): touch it and answer its path.
std::expected<std::optional<fs::path>, FetchError> stored_path(MailStore& store, std::int64_t id, bool touch) {
  auto p = served_blob_path(store, id);
  if (!p) return store_error(p.error());
  if (!*p) return std::nullopt;
  // The access time is written only once a path was found, so a miss leaves the row as it was.
  if (touch) {
    auto lock = store.write();
    auto st = lock->cached("UPDATE attachments SET last_access_ms = ?2 WHERE id = ?1");
    if (!st) return store_error(st.error());
    st->bind_all(id, now_ms());
    if (auto r = st->run(); !r) return store_error(r.error());
  }
  return *p;
}

std::expected<Plan, FetchError> plan_attachment(MailStore& store, std::int64_t id) {
  Plan plan;
  {
    // The lock and its statement end with this block, before load_fetch_target is handed the
    // store.
    auto lock = store.read();
    auto st = lock->cached("SELECT message_id, part_id, filename, mime, size FROM attachments WHERE id = ?1");
    if (!st) return store_error(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (!*row) return std::unexpected(FetchError::not_found());
    auto mid = st->get_int64(0);
    auto part = st->get_text(1);
    auto name = st->get_text(2);
    auto mime = st->get_text(3);
    auto size = st->get_int64(4);
    if (!mid) return store_error(mid.error());
    if (!size) return store_error(size.error());
    if (!part) return store_error(part.error());
    if (!name) return store_error(name.error());
    if (!mime) return store_error(mime.error());
    // Parsed attachments carry safe names; a row stored before names were made safe is compared in that form.
    plan.row = {*mid, *part, mime::safe_attachment_name(*name, mime::default_attachment_name(*mime)), *size};
  }
  auto target = load_fetch_target(store, plan.row.message_id);
  if (!target) return store_error(target.error());
  if (!*target) return std::unexpected(FetchError::not_found());
  plan.target = std::move(**target);
  // An empty or malformed section number falls back to the whole message, from which store_fetched
  // picks the attachment by name. A part_id of "1.2" asks for that part, while "1.0" fails the
  // check and asks for everything.
  plan.section = !plan.row.part_id.empty() && is_valid_part_id(plan.row.part_id)
                     ? FetchSection::part(plan.row.part_id)
                     : FetchSection::full();
  return plan;
}

PathResult store_fetched(MailStore& store, std::int64_t id, const Plan& plan, const std::string& fetched) {
  std::string bytes;
  if (plan.section.kind == FetchSection::Kind::Part) {
    bytes = mime::decode_single_part(fetched);
  } else {
    const mime::ParsedBody parsed = mime::parse_body(fetched);
    bool found = false;
    for (const auto& a : parsed.attachments)
      if (a.filename == plan.row.filename) {
        bytes = a.data;
        found = true;
        break;
      }
    if (!found) return std::unexpected(FetchError::not_found());
  }
  if (auto r = store_attachment_blob(store, id, bytes); !r) return store_error(r.error());
  // The path is looked up in the store again, so success means the row now leads to a blob; no
  // path is answered as not found.
  auto p = local_blob_path(store, id);
  if (!p) return store_error(p.error());
  if (!*p) return std::unexpected(FetchError::not_found());
  return **p;
}

}  // namespace

// The store handle and the session are taken by value, so they live in the coroutine frame across
// the co_await; a reference could dangle by the time it resumes.
asio::awaitable<PathResult> fetch_attachment_with_session(MailStoreHandle store, std::int64_t attachment_id,
                                                          BodySession session) {
  auto existing = stored_path(*store, attachment_id, true);
  if (!existing) co_return std::unexpected(existing.error());
  if (*existing) co_return PathResult(**existing);
  auto plan = plan_attachment(*store, attachment_id);
  if (!plan) co_return std::unexpected(plan.error());
  // The size has to describe what is asked for: the part's listed size for a section, the
  // message's size for a full fetch.
  const std::int64_t asked = plan->section.kind == FetchSection::Kind::Part ? plan->row.size : plan->target.size;
  auto fetched = co_await fetch_message_bytes(session, plan->target, plan->section, asked);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return store_fetched(*store, attachment_id, *plan, *fetched);
}

Result<std::string> file_url(const fs::path& path) {
  if (!path.is_absolute()) return fail("bad_path");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Bytes are read as unsigned so that c >> 4 stays within 0 to 15 for the kHex lookup; a negative
  // char would index before the table.
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '@' || c == ':' ||
                       c == '=' || c == '&' || c == '$' || c == ',' || c == ';' || c == '!' || c == '\'' ||
                       c == '(' || c == ')' || c == '*';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<Json> attachment_file_json(const fs::path& path, std::string_view mime) {
  const std::string url = TRY(file_url(path));
  Json data_url = nullptr;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A size that cannot be read just leaves dataUrl null, whereas a file that qualifies for
  // inlining but cannot be opened fails the whole call.
  if (!ec && wants_data_url(mime, size)) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (!in && !in.eof()) return fail("cannot read " + path.filename().string());
    data_url = "data:" + data_url_media_type(mime) + ";base64," + base64_encode(bytes);
  }
  Json out = Json::object();
  out["path"] = path.string();
  out["fileUrl"] = url;
  out["dataUrl"] = data_url;
  return out;
}

}  // namespace tevra
