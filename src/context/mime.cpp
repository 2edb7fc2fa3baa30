/*
 * Picks a content type from a file's leading bytes, and falls back to a table of extensions when
 * no signature matches. Signatures are tried in order and the first match wins, so a specific one
 * has to stand before a general one. A file that neither step recognises is reported as HTML.
 */
#include <cstring>

#include "context/assets.h"

namespace tevra::context {
namespace {

// The size test comes first, so input shorter than the signature is a mismatch and is not read
// past its end. The length is passed in because some signatures contain NUL bytes.
bool starts(std::span<const std::uint8_t> b, std::size_t at, const char* sig, std::size_t n) {
  return b.size() >= at + n && std::memcmp(b.data() + at, sig, n) == 0;
}

// Only the input is lowercased, so `sig` must be given in lowercase.
bool starts_icase(std::span<const std::uint8_t> b, std::string_view sig) {
  if (b.size() < sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char c = b[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(sig[i])) return false;
  }
  return true;
}

// Leading magic numbers; empty when nothing matches.
std::string_view sniff(std::span<const std::uint8_t> b) {
  if (starts(b, 0, "\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (starts(b, 0, "\xFF\xD8\xFF", 3)) return "image/jpeg";
  if (starts(b, 0, "GIF87a", 6) || starts(b, 0, "GIF89a", 6)) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its length, so the format name is compared at offset 8.
  if (starts(b, 0, "RIFF", 4) && starts(b, 8, "WEBP", 4)) return "image/webp";
  if (starts(b, 0, "RIFF", 4) && starts(b, 8, "WAVE", 4)) return "audio/x-wav";
  // Has to precede the plain "ftyp" test, which would report AVIF images as video/mp4.
  if (starts(b, 4, "ftypavif", 8)) return "image/avif";
  if (starts(b, 4, "ftyp", 4)) return "video/mp4";
  if (starts(b, 0, "wOFF", 4) || starts(b, 0, "wOF2", 4)) return "application/font-woff";
  if (starts(b, 0, "\x00\x01\x00\x00\x00", 5) || starts(b, 0, "OTTO", 4)) return "application/font-sfnt";
  if (starts(b, 0, "\0asm", 4)) return "application/wasm";
  if (starts(b, 0, "%PDF", 4)) return "application/pdf";
  if (starts(b, 0, "ID3", 3) || starts(b, 0, "\xFF\xFB", 2) || starts(b, 0, "\xFF\xF3", 2)) return "audio/mpeg";
  if (starts(b, 0, "OggS", 4)) return "audio/ogg";
  if (starts(b, 0, "\x1A\x45\xDF\xA3", 4)) return "video/webm";
  if (starts(b, 0, "PK\x03\x04", 4)) return "application/zip";
  if (starts(b, 0, "\x1F\x8B", 2)) return "application/gzip";
  // The literal is split because "E" is a hex digit and would be read as part of the \x7F escape.
  if (starts(b, 0, "\x7F" "ELF", 4)) return "application/x-executable";
  if (starts_icase(b, "<!doctype html") || starts_icase(b, "<html")) return "text/html";
  if (starts(b, 0, "<?xml", 5)) return "text/xml";
  return {};
}

}  // namespace

std::string bundle_mime_type(std::span<const std::uint8_t> bytes, std::string_view path) {
  // An SVG that opens with "<?xml" would be sniffed as text/xml, so the name decides instead.
  if (!path.ends_with(".svg")) {
    auto sniffed = sniff(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
  }
  // Without a dot the whole path is looked up, so "/about" matches no row and ends as text/html.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTable[] = {
      {"bin", "application/octet-stream"}, {"css", "text/css"},       {"less", "text/css"},
      {"sass", "text/css"},                {"styl", "text/css"},      {"csv", "text/csv"},
      {"html", "text/html"},               {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},           {"mjs", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"},   {"mp4", "video/mp4"},      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},            {"txt", "text/plain"},
  };
  for (const auto& row : kTable) {
    if (row.ext == ext) return std::string(row.type);
  }
  return "text/html";
}

}  // namespace tevra::context
