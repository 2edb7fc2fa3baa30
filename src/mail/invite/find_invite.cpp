#include "mail/invite/find_invite.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "mail/drafts/drafts_table.h"
#include "mail/invite/ics_time.h"
#include "mail/store/kv.h"
#include "util/text.h"

namespace tevra {

Result<std::optional<Invite>> find_invite(MailStore& store, const AttachmentFileFetcher& fetch,
                                          const UnsubscribeHeaders& message) {
  std::int64_t attachment_id = 0;
  {
    auto conn = store.read();
    auto st = conn->cached(
        "SELECT id FROM attachments WHERE message_id = ?1\n"
        "      AND lower(mime) LIKE 'text/calendar%' ORDER BY id LIMIT 1");
    if (!st) return fail(mail_error_text(st.error()));
    st->bind(1, message.id);
    auto row = st->step();
    if (!row) return fail(mail_error_text(row.error()));
    if (!*row) return std::optional<Invite>{};
    attachment_id = st->int64(0);
  }
  const auto path = TRY(fetch(message.account_id, attachment_id));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxInviteBytes) return std::optional<Invite>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::error_code(errno, std::generic_category()).message());
  return parse_invite(utf8_lossy(bytes));
}

Json invite_view_json(const Invite& inv, const std::vector<std::string>& account_addresses) {
  if (!inv.dtstart) return Json(nullptr);
  const std::optional<std::string_view> tz = inv.tzid ? std::optional<std::string_view>(*inv.tzid) : std::nullopt;
  const auto start = parse_ics_time(*inv.dtstart, tz);
  if (!start) return Json(nullptr);
  std::int64_t end = *start + (inv.all_day ? 86'400'000 : 3'600'000);
  if (inv.dtend) {
    if (const auto e = parse_ics_time(*inv.dtend, tz); e && *e >= *start) end = *e;
  }
  std::string method = inv.cancelled ? "CANCEL" : inv.method == "REPLY" ? "REPLY" : "REQUEST";
  Json my_status = nullptr;
  for (const auto& a : inv.attendees) {
    const bool mine = std::any_of(account_addresses.begin(), account_addresses.end(),
                                  [&](const std::string& addr) { return ascii_iequals(addr, a.email); });
    if (!mine) continue;
    if (a.partstat == "ACCEPTED" || a.partstat == "DECLINED" || a.partstat == "TENTATIVE") my_status = *a.partstat;
    break;
  }
  Json out = Json::object();
  out["uid"] = inv.uid.value_or("");
  out["method"] = method;
  out["summary"] = inv.summary;
  out["startMs"] = *start;
  out["endMs"] = end;
  out["location"] = inv.location ? Json(*inv.location) : Json(nullptr);
  if (inv.organizer) {
    Json org = Json::object();
    org["name"] = inv.organizer->name.value_or("");
    org["email"] = inv.organizer->email;
    out["organizer"] = std::move(org);
  } else {
    out["organizer"] = nullptr;
  }
  out["myStatus"] = std::move(my_status);
  out["canRsvp"] = inv.rsvpable;
  return out;
}

Result<Json> answer_invite(MailStore& store, const OutboxEnqueuer& enqueue, const UnsubscribeHeaders& message,
                           const std::string& thread_id, const Invite& invite, RsvpAnswer answer,
                           std::int64_t now_ms) {
  std::string address;
  {
    auto conn = store.read();
    auto st = conn->cached("SELECT address FROM accounts WHERE id = ?1");
    if (!st) return fail(mail_error_text(st.error()));
    st->bind(1, message.account_id);
    auto row = st->step();
    if (!row) return fail(mail_error_text(row.error()));
    if (!*row) return fail(mail_error_text(sqlite::no_rows_error()));
    auto text = st->get_text(0);
    if (!text) return fail(mail_error_text(text.error()));
    address = std::move(*text);
  }
  if (auto ok = check_rsvp_safe(invite, address); !ok) return fail(mail_error_text(mail_error_msg(ok.error())));
  auto reply = build_rsvp_reply(invite, answer, address, now_ms);
  auto doc = build_rsvp_draft(invite, answer, address, message.message_id, std::move(reply));
  auto draft_id = save_draft(store, std::nullopt, message.account_id, thread_id, std::move(doc), now_ms);
  if (!draft_id) return fail(mail_error_text(draft_id.error()));
  auto saved = load_draft(store, *draft_id);
  if (!saved) return fail(mail_error_text(saved.error()));
  const auto stamp = *saved ? (*saved)->updated_at_ms : now_ms;
  if (auto put = kv_put(store, draft_uploaded_key(*draft_id), std::to_string(stamp)); !put) {
    return fail(mail_error_text(put.error()));
  }
  auto queued = enqueue(store, *draft_id, 5, now_ms);
  if (!queued) return fail(mail_error_text(queued.error()));
  Json out = Json::object();
  out["outboxId"] = queued->outbox_id;
  out["sendAtMs"] = queued->send_at_ms;
  return out;
}

}  // namespace tevra
