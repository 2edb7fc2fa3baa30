// Local times past a zone file's last transition follow the file's closing
// rule, whether the file lists transitions up to 2037 (the system's zone
// database) or stops early (slim files); TZ may also be a rule itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mail/invite/ics_time.h"
#include "mail/invite/tz_rule.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

void put32(std::string& out, std::int64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put64(std::string& out, std::int64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

struct ZoneType {
  std::int32_t offset;
  bool dst;
  std::uint8_t name_at;
};

// A version 2 zone file as a slim compiler writes it: an empty first block,
// the transitions that the rule can't give, then the rule.
std::string slim_zone(const std::vector<std::pair<std::int64_t, std::uint8_t>>& transitions,
                      const std::vector<ZoneType>& types, const std::string& names, const std::string& rule) {
  auto header = [](std::string& out, std::size_t timecnt, std::size_t typecnt, std::size_t charcnt) {
    out += "TZif2";
    out.append(15, '\0');
    for (std::size_t c : {std::size_t{0}, std::size_t{0}, std::size_t{0}, timecnt, typecnt, charcnt})
      put32(out, static_cast<std::int64_t>(c));
  };
  std::string out;
  header(out, 0, 1, 1);
  out.append(6, '\0');  // one type: UTC
  out.push_back('\0');  // its empty name
  header(out, transitions.size(), types.size(), names.size());
  for (const auto& [at, type] : transitions) put64(out, at);
  for (const auto& [at, type] : transitions) out.push_back(static_cast<char>(type));
  for (const auto& t : types) {
    put32(out, t.offset);
    out.push_back(t.dst ? '\1' : '\0');
    out.push_back(static_cast<char>(t.name_at));
  }
  out += names;
  out += "\n" + rule + "\n";
  return out;
}

TEST(TzRule, ParsesRulesAndRefusesOthers) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t std_offset;
    std::optional<std::int32_t> dst_offset;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, 3600, 7200},
      {"<+0330>-3:30", true, 12600, std::nullopt},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", true, -10800, -7200},
      {"EST5EDT4,J60/2,300/25", true, -18000, -14400},
      {"UTC0", true, 0, std::nullopt},
      {"", false, 0, std::nullopt},
      {"CE-1", false, 0, std::nullopt},
      {"CET", false, 0, std::nullopt},
      {"CET-1CEST,M3.5.0", false, 0, std::nullopt},
      {"CET-1CEST,M13.5.0,M10.5.0", false, 0, std::nullopt},
      {"CET-1CEST,M3.5.0,M10.5.0/3x", false, 0, std::nullopt},
      {"<+03-3", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto rule = parse_tz_rule(c.text);
    ASSERT_EQ(rule.has_value(), c.ok) << c.text;
    if (!rule) continue;
    EXPECT_EQ(rule->std_offset, c.std_offset) << c.text;
    EXPECT_EQ(rule->dst_offset, c.dst_offset) << c.text;
  }
}

struct TimeCase {
  const char* text;
  std::optional<std::string_view> tzid;
  std::optional<std::int64_t> want;
};

TEST(TzRule, SystemZonesPastTheirLastTransition) {
  const std::filesystem::path zi = "/usr/share/zoneinfo";
  if (!std::filesystem::exists(zi / "Europe/Berlin")) GTEST_SKIP() << "no zone database";
  const TimeCase cases[] = {
      {"20400710T120000", "Europe/Berlin", 2225527200000},      // summer time
      {"20400110T120000", "Europe/Berlin", 2209806000000},      // winter time
      {"20400325T023000", "Europe/Berlin", std::nullopt},       // skipped by the spring change
      {"20500704T120000", "America/New_York", 2540563200000},   // EDT
      {"20450115T120000", "Australia/Sydney", 2368054800000},   // southern summer
      {"20450715T120000", "Australia/Sydney", 2383696800000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ics_time_in(c.text, c.tzid, zi, zi / "Etc/UTC"), c.want) << c.text << " " << *c.tzid;
  }
}

TEST(TzRule, SlimZoneFiles) {
  test::TempDir dir;
  const auto zi = dir.path();
  std::filesystem::create_directories(zi / "Test");
  // Berlin's summer time of 1996 listed, everything later left to the rule.
  const auto berlin = slim_zone({{828234000, 1}, {846378000, 0}}, {{3600, false, 0}, {7200, true, 4}}, std::string("CET\0CEST\0", 9),
                                "CET-1CEST,M3.5.0,M10.5.0/3");
  // No transitions at all: the rule holds throughout.
  const auto eastern = slim_zone({}, {{-18000, false, 0}}, std::string("EST\0", 4), "EST5EDT,M3.2.0,M11.1.0");
  std::ofstream(zi / "Test/Berlin", std::ios::binary) << berlin;
  std::ofstream(zi / "Test/Eastern", std::ios::binary) << eastern;
  const TimeCase cases[] = {
      {"19960710T120000", "Test/Berlin", 836992800000},   // a listed transition
      {"20260710T120000", "Test/Berlin", 1783677600000},  // from the rule: CEST
      {"20260110T120000", "Test/Berlin", 1768042800000},  // CET
      {"20260329T023000", "Test/Berlin", std::nullopt},   // the gap
      {"20261025T023000", "Test/Berlin", 1792888200000},  // repeated: the earlier one
      {"20260704T120000", "Test/Eastern", 1783180800000},
      {"20260110T120000", "Test/Eastern", 1768064400000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ics_time_in(c.text, c.tzid, zi, zi / "none"), c.want) << c.text << " " << *c.tzid;
  }
  // The same file as the computer's own zone.
  EXPECT_EQ(parse_ics_time_in("20260710T120000", std::nullopt, zi, zi / "Test/Berlin"), 1783677600000);
}

TEST(TzRule, TzVariableGivenAsRule) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* tz;
    const char* text;
    std::optional<std::int64_t> want;
  };
  std::vector<Case> cases = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "20260710T120000", 1783677600000},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "20260110T120000", 1768042800000},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "20260329T023000", std::nullopt},
      {"<+0330>-3:30", "20260710T120000", 1783672200000},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "20260115T120000", 1768438800000},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "20260715T120000", 1784080800000},
      {"XST5XDT", "20260704T120000", 1783180800000},  // no dates: the US rules
      {"Not/AZone", "20260710T120000", 1783684800000},  // unknown zone: UTC
  };
  if (std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
    cases.push_back({":Europe/Berlin", "20400710T120000", 2225527200000});
    cases.push_back({"Europe/Berlin", "20260110T120000", 1768042800000});
  }
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(parse_ics_time(c.text), c.want) << c.tz << " " << c.text;
  }
  if (old) ::setenv("TZ", old->c_str(), 1);
  else ::unsetenv("TZ");
}

}  // namespace
}  // namespace tevra
