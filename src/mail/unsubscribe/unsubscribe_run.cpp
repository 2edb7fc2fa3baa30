/*
 * Tries a message's unsubscribe plans in order until one settles the matter. A one-click plan is
 * POSTed through a poster the caller passes in, and a failed attempt leads on to the next plan; a
 * mailto plan becomes a saved draft that is queued for sending; a web plan hands its URL back for
 * the user to open. The registered poster is process-wide state behind a mutex, and the delay
 * given to queued mail comes from the stored reader preferences.
 */
#include "mail/unsubscribe/unsubscribe_run.h"

#include <algorithm>
#include <mutex>

#include "mail/drafts/drafts_table.h"
#include "mail/store/kv.h"
#include "util/json_read.h"

namespace tevra {
namespace {

// Guards g_poster, which may be set and fetched from different threads.
std::mutex g_mutex;
OneClickPoster g_poster;

// Starts at 300 because run_unsubscribe asks for a text only when the status lies outside
// 200..299. Unlisted numbers, such as 418, get the default phrase.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

Result<void> send_unsubscribe_mail(MailStore& store, const UnsubscribeHeaders& message, const MailtoPlan& plan,
                                   const OutboxEnqueuer& enqueue, std::int64_t now_ms) {
  // Declared outside the block so that it outlives the read connection, which is given up before
  // save_draft works on the same store.
  std::string address;
  {
    auto conn = store.read();
    auto st = conn->cached("SELECT address FROM accounts WHERE id = ?1");
    if (!st) return fail(st.error().message);
    st->bind(1, message.account_id);
    auto row = st->step();
    if (!row) return fail(row.error().message);
    // A step that succeeds without a row means the account id is unknown, which is reported as an
    // error like a failed query.
    if (!*row) return fail(sqlite::no_rows_error().message);
    auto text = st->get_text(0);
    if (!text) return fail(text.error().message);
    address = std::move(*text);
  }
  DraftDoc doc;
  doc.from_addr = address;
  doc.to = {plan.to};
  doc.subject = "unsubscribe";
  doc.text = "unsubscribe";
  // The draft has to be saved first, since the enqueuer takes its id.
  auto draft_id = save_draft(store, std::nullopt, message.account_id, std::nullopt, std::move(doc), now_ms);
  if (!draft_id) return fail(mail_error_text(draft_id.error()));
  auto queued = enqueue(store, *draft_id, undo_send_seconds(store), now_ms);
  if (!queued) return fail(mail_error_text(queued.error()));
  return {};
}

}  // namespace

void set_one_click_poster(OneClickPoster poster) {
  std::lock_guard lock(g_mutex);
  g_poster = std::move(poster);
}

// Returns a copy made under the lock, so the POST itself runs without holding it. The fallback
// puts its error in the inner result, because an outer one would end run_unsubscribe instead of
// moving it on.
OneClickPoster one_click_poster() {
  std::lock_guard lock(g_mutex);
  if (g_poster) return g_poster;
  // Nothing registered: the attempt fails and the next plan is tried.
  return [](const std::string&) -> Result<Result<int>> { return Result<int>(fail("one_click_unavailable")); };
}

std::string unsubscribe_status_text(int status) {
  return "unsubscribe server answered " + std::to_string(status) + " " + std::string(reason_phrase(status));
}

// A missing preference, malformed JSON or a non-integer value leaves the default of 10. The clamp
// comes last: 60 gives 30, 2 gives 5, and 7.5 is no integer, so it gives 10.
std::int64_t undo_send_seconds(MailStore& store) {
  std::int64_t seconds = 10;
  if (auto text = kv_get(store, kv_keys::kReaderPrefs); text && *text) {
    if (auto value = parse_json(**text)) {
      const Json* v = nullptr;
      if (value->is_object() && value->contains("undoSendSeconds")) v = &(*value)["undoSendSeconds"];
      // The preferences may also be a two-element array, whose second element is then the delay.
      if (value->is_array() && value->size() == 2) v = &(*value)[1];
      if (v && v->is_number_integer()) seconds = v->get<std::int64_t>();
    }
  }
  return std::clamp<std::int64_t>(seconds, 5, 30);
}

Json unsubscribe_result_json(const UnsubscribeResult& r) {
  Json out = Json::object();
  out["method"] = r.method;
  out["done"] = r.done;
  out["url"] = r.url ? Json(*r.url) : Json(nullptr);
  out["fellBack"] = r.fell_back;
  out["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return out;
}

Result<UnsubscribeResult> run_unsubscribe(MailStore& store, const UnsubscribeHeaders& message,
                                          const std::vector<UnsubscribePlan>& plans, bool allow_mailto,
                                          const OneClickPoster& post, const OutboxEnqueuer& enqueue,
                                          std::int64_t now_ms) {
  bool fell_back = false;
  std::optional<std::string> last_error;
  for (const auto& plan : plans) {
    if (const auto* mail = std::get_if<MailtoPlan>(&plan)) {
      if (!allow_mailto) {
        fell_back = true;
        continue;
      }
      // A failure here ends the run with that error; later plans are not tried.
      TRY(send_unsubscribe_mail(store, message, *mail, enqueue, now_ms));
      return UnsubscribeResult{"mailto", true, std::nullopt, fell_back, last_error};
    }
    if (const auto* web = std::get_if<WebPlan>(&plan)) {
      // Not done yet, as the user still has to act on the page; an earlier one-click failure
      // travels along in the error field.
      return UnsubscribeResult{"web", false, web->url, fell_back, last_error};
    }
    const auto& one_click = std::get<OneClickPlan>(plan);
    auto attempt = TRY(post(one_click.url));
    if (!attempt) {
      last_error = attempt.error();
    } else if (*attempt < 200 || *attempt > 299) {
      // Redirects count as failures too: 302 gives "unsubscribe server answered 302 Found".
      last_error = unsubscribe_status_text(*attempt);
    } else {
      return UnsubscribeResult{"one_click", true, std::nullopt, fell_back, last_error};
    }
    fell_back = true;
  }
  // Reached when no plan settled it. A lone one-click plan answered with 500 reports that status,
  // while an empty list, or a lone mailto plan that is not allowed, gives "no_unsubscribe".
  if (last_error) return fail(*last_error);
  return fail("no_unsubscribe");
}

}  // namespace tevra
