#pragma once
// The ways to leave a mailing list, read from a message's List-Unsubscribe
// and List-Unsubscribe-Post headers.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mail/store/mail_store.h"
#include "mail/unsubscribe/message_lookup.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct OneClickPlan {
  std::string url;
  friend bool operator==(const OneClickPlan&, const OneClickPlan&) = default;
};
struct MailtoPlan {
  std::string to;
  std::string subject = "unsubscribe";
  std::string body = "unsubscribe";
  friend bool operator==(const MailtoPlan&, const MailtoPlan&) = default;
};
struct WebPlan {
  std::string url;
  friend bool operator==(const WebPlan&, const WebPlan&) = default;
};
using UnsubscribePlan = std::variant<OneClickPlan, MailtoPlan, WebPlan>;

// The plans from the two header values and the sender's address, at most one
// of each kind, in the order oneClick, mailto, web.
[[nodiscard]] std::vector<UnsubscribePlan> plan_from_headers(const std::optional<std::string>& list_unsubscribe,
                                                             const std::optional<std::string>& list_unsubscribe_post,
                                                             std::string_view sender);
// Reads the sender of the message, then plans; a failed read answers the
// database's own text.
[[nodiscard]] Result<std::vector<UnsubscribePlan>> plan_unsubscribe(MailStore& store,
                                                                    const UnsubscribeHeaders& headers);

[[nodiscard]] Json unsubscribe_plan_json(const UnsubscribePlan& plan);
[[nodiscard]] Json unsubscribe_plans_json(const std::vector<UnsubscribePlan>& plans);

// Helpers, exposed for their tests.
[[nodiscard]] std::optional<std::string> mail_domain(std::string_view address);
[[nodiscard]] std::string site_of(std::string_view domain);
[[nodiscard]] bool same_mail_site(std::string_view a, std::string_view b);
[[nodiscard]] std::string strip_white_space(std::string_view text);
[[nodiscard]] std::string percent_decode(std::string_view text);
// The URL's scheme (lowercased) when it parses as scheme "://" host...; none otherwise.
[[nodiscard]] std::optional<std::string> url_scheme_with_host(std::string_view url);

}  // namespace tevra
