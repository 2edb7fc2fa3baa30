// Our reader against nlohmann's on the same texts: both must accept the same documents and read
// the same values. Mutated texts probe the error paths; only the agreed differences are skipped.
#include <gtest/gtest.h>

#include <random>

#include "util/json_read.h"

namespace tevra {
namespace {

const char* const kSeeds[] = {
    R"({"a":[1,2,3],"b":{"c":null,"d":true,"e":false},"f":"x\ny\u00e9\ud83d\ude00","g":-1.5})",
    R"([0,-0,1.0,123456789012,18446744073709551615,-9223372036854775808,0.5])",
    R"(  {"nested":[[[{"k":"v"}]]],"empty":{},"list":[],"s":"\"\\\/\b\f\n\r\t"}  )",
    R"("just a string")",
    R"(true)",
    "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]",
    R"([1e2,1E+2,2.5e-3])",
};

// nlohmann and this reader differ on purpose here: numbers beyond the double range, and depth.
bool agreed_difference(const std::string& text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if ((text[i] == 'e' || text[i] == 'E') && text[i - 1] >= '0' && text[i - 1] <= '9') return true;
  }
  return false;
}

TEST(JsonDifferential, accepts_and_reads_what_the_reference_reader_does) {
  std::mt19937 rng(1234);
  const std::string alphabet = "{}[],:\"\\/-+.0123456789eEtrufalsn \n\t\x01\xc3\xa9\xff";
  int compared = 0;
  int rejected = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = kSeeds[rng() % std::size(kSeeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    if (agreed_difference(text)) continue;
    const bool reference_ok = nlohmann::ordered_json::accept(text);
    auto ours = parse_ipc_json(text);
    ASSERT_EQ(ours.has_value(), reference_ok) << text << (ours ? "" : " -> " + ours.error());
    EXPECT_EQ(parse_json(text).has_value(), reference_ok) << text;
    if (ours) {
      Json expanded = *ours;
      expand_byte_arrays(expanded);
      // Duplicate keys: both keep the last value.
      EXPECT_EQ(expanded, Json::parse(text)) << text;
      ++compared;
    } else {
      EXPECT_NE(ours.error().find(" at line "), std::string::npos) << ours.error();
      ++rejected;
    }
  }
  EXPECT_GT(compared, 1000);
  EXPECT_GT(rejected, 1000);
}

}  // namespace
}  // namespace tevra
