#pragma once
// Messages a hostile or careless sender can mail, shared by the tests that feed them to a real server.
#include <string>

namespace tevra::test {

// A message whose multiparts nest `levels` deep, the text "Deep inside" at the bottom; its
// Message-ID is <deep@x> and its subject "Deep".
inline std::string nested_message(int levels) {
  std::string body = "Content-Type: text/plain\r\n\r\nDeep inside\r\n";
  for (int i = levels; i > 0; --i) {
    const std::string b = "b" + std::to_string(i);
    body = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + body + "\r\n--" + b +
           "--\r\n";
  }
  return "From: Mallory <mallory@example.test>\r\nTo: alice@example.test\r\nSubject: Deep\r\n"
         "Date: Mon, 14 Dec 2026 06:00:00 +0000\r\nMessage-ID: <deep@x>\r\nMIME-Version: 1.0\r\n" +
         body;
}

}  // namespace tevra::test
