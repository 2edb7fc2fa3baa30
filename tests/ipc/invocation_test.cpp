/*
 * Checks how Invocation turns the JSON arguments of one call into typed values, and how
 * parse_ipc_json prepares them. The tests build an Invocation directly, without the command table.
 * Long byte lists get the most attention: the parser stores them in compact form, `bytes` moves
 * them out, and a list over the limit is dropped during parsing but still marked as such.
 */
#include "ipc/invocation.h"

#include <gtest/gtest.h>

#include "util/json_read.h"

namespace tevra::ipc {
namespace {

// With a raw byte payload there are no keys to look up. Even an optional read fails then, instead
// of passing the key off as absent.
TEST(Invocation, raw_byte_payload_refuses_every_key) {
  Invocation inv("mail_get_thread", Json(nullptr), nullptr, {}, /*bytes_payload=*/true);
  auto r = inv.text("threadId");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `threadId` for command `mail_get_thread`: command mail_get_thread expected a value for key "
            "threadId but the IPC call used a bytes payload");
  EXPECT_FALSE(inv.opt_text("other").has_value());
}

TEST(Invocation, optional_null_and_absent_are_the_same) {
  // The outer result succeeds and the inner optional is empty. Arguments that aren't an object,
  // here null and an array, count as having no keys.
  for (const char* args : {R"({})", R"({"accountId":null})", R"(null)", R"([1,2])"}) {
    Invocation inv("mail_list_drafts", Json::parse(args), nullptr);
    auto r = inv.opt_text("accountId");
    ASSERT_TRUE(r.has_value()) << args;
    EXPECT_FALSE(r->has_value()) << args;
  }
}

TEST(Invocation, a_compact_byte_list_is_moved_out_and_other_readers_see_an_array) {
  std::string list = "[";
  // The values repeat every 251 places and so fit in a byte: index 250 holds 250 and index 251
  // holds 0 again, which would expose a shifted or cut list.
  for (int i = 0; i < 1000; ++i) list += (i ? "," : "") + std::to_string(i % 251);
  list += "]";
  auto args = parse_ipc_json(R"({"bytes":)" + list + R"(,"value":{"inner":)" + list + "}}");
  ASSERT_TRUE(args.has_value());
  ASSERT_TRUE((*args)["bytes"].is_binary());
  Invocation inv("mail_stage_attachment_bytes", std::move(*args), nullptr);

  auto read = inv.bytes("bytes");
  ASSERT_TRUE(read.has_value() && read->has_value());
  const auto& bytes = *read;
  ASSERT_EQ(bytes->size(), 1000u);
  EXPECT_EQ((*bytes)[250], 250);
  EXPECT_EQ((*bytes)[251], 0);
  EXPECT_TRUE(inv.raw_args()["bytes"].get_binary().empty());  // moved, not copied

  // `any` expands the compact form at every depth, so a reader of general JSON finds an ordinary
  // array even under `inner`.
  auto value = inv.any("value");
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(contains_byte_array(*value));
  EXPECT_EQ((*value)["inner"], Json::parse(list));

  // The ordinary array form reads the same, element errors name the element.
  Invocation small("mail_stage_attachment_bytes", Json::parse(R"({"bytes":[0,255]})"), nullptr);
  EXPECT_EQ(**small.bytes("bytes"), (std::vector<std::uint8_t>{0, 255}));
  Invocation bad("mail_stage_attachment_bytes", Json::parse(R"({"bytes":"AAEC"})"), nullptr);
  EXPECT_EQ(bad.bytes("bytes").error(),
            "invalid args `bytes` for command `mail_stage_attachment_bytes`: invalid type: string \"AAEC\", expected a "
            "sequence");
}

TEST(Invocation, a_byte_list_over_the_limit_is_refused_while_it_is_read) {
  // Builds a request with `count` sevens; 3 gives `[7,7,7]`. Each element takes at most two
  // characters, hence the reserve. `tail` lands inside the list, after the last number.
  auto request = [](std::size_t count, const std::string& tail = "") {
    std::string text = R"({"bytes":[)";
    text.reserve(2 * count + 32);
    for (std::size_t i = 0; i < count; ++i) text += i ? ",7" : "7";
    return text + tail + "]}";
  };
  {
    // The limit itself is still allowed; one element more is not.
    auto exact = parse_ipc_json(request(kIpcByteListLimit));
    ASSERT_TRUE(exact.has_value()) << exact.error();
    Invocation inv("mail_stage_attachment_bytes", std::move(*exact), nullptr);
    auto bytes = inv.bytes("bytes");
    ASSERT_TRUE(bytes.has_value() && bytes->has_value());
    EXPECT_EQ((*bytes)->size(), kIpcByteListLimit);
  }
  {
    // Parsing succeeds even so, and the list is left as an empty, marked value.
    auto over = parse_ipc_json(request(kIpcByteListLimit + 1));
    ASSERT_TRUE(over.has_value()) << over.error();
    // Nothing of the list is held: its bytes were dropped as it passed the limit.
    ASSERT_TRUE(is_oversize_byte_list((*over)["bytes"]));
    EXPECT_TRUE((*over)["bytes"].get_binary().empty());
    // A capacity of 0 shows that the memory was given back, not merely that the size was reset.
    EXPECT_EQ((*over)["bytes"].get_binary().capacity(), 0u);
    Invocation inv("mail_stage_attachment_bytes", std::move(*over), nullptr);
    auto bytes = inv.bytes("bytes");
    ASSERT_TRUE(bytes.has_value());
    // An empty optional inside a successful result means "too long", so a command can tell this
    // from a wrong type, which is an error.
    EXPECT_FALSE(bytes->has_value());
  }
  // A list whose dropped bytes turn out to be followed by something else can't be read as anything.
  auto mixed = parse_ipc_json(request(kIpcByteListLimit + 1, R"(,"x")"));
  // With the numbers gone, the list can't be rebuilt as a mixed array, so the whole request fails
  // to parse.
  ASSERT_FALSE(mixed.has_value());
  EXPECT_TRUE(mixed.error().starts_with("byte list longer than the limit at line 1")) << mixed.error();
}

TEST(Invocation, channel_values_are_checked) {
  // 0 is a valid id, so failure needs an empty optional. The largest 64-bit value passes and the
  // next one is refused rather than wrapped to 0. The prefix is case-sensitive and only digits may
  // follow it.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"__CHANNEL__:0", 0},
      {"__CHANNEL__:18446744073709551615", UINT64_MAX},
      {"__CHANNEL__:18446744073709551616", std::nullopt},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:1a", std::nullopt},
      {"__channel__:1", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(parse_channel_id(text), id) << text;
}

}  // namespace
}  // namespace tevra::ipc
