/*
 * Pins down the JSON reading layer: the text parsers, the typed readers that turn a parsed value
 * into a C++ one, and the record reader built on them. Text goes through parse_json for stored
 * data or parse_ipc_json for requests; the two share error wording but treat repeated keys and
 * long byte lists differently. The parsed value then goes to a scalar reader or to FieldReader,
 * whose errors name the type or field without a position. Exact messages are compared, so a change
 * of wording in the readers shows up here.
 */
#include "util/json_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tevra {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonRead, syntax_errors_name_the_fault_and_its_position) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"\xff\""), "invalid unicode code point at line 1 column 2"},
      {std::string("\"\xc3\""), "invalid unicode code point at line 1 column 2"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    // The request reader words its errors the same way.
    auto ipc = parse_ipc_json(c.text);
    ASSERT_FALSE(ipc.has_value()) << c.text;
    EXPECT_EQ(ipc.error(), c.error) << c.text;
  }
}

TEST(JsonRead, values_keep_their_number_kinds_and_text) {
  struct Case {
    std::string text;
    Json expected;
  };
  // The number kind follows from the text. 18446744073709551615 still fits an unsigned 64-bit
  // integer, while one more turns it into a double. 1.5e2 stays a double although it is whole, and
  // -0 becomes the signed integer 0. Too small a magnitude is rounded to 0.0 (1e-400), unlike
  // 1e400, which is an error in the test above.
  const Case cases[] = {
      {"18446744073709551615", Json(std::uint64_t{18446744073709551615ull})},
      {"-9223372036854775808", Json(std::int64_t{INT64_MIN})},
      {"-0", Json(std::int64_t{0})},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"1.5e2", Json(150.0)},
      {"1e-400", Json(0.0)},
      {"\"\\ud83d\\ude00 \\u00e9\\n\\/\"", Json("\xf0\x9f\x98\x80 \xc3\xa9\n/")},
      {"\"\xc3\xa9\xe2\x82\xac\"", Json("\xc3\xa9\xe2\x82\xac")},
      {" {\"b\":[true,false,null],\"a\":{}} ", Json::parse(R"({"b":[true,false,null],"a":{}})")},
      {std::string(128, '[') + std::string(128, ']'), Json()},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    // The null expected value only marks the nesting case, for which acceptance is the whole
    // check; 129 levels are refused in the syntax cases.
    if (c.expected.is_null() && c.text.starts_with("[")) continue;  // depth 128 is accepted
    EXPECT_EQ(*r, c.expected) << c.text;
    // Json equality compares numbers across kinds, so 150 equals 150.0; the type has to be checked
    // separately.
    EXPECT_EQ(r->type(), c.expected.type()) << c.text;
  }
  EXPECT_TRUE(parse_json("-5")->is_number_integer());
  // is_number_integer is true for signed and unsigned integers alike, so this second check is what
  // shows that -5 is held as signed.
  EXPECT_FALSE(parse_json("-5")->is_number_unsigned());
  EXPECT_TRUE(parse_json("5")->is_number_unsigned());
}

