#pragma once
// Carrying out an unsubscription: a one-click POST, a queued unsubscribe mail
// or a web page for the user, tried in plan order.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mail/reader/reader_seams.h"
#include "mail/unsubscribe/unsubscribe_plan.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

// POSTs "List-Unsubscribe=One-Click" (form-encoded) to the URL through the
// guarded HTTPS client. The outer error: the client can't be built (the
// command fails). The inner result: the HTTP status, or the failure text (a
// gate code such as "blocked_host", or the client's description).
using OneClickPoster = std::function<Result<Result<int>>(const std::string& url)>;
void set_one_click_poster(OneClickPoster poster);
[[nodiscard]] OneClickPoster one_click_poster();

struct UnsubscribeResult {
  std::string method;  // "one_click", "mailto" or "web"
  bool done = false;
  std::optional<std::string> url;
  bool fell_back = false;
  std::optional<std::string> error;
};
[[nodiscard]] Json unsubscribe_result_json(const UnsubscribeResult& result);

// "unsubscribe server answered 404 Not Found".
[[nodiscard]] std::string unsubscribe_status_text(int status);
// undoSendSeconds of the reader preferences, default 10, clamped to 5..30.
[[nodiscard]] std::int64_t undo_send_seconds(MailStore& store);

[[nodiscard]] Result<UnsubscribeResult> run_unsubscribe(MailStore& store, const UnsubscribeHeaders& message,
                                                        const std::vector<UnsubscribePlan>& plans, bool allow_mailto,
                                                        const OneClickPoster& post, const OutboxEnqueuer& enqueue,
                                                        std::int64_t now_ms);

}  // namespace tevra
