/*
 * Turns reply lines into replies, reads the server's abilities out of the EHLO reply, and prepares
 * message bytes for the DATA phase. ReplyReader keeps the unfinished reply between calls: feed
 * adds lines until it returns true, then take hands the reply over and clears the state. The error
 * texts of the client are put together here too.
 */
#include "net/smtp/reply.h"

#include <algorithm>
#include <cctype>

#include "net/smtp/error.h"

namespace tevra::smtp {

namespace {
// The unsigned char parameter matters: toupper is undefined for negative values, which bytes above
// 127 may have as plain char.
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}
}  // namespace

std::string SmtpError::description() const {
  std::string head;
  switch (kind) {
    case Kind::transient_reply: head = "transient error (" + std::to_string(code) + ")"; break;
    case Kind::permanent_reply: head = "permanent error (" + std::to_string(code) + ")"; break;
    case Kind::response: head = "response error"; break;
    case Kind::client: head = "internal client error"; break;
    case Kind::connection: head = "Connection error"; break;
    case Kind::network: head = "network error"; break;
    case Kind::tls: head = "tls error"; break;
    case Kind::shutdown: head = "transport has been shut down"; break;
  }
  return detail.empty() ? head : head + ": " + detail;
}

std::string Reply::text() const {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += ' ';
    out += l;
  }
  return out;
}

bool ReplyReader::feed(std::string_view line, std::string& error) {
  error.clear();
  // The first digit must be 2 to 5, so "199 x" and "650 x" are refused. A bare "250" passes and
  // ends the reply.
  if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](unsigned char c) { return std::isdigit(c); }) ||
      line[0] < '2' || line[0] > '5' || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    error = "invalid reply line";
    return false;
  }
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (!reply_.lines.empty() && code != reply_.code) {
    error = "reply code changed within a reply";
    return false;
  }
  reply_.code = code;
  // "250-SIZE 1000" stores "SIZE 1000" and asks for more; "250-" stores an empty text, so
  // positions in lines still match the lines received.
  reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view{});
  if (reply_.lines.size() > 1000) {
    error = "reply too long";
    return false;
  }
  return line.size() == 3 || line[3] == ' ';
}

Reply ReplyReader::take() {
  Reply r = std::move(reply_);
  // The code comparison in feed is skipped only while lines is empty, so a reader used again needs
  // this reset.
  reply_ = {};
  return r;
}

bool Extensions::has(std::string_view keyword) const {
  return std::find(keywords.begin(), keywords.end(), keyword) != keywords.end();
}
bool Extensions::has_auth(std::string_view mechanism) const {
  return std::find(auth.begin(), auth.end(), mechanism) != auth.end();
}

Extensions parse_ehlo(const Reply& reply) {
  Extensions ext;
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string line = upper(reply.lines[i]);
    std::size_t pos = line.find_first_of(" =");
    const std::string keyword = line.substr(0, pos);
    ext.keywords.push_back(keyword);
    if (keyword != "AUTH") continue;
    // Accepts both "AUTH PLAIN LOGIN" and "AUTH=PLAIN LOGIN". In the latter pos is 4, PLAIN spans
    // 5 to 9, pos moves to 10, and LOGIN runs to the end, which stops the loop.
    while (pos != std::string::npos && pos < line.size()) {
      const auto start = line.find_first_not_of(' ', pos + 1);
      if (start == std::string::npos) break;
      pos = line.find(' ', start);
      const std::string mech = line.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
      if (!ext.has_auth(mech)) ext.auth.push_back(mech);
    }
  }
  return ext;
}

std::string dot_stuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  // Starts true because a dot as the very first byte needs doubling too: ".a\n" becomes
  // "..a\r\n.\r\n". An empty message yields just the end mark.
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = c == '\n';
  }
  if (!out.ends_with("\r\n")) {
    if (out.ends_with("\r")) out.push_back('\n');
    else if (out.ends_with("\n")) { out.pop_back(); out += "\r\n"; }
    else if (!out.empty()) out += "\r\n";
  }
  out += ".\r\n";
  return out;
}

}  // namespace tevra::smtp
