/*
 * Works out the ways to unsubscribe from a message, in order of preference. plan_unsubscribe reads
 * the sender from the store and passes it with the two header texts to plan_from_headers, which
 * splits the list header into entries, sorts them by scheme and keeps at most one of each way. A
 * mail address must also belong to the sender's site, which mail_domain and same_mail_site decide
 * between them. The JSON functions at the end give the plans the shape that carries a "kind" and
 * its fields.
 */
#include "mail/unsubscribe/unsubscribe_plan.h"

#include <algorithm>
#include <cstdint>

#include "util/text.h"

namespace tevra {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes one UTF-8 code point at i (well-formed input assumed); advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length; a byte that can't lead counts as one. C3 A9 has length 2 and
  // gives (3 << 6) | 0x29 = U+00E9.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, so the read stays inside
  // the view.
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Takes what stands between each pair of angle brackets and ignores the text around them, commas
// included. An opening bracket without a closing one ends the search; entries found before it are
// kept.
std::vector<std::string> header_entries(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const auto open = value.find('<', pos);
    if (open == std::string_view::npos) break;
    const auto close = value.find('>', open + 1);
    if (close == std::string_view::npos) break;
    // White space inside the brackets goes too, so an address folded over two header lines is
    // joined again.
    auto entry = strip_white_space(trim_unicode_whitespace(value.substr(open + 1, close - open - 1)));
    if (!entry.empty()) out.push_back(std::move(entry));
    pos = close + 1;
  }
  return out;
}

bool one_click_flag(std::string_view post) {
  std::size_t pos = 0;
  // With no semicolon left, semi is the size and pos becomes size + 1, which ends the loop.
  while (pos <= post.size()) {
    auto semi = post.find(';', pos);
    if (semi == std::string_view::npos) semi = post.size();
    if (ascii_iequals(trim_unicode_whitespace(post.substr(pos, semi - pos)), "List-Unsubscribe=One-Click")) return true;
    pos = semi + 1;
  }
  return false;
}

// The decoded address of a "mailto:" entry when it passes the first tests.
std::optional<std::string> mailto_address(std::string_view entry) {
  if (entry.size() < 7 || !ascii_iequals(entry.substr(0, 7), "mailto:")) return std::nullopt;
  auto rest = entry.substr(7);
  // The query is cut off before decoding, so an encoded question mark (%3F) stays part of the
  // address.
  rest = rest.substr(0, rest.find('?'));
  auto address = percent_decode(rest);
  if (address.find('@') == std::string::npos) return std::nullopt;
  // Tested after decoding, so that %0D%0A or %2C can't bring in a line break or a second
  // recipient.
  if (address.find_first_of("\r\n,") != std::string::npos) return std::nullopt;
  return address;
}

}  // namespace

std::string strip_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto start = i;
    const auto cp = next_code_point(text, i);
    if (!is_unicode_space(cp)) out.append(text.substr(start, i - start));
  }
  return out;
}

// An escape needs two hex digits, otherwise its percent sign is kept as text: "a%40b" gives "a@b",
// "5%" stays "5%". The bytes are gathered first and made valid UTF-8 at the end, because one
// character may span several escapes, as in %C3%A9.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return utf8_lossy(bytes);
}

std::optional<std::string> mail_domain(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto domain = trim_unicode_whitespace(address.substr(at + 1));
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty()) return std::nullopt;
  return ascii_lower(domain);
}

