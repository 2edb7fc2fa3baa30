#include "mail/unsubscribe/one_click_post.h"

namespace tevra {

namespace {
// Only the status matters; a list server's page is not kept.
constexpr std::size_t kAnswerLimit = 64 * 1024;
}  // namespace

OneClickPoster make_one_click_poster(safe_http::GuardRules rules) {
  return [rules](const std::string& url) -> Result<Result<int>> {
    auto answer = safe_http::guarded_post(url, "application/x-www-form-urlencoded", kOneClickBody, kAnswerLimit, rules);
    if (!answer) return Result<int>(fail(answer.error()));
    return Result<int>(static_cast<int>(answer->status));
  };
}

}  // namespace tevra