// Values built in code may hold non-negative numbers as signed ones.
TEST(JsonRead, unsigned_readers_accept_signed_values_in_range) {
  EXPECT_EQ(*read_u16(Json(std::int64_t{5})), 5);
  EXPECT_EQ(*read_u32(Json(5)), 5u);
  // 70000 is past 65535, the largest u16. It must be refused with the range message rather than
  // wrapped to 4464.
  EXPECT_EQ(read_u16(Json(70000)).error(), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read_u64(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
}

// Stored records: a known field written twice is an error; in IPC requests the last value wins.
TEST(JsonRead, duplicate_keys_differ_between_stored_records_and_requests) {
  const std::string text = R"({"a":"first","b":1,"a":"second","x":1,"x":2})";
  auto stored = parse_json(text);
  ASSERT_TRUE(stored.has_value());
  // Opening succeeds although a is repeated: the duplicate is reported when that field is asked
  // for.
  auto reader = FieldReader::open(*stored, "Rec", 2);
  ASSERT_TRUE(reader.has_value());
  auto a = reader->text("a");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "duplicate field `a`");
  // Fields given once still read, and an unknown key given twice is ignored.
  auto again = FieldReader::open(*stored, "Rec", 2);
  EXPECT_EQ(*again->u64("b"), 1u);
  // Both values are kept in order, so the text writes back as it was read.
  EXPECT_EQ(json_text(*stored), text);

  auto request = parse_ipc_json(text);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ((*request)["a"], "second");
  // Five members collapse to the three keys a, b and x.
  EXPECT_EQ(request->size(), 3u);
  auto r2 = FieldReader::open(*request, "Rec", 2);
  EXPECT_EQ(*r2->text("a"), "second");
}

TEST(JsonRead, objects_of_many_keys_keep_order_and_duplicate_rules) {
  // Past a few keys the reader looks keys up through an index; the rules stay the same.
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats one key from near the start and the very last one, so the lookup has to find both old
  // and recent keys among 200,000.
  text += R"("k7":"again","k199999":"last"})";
  const auto begin = std::chrono::steady_clock::now();
  auto request = parse_ipc_json(text);
  auto stored = parse_json(text);
  // Scanning the object for each key took minutes here; a linear read takes well under a second.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  ASSERT_TRUE(request.has_value()) << request.error();
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_EQ(request->size(), 200000u);
  EXPECT_EQ(request->begin().key(), "k0");
  EXPECT_EQ(std::prev(request->end()).key(), "k199999");
  EXPECT_EQ((*request)["k7"], "again");
  EXPECT_EQ((*request)["k199999"], "last");
  EXPECT_EQ((*request)["k123456"], 123456);
  // The stored form keeps both extra copies: 200,000 + 2 members.
  ASSERT_EQ(stored->size(), 200002u);
  EXPECT_TRUE(has_duplicate_key(*stored, "k7"));
  EXPECT_FALSE(has_duplicate_key(*stored, "k8"));
  EXPECT_EQ(json_text(*stored), text);
}

// One name written 200,000 times (among others): each lookup scanned every earlier copy, 17 s for
// 20,000 copies. The rules hold: stored values keep every copy in order and report the record's field
// as a duplicate, requests keep the last.
TEST(JsonRead, a_name_repeated_many_times_is_read_in_linear_time) {
  std::string text = R"({"first":0,)";
  // An extra b follows each thousandth a (i = 0, 1000, ..., 199000), which makes 200 copies of b
  // mixed in among the copies of a.
  for (int i = 0; i < 200000; ++i) text += "\"a\":" + std::to_string(i) + (i % 1000 == 0 ? ",\"b\":1," : ",");
  text += R"("last":1})";
  const auto begin = std::chrono::steady_clock::now();
  auto stored = parse_json(text);
  auto request = parse_ipc_json(text);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_TRUE(request.has_value()) << request.error();
  // 200,000 copies of a, 200 of b, plus first and last: 200,202 members.
  EXPECT_EQ(stored->size(), 200000u + 200u + 2u);
  // find stops at the first copy, which holds 0, although the last one holds 199999.
  EXPECT_EQ(stored->find("a")->get<int>(), 0);
  EXPECT_EQ(json_text(*stored), text);
  auto reader = FieldReader::open(*stored, "Rec", 2);
  EXPECT_EQ(*reader->u64("first"), 0u);
  EXPECT_EQ(reader->u64("a").error(), "duplicate field `a`");
  // A repeated key keeps the place of its first copy and takes the value of its last: a stays
  // ahead of b, though the final a is written after the final b.
  EXPECT_EQ(json_text(*request), R"({"first":0,"a":199999,"b":1,"last":1})");
}

TEST(JsonRead, request_byte_lists_are_held_compactly_and_expand_back) {
  std::string big = "[";
  // The values run 0 to 255 and start again, so index 255 holds 255, index 256 holds 0 and index
  // 299 holds 43.
  for (int i = 0; i < 300; ++i) big += (i ? "," : "") + std::to_string(i % 256);
  big += "]";
  // The mixed and neg lists are the same 300 bytes with the closing bracket cut off and one value
  // outside 0 to 255 added. The misfit comes last, after a long run that would qualify as bytes,
  // so these cases show that the result is an ordinary array of 301 elements with the earlier
  // values intact.
  auto parsed = parse_ipc_json(R"({"bytes":)" + big + R"(,"small":[1,2,3],"mixed":)" +
                               big.substr(0, big.size() - 1) + R"(,256],"neg":)" + big.substr(0, big.size() - 1) +
                               R"(,-1]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Json& v = *parsed;
  ASSERT_TRUE(v["bytes"].is_binary());
  EXPECT_EQ(v["bytes"].get_binary().size(), 300u);
  EXPECT_EQ(v["bytes"].get_binary()[255], 255);
  EXPECT_EQ(v["bytes"].get_binary()[256], 0);
  EXPECT_TRUE(v["small"].is_array());  // short lists stay ordinary arrays
  ASSERT_TRUE(v["mixed"].is_array());
  EXPECT_EQ(v["mixed"].size(), 301u);
  EXPECT_EQ(v["mixed"][300], 256);
  EXPECT_EQ(v["mixed"][299], 299 % 256);
  ASSERT_TRUE(v["neg"].is_array());
  EXPECT_EQ(v["neg"][300], -1);
  EXPECT_TRUE(contains_byte_array(v));

  // expand_byte_arrays changes its argument in place, so it works on a copy and v keeps its
  // compact form.
  Json copy = v;
  expand_byte_arrays(copy);
  EXPECT_FALSE(contains_byte_array(copy));
  ASSERT_TRUE(copy["bytes"].is_array());
  EXPECT_EQ(copy["bytes"].size(), 300u);
  EXPECT_EQ(copy["bytes"][255], 255);
  // A binary value never equals an array, so this also proves that the expanded list matches what
  // the plain parser builds.
  EXPECT_EQ(copy["bytes"], Json::parse(big));

  // Stored values are never compacted.
  EXPECT_TRUE(parse_json(big)->is_array());
}

// One row of the scalar table: the JSON text to parse, the name of a branch in run_reader, and the
// exact error expected.
struct ReaderCase {
  std::string json;
  std::string reader;
  std::string error;  // empty: accepted
};

// Throws the value away and keeps the error, so that readers with different result types can share
// the single return type of run_reader.
template <class T>
Result<void> drop(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

// Picks the reader by the name given in a table row. An unknown name returns an error of its own,
// so a misspelt row fails the test instead of passing unnoticed.
Result<void> run_reader(const std::string& reader, const Json& v) {
  if (reader == "u8") return drop(read_unsigned_byte(v));
  if (reader == "u16") return drop(read_u16(v));
  if (reader == "u32") return drop(read_u32(v));
  if (reader == "u64") return drop(read_u64(v));
  if (reader == "i64") return drop(read_i64(v));
  if (reader == "f64") return drop(read_f64(v));
  if (reader == "string") return drop(read_string(v));
  if (reader == "bool") return drop(read_bool(v));
  if (reader == "list") return drop(read_string_list(v));
  // Two lists, because the error wording depends on the number of variants: a single one gives
  // "expected `accept`", several give "expected one of" and the list.
  static constexpr std::string_view one[] = {"accept"};
  static constexpr std::string_view three[] = {"accept", "maybe", "decline"};
  if (reader == "enum1") return drop(read_enum(v, one));
  if (reader == "enum3") return drop(read_enum(v, three));
  return fail("no reader " + reader);
}

TEST(JsonRead, scalar_readers_check_types_and_ranges) {
  // Rows sit on either side of the limits, such as 255 and 256 for u8. Integer readers refuse a
  // floating point value even when it is whole (2.0), whereas f64 accepts the integer 1. A list
  // reports the error of its bad element, and variant names are case-sensitive.
  const ReaderCase cases[] = {
      {"255", "u8", ""},
      {"256", "u8", "invalid value: integer `256`, expected u8"},
      {"-1", "u8", "invalid value: integer `-1`, expected u8"},
      {"65535", "u16", ""},
      {"65536", "u16", "invalid value: integer `65536`, expected u16"},
      {"1.5", "u16", "invalid type: floating point `1.5`, expected u16"},
      {"2.0", "u16", "invalid type: floating point `2.0`, expected u16"},
      {"\"7\"", "u16", "invalid type: string \"7\", expected u16"},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", "u64", ""},
      {"-3", "u64", "invalid value: integer `-3`, expected u64"},
      {"9223372036854775807", "i64", ""},
      {"9223372036854775808", "i64", "invalid value: integer `9223372036854775808`, expected i64"},
      {"null", "i64", "invalid type: null, expected i64"},
      {"1", "f64", ""},
      {"true", "f64", "invalid type: boolean `true`, expected f64"},
      {"\"a\\\"b\"", "string", ""},
      {"5", "string", "invalid type: integer `5`, expected a string"},
      {"{}", "string", "invalid type: map, expected a string"},
      {"[]", "bool", "invalid type: sequence, expected a boolean"},
      {"[\"a\",\"b\"]", "list", ""},
      {"[\"a\",1]", "list", "invalid type: integer `1`, expected a string"},
      {"\"a\"", "list", "invalid type: string \"a\", expected a sequence"},
      {"\"maybe\"", "enum3", ""},
      {"\"Maybe\"", "enum3", "unknown variant `Maybe`, expected one of `accept`, `maybe`, `decline`"},
      {"\"no\"", "enum1", "unknown variant `no`, expected `accept`"},
      {"3", "enum3", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.json);
    // The JSON itself must parse; the errors under test come from the typed readers alone.
    ASSERT_TRUE(v.has_value()) << c.json;
    auto r = run_reader(c.reader, *v);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.reader << " " << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.reader << " " << c.json;
      EXPECT_EQ(r.error(), c.error) << c.reader << " " << c.json;
    }
  }
}

// A record of three fields: name (text), count (u16), note (optional text).
Result<std::string> read_rec(const Json& v) {
  auto r = TRY(FieldReader::open(v, "Rec", 3));
  auto name = TRY(r.text("name"));
  auto count = TRY(r.u16("count"));
  auto note = TRY(r.opt_text("note"));
  // A missing note and a null one both come out as "-", which makes the two cases look the same in
  // the expected text.
  return name + "/" + std::to_string(count) + "/" + note.value_or("-");
}

TEST(JsonRead, records_read_from_objects_or_arrays) {
  // An array may stop before the optional note, so [\"a\",2] reads as a/2/-, but [\"a\"] ends
  // before the required count and fails with its length. A fourth element is refused, whereas an
  // unknown key in an object is ignored.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"a","count":2,"note":"n"})", "a/2/n"},
      {R"({"count":2,"name":"a","extra":[1,2]})", "a/2/-"},
      {R"({"name":"a","count":2,"note":null})", "a/2/-"},
      {R"(["a",2,"n"])", "a/2/n"},
      {R"(["a",2])", "a/2/-"},
      {R"({"count":2})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","count":1,"note":5})", "invalid type: integer `5`, expected a string"},
      {R"(["a"])", "invalid length 1, expected struct Rec with 3 elements"},
      {R"(["a",2,"n",4])", "invalid length 4, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct Rec"},
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name`"},
  };
  for (const auto& [text, expected] : cases) {
    auto v = parse_json(text);
    ASSERT_TRUE(v.has_value()) << text;
    auto r = read_rec(*v);
    // Success and failure are compared as one string, so a record that reads when it should fail
    // shows its value in the failure message.
    EXPECT_EQ(r ? *r : r.error(), expected) << text;
  }
}

TEST(JsonRead, stored_record_errors_carry_the_end_position) {
  EXPECT_EQ(stored_value_error(R"({"count":2})", "missing field `name`"), "missing field `name` at line 1 column 11");
  EXPECT_EQ(stored_value_error("{\n  \"a\": 1\n}\n", "missing field `b`"), "missing field `b` at line 3 column 1");
  EXPECT_EQ(stored_value_error("", "x"), "x at line 1 column 0");
}

}  // namespace
}  // namespace tevra