std::string site_of(std::string_view domain) {
  std::vector<std::string_view> labels;
  std::size_t pos = 0;
  while (true) {
    const auto dot = domain.find('.', pos);
    labels.push_back(domain.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  const auto n = labels.size();
  std::size_t keep = std::min<std::size_t>(2, n);
  // A rule of thumb in place of a list of public suffixes: a two-letter ending after a label of
  // under four letters keeps three labels. "news.shop.co.uk" gives "shop.co.uk", while
  // "mail.example.de" gives "example.de".
  if (n > 2 && labels[n - 1].size() == 2 && labels[n - 2].size() < 4) keep = 3;
  std::string out;
  for (std::size_t i = n - keep; i < n; ++i) {
    if (!out.empty() || i != n - keep) out += '.';
    out.append(labels[i]);
  }
  return out;
}

bool same_mail_site(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto under = [](std::string_view x, std::string_view y) {
    // The dot must stand right before the shared ending: "mail.example.com" is under
    // "example.com", "myexample.com" is not.
    return x.size() > y.size() && x.ends_with(y) && x[x.size() - y.size() - 1] == '.';
  };
  return under(a, b) || under(b, a) || site_of(a) == site_of(b);
}

// Answers the lower-cased scheme only when the URL has "//" and a plausible host; a "mailto:"
// entry therefore yields nothing here.
std::optional<std::string> url_scheme_with_host(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host contains colons itself, so it must not reach the port split below.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
  } else if (const auto port = host.find(':'); port != std::string_view::npos) {
    const auto digits = host.substr(port + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    host = host.substr(0, port);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '"' || c == '^' || c == '|' || c == '%')
      return std::nullopt;
  }
  return ascii_lower(scheme);
}

// Each way takes the first entry that fits, and one https entry can serve as both the one-click
// and the web address. Without a list header there are no entries and the result is empty.
std::vector<UnsubscribePlan> plan_from_headers(const std::optional<std::string>& list_unsubscribe,
                                               const std::optional<std::string>& list_unsubscribe_post,
                                               std::string_view sender) {
  const auto entries = list_unsubscribe ? header_entries(*list_unsubscribe) : std::vector<std::string>{};
  const bool one_click = list_unsubscribe_post && one_click_flag(*list_unsubscribe_post);

  std::optional<std::string> one_click_url, web_url, mailto;
  for (const auto& entry : entries) {
    const auto scheme = url_scheme_with_host(entry);
    // Needs both the flag from the post header and https; a plain http entry can only become a web
    // plan.
    if (one_click && !one_click_url && scheme == "https") one_click_url = entry;
    if (!web_url && (scheme == "https" || scheme == "http")) web_url = entry;
    if (!mailto) mailto = mailto_address(entry);
  }
  if (mailto) {
    const auto to_domain = mail_domain(*mailto);
    const auto from_domain = mail_domain(sender);
    // A domain missing on either side also drops the address, so a message without a usable sender
    // gets no mail plan.
    if (mailto->find_first_of(",;") != std::string::npos || !to_domain || !from_domain ||
        !same_mail_site(*to_domain, *from_domain)) {
      mailto.reset();
    }
  }
  // The order of the result is the order of preference: one-click, then mail, then web.
  std::vector<UnsubscribePlan> plans;
  if (one_click_url) plans.emplace_back(OneClickPlan{*one_click_url});
  if (mailto) plans.emplace_back(MailtoPlan{*mailto});
  if (web_url) plans.emplace_back(WebPlan{*web_url});
  return plans;
}

Result<std::vector<UnsubscribePlan>> plan_unsubscribe(MailStore& store, const UnsubscribeHeaders& headers) {
  // The inner block gives the read connection back before the planning, which needs no store; only
  // the copied sender outlives it.
  std::string sender;
  {
    auto conn = store.read();
    auto st = conn->cached("SELECT from_email FROM messages WHERE id = ?1");
    if (!st) return fail(st.error().message);
    st->bind(1, headers.id);
    auto row = st->step();
    if (!row) return fail(row.error().message);
    // The headers came from an earlier read, so the message may be gone by now; that counts as an
    // error.
    if (!*row) return fail(sqlite::no_rows_error().message);
    auto from = st->get_text(0);
    if (!from) return fail(from.error().message);
    sender = std::move(*from);
  }
  return plan_from_headers(headers.list_unsubscribe, headers.list_unsubscribe_post, sender);
}

Json unsubscribe_plan_json(const UnsubscribePlan& plan) {
  Json out = Json::object();
  if (const auto* p = std::get_if<OneClickPlan>(&plan)) {
    out["kind"] = "oneClick";
    out["url"] = p->url;
  } else if (const auto* m = std::get_if<MailtoPlan>(&plan)) {
    out["kind"] = "mailto";
    out["to"] = m->to;
    out["subject"] = m->subject;
    out["body"] = m->body;
  } else {
    // The last branch relies on WebPlan being the sole kind left; std::get throws for another one,
    // so a new plan type needs its own branch.
    out["kind"] = "web";
    out["url"] = std::get<WebPlan>(plan).url;
  }
  return out;
}

Json unsubscribe_plans_json(const std::vector<UnsubscribePlan>& plans) {
  Json out = Json::array();
  for (const auto& p : plans) out.push_back(unsubscribe_plan_json(p));
  return out;
}

}  // namespace tevra
