#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "mail/mime/nesting.h"
#include "mail/mime/parse_body.h"

namespace tevra::mime {
namespace {

// Bodies are read on worker threads; a small stack makes a recursion per nesting level crash
// here long before it would on the main thread.
void run_on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  void* (*call)(void*) = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A mixed message: a text part, then a chain of multiparts with an invitation at `depth`, then
// an HTML part after the chain. The chain's inner boundaries are never closed: the outer one
// closes them all, so the message stays small however deep it goes.
std::string nested_multiparts(int depth) {
  std::string out =
      "From: m@example.org\r\nSubject: Deep\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\nContent-Type: text/plain\r\n\r\nOuter text\r\n--outer\r\n";
  out.reserve(out.size() + static_cast<std::size_t>(depth) * 56 + 256);
  for (int level = 1; level < depth; ++level) {
    const std::string b = "=_" + std::to_string(level) + "_=";
    out += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
  }
  out +=
      "Content-Type: text/calendar; method=REQUEST; name=deep.ics\r\n\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"
      "--outer\r\nContent-Type: text/html\r\n\r\n<p>After</p>\r\n--outer--\r\n";
  return out;
}

// A message whose body is an attached message, whose body is an attached message, and so on.
std::string nested_messages(int depth) {
  std::string out = "From: m@example.org\r\nSubject: Forwarded\r\nMIME-Version: 1.0\r\n";
  out.reserve(out.size() + static_cast<std::size_t>(depth) * 48 + 64);
  for (int level = 0; level < depth; ++level) out += "Content-Type: message/rfc822\r\n\r\nSubject: again\r\n";
  return out + "Content-Type: text/plain\r\n\r\nDeep text\r\n";
}

TEST(MimeNesting, parts_past_the_depth_bound_become_one_opaque_attachment) {
  struct Case {
    int depth;  // of the invitation
    bool reachable;
  };
  const Case cases[] = {{10, true}, {kMaxMimeDepth, true}, {kMaxMimeDepth + 1, false}, {200'000, false}};
  for (const Case& c : cases) {
    const std::string raw = nested_multiparts(c.depth);
    ParsedBody parsed;
    run_on_small_stack([&] { parsed = parse_body(raw); });
    ASSERT_TRUE(parsed.text) << c.depth;
    EXPECT_EQ(*parsed.text, "Outer text") << c.depth;
    ASSERT_TRUE(parsed.html) << c.depth;
    EXPECT_EQ(*parsed.html, "<p>After</p>") << c.depth;
    ASSERT_EQ(parsed.attachments.size(), 1U) << c.depth;
    const ParsedAttachment& a = parsed.attachments.front();
    if (c.reachable) {
      EXPECT_EQ(a.filename, "deep.ics") << c.depth;
      EXPECT_EQ(a.mime, "text/calendar") << c.depth;
      EXPECT_EQ(bound_nesting(raw), std::nullopt) << c.depth;
    } else {
      EXPECT_EQ(a.mime, "application/octet-stream") << c.depth;
      EXPECT_NE(a.data.find("deep.ics"), std::string::npos) << c.depth;
    }
  }
}

TEST(MimeNesting, a_chain_of_attached_messages_stops_at_the_bound) {
  for (const int depth : {kMaxMimeDepth, 200'000}) {
    const std::string raw = nested_messages(depth);
    ParsedBody parsed;
    std::string single;
    run_on_small_stack([&] {
      parsed = parse_body(raw);
      single = decode_single_part(raw);
    });
    ASSERT_EQ(parsed.attachments.size(), 1U) << depth;
    EXPECT_EQ(parsed.attachments.front().mime, "message/rfc822") << depth;
    EXPECT_NE(parsed.attachments.front().data.find("Subject: again"), std::string::npos) << depth;
    EXPECT_EQ(bound_nesting(raw).has_value(), depth > kMaxMimeDepth) << depth;
    EXPECT_FALSE(single.empty()) << depth;
  }
}

// The parser's own reading decides what nests: the last Content-Type field counts, a digest's
// parts are messages unless they say otherwise, a multipart without a boundary holds nothing, and
// a partial message is opaque.
TEST(MimeNesting, the_scan_counts_levels_the_way_the_parser_builds_them) {
  auto chain = [](const std::string& level, const std::string& leaf) {
    std::string out;
    for (int i = 0; i <= kMaxMimeDepth; ++i) out += level;
    return out + leaf;
  };
  struct Case {
    const char* name;
    std::string raw;
    bool cut;
  };
  const Case cases[] = {
      {"digest parts default to messages",
       chain("Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: s\r\n", "\r\nx\r\n"), true},
      {"folded type, odd case, unquoted boundary",
       chain("content-TYPE: Multipart/Mixed;\r\n\tBOUNDARY=q\r\n\r\n--q\r\n", "\r\nx\r\n"), true},
      {"bare LF lines", chain("Content-Type: message/rfc822\n\n", "\nx\n"), true},
      {"the last Content-Type is the one read",
       chain("Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n", "\r\nx\r\n"),
       true},
      {"a boundary split in parameter sections",
       chain("Content-Type: multipart/mixed; boundary*0=\"s\"; boundary*1=\"p\"\r\n\r\n--sp\r\n", "\r\nx\r\n"), true},
      {"multipart without a boundary", chain("Content-Type: multipart/mixed\r\n\r\n", "\r\nx\r\n"), false},
      {"partial messages are opaque", chain("Content-Type: message/partial; id=1\r\n\r\n", "\r\nx\r\n"), false},
      {"closed parts do not add up",
       chain("Content-Type: multipart/mixed; boundary=s\r\n\r\n--s\r\n\r\nx\r\n--s--\r\n", ""), false},
  };
  for (const Case& c : cases) {
    const auto bounded = bound_nesting(c.raw);
    EXPECT_EQ(bounded.has_value(), c.cut) << c.name;
    if (bounded) {
      EXPECT_NE(bounded->find("application/octet-stream"), std::string::npos) << c.name;
      ParsedBody parsed;
      run_on_small_stack([&] { parsed = parse_body(c.raw); });
    }
  }
}

}  // namespace
}  // namespace tevra::mime
