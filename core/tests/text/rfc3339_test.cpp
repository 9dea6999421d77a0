#include <gtest/gtest.h>

#include "corvanta/text/rfc3339.h"

namespace corvanta::text {
namespace {

TEST(Rfc3339, ParseAndFormatForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02t03:04:05.123456z", "2024-01-02T03:04:05.123456Z"},
      {"2024-01-02 03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.000000001Z", "2024-01-02T03:04:05.000000001Z"},
      {"2024-01-02T03:04:05.100000Z", "2024-01-02T03:04:05.100Z"},
      {"2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05.500Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2024-01-01T23:30:00-00:45", "2024-01-02T00:15:00Z"},
      {"2024-05-06T07:08:09+02:00", "2024-05-06T05:08:09Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},  // a leap second lands on the next second
      {"2024-02-30T00:00:00Z", nullptr},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-01-02T24:00:00Z", nullptr},
      {"2024-01-02T03:60:00Z", nullptr},
      {"2024-01-02T03:04:05", nullptr},
      {"2024-01-02 03:04", nullptr},
      {"2024-01-02T03:04:05.Z", nullptr},
      {"2024-01-02T03:04:05Zjunk", nullptr},
      {"2024-01-02T03:04:05+0100", nullptr},
      {"2024-01-02T03:04:05+24:00", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(t) << c.in;
    } else {
      ASSERT_TRUE(t) << c.in;
      EXPECT_EQ(format_rfc3339(*t), c.out);
    }
  }
}

TEST(Rfc3339, FormatsEpochAndFractions) {
  using namespace std::chrono;
  EXPECT_EQ(format_rfc3339(Timestamp{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(Timestamp{milliseconds{1'250}}), "1970-01-01T00:00:01.250Z");
  EXPECT_EQ(format_rfc3339(Timestamp{microseconds{1}}), "1970-01-01T00:00:00.000001Z");
  EXPECT_EQ(format_rfc3339(Timestamp{nanoseconds{-1}}), "1969-12-31T23:59:59.999999999Z");
  // what is written reads back to the same instant
  const Timestamp t = sys_days{year{2031} / 7 / 14} + hours{21} + nanoseconds{123'456'789};
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
}

}  // namespace
}  // namespace corvanta::text
