#include "mail/mime/params.h"

#include "mail/mime/mime_part.h"
#include "util/text.h"

namespace tevra::mime {

namespace {

// `name`, `name*`, `name*0`, `name*0*`, ...: the forms that make up one parameter.
bool is_form_of(std::string_view key, std::string_view name) {
  if (key.size() < name.size() || !ascii_iequals(key.substr(0, name.size()), name)) return false;
  const std::string_view rest = key.substr(name.size());
  if (rest.empty()) return true;
  if (rest.front() != '*') return false;
  for (char c : rest.substr(1))
    if (!((c >= '0' && c <= '9') || c == '*')) return false;
  return true;
}

// Values are quoted for the parser, so no server text can end the parameter.
void append_quoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  }
  out.push_back('"');
}

}  // namespace

std::optional<std::string> decoded_parameter(const ParamList& params, std::string_view name) {
  std::string header = "attachment";
  std::optional<std::string> plain;  // the first plain value, in case the parser gives nothing
  bool any = false;
  for (const auto& [key, value] : params) {
    if (!is_form_of(key, name)) continue;
    any = true;
    if (!plain && ascii_iequals(key, name)) plain = value;
    header += "; ";
    header += key;
    header += '=';
    append_quoted(header, value);
  }
  if (!any) return std::nullopt;
  ensure_gmime();
  std::optional<std::string> out;
  GPtr<GMimeContentDisposition> parsed(g_mime_content_disposition_parse(nullptr, header.c_str()));
  if (parsed) {
    const std::string wanted(name);
    if (const char* v = g_mime_content_disposition_get_parameter(parsed.get(), wanted.c_str())) out = std::string(v);
  }
  if (!out) out = plain;
  if (out && out->empty()) out.reset();
  return out;
}

}  // namespace tevra::mime
