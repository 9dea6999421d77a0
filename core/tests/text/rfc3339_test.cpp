/*
 * Pins down how RFC 3339 text is parsed into a nanosecond Timestamp and written back. Tables feed
 * parse_rfc3339 and compare either the text format_rfc3339 makes of the result or the reason for
 * the refusal. Further checks go to timestamp_of, which joins whole seconds and a fraction, at
 * both ends of the 64-bit range. The rest covers instants before 1970, reading back what was
 * written, and the styles that choose the offset's spelling and the number of fraction digits.
 */
#include <gtest/gtest.h>

#include "corvanta/text/rfc3339.h"

namespace corvanta::text {
namespace {

TEST(Rfc3339, ParseAndFormatForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Output is in UTC, with the fraction in groups of three digits: .5 becomes .500 and .100000
  // becomes .100. An offset is subtracted and may change the date: 00:30 at +01:00 is 23:30 the
  // day before, and 23:30 at -00:45 is 00:15 the day after.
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

TEST(Rfc3339, RefusalsSayWhatWasWrong) {
  // Text that stops too soon differs from a wrong character: "05." ends early, while "05.Z" has a
  // letter where a digit belongs. A well-formed field with an impossible value is out of range,
  // and anything after a complete offset is trailing input.
  const std::pair<const char*, const char*> cases[] = {
      {"", "premature end of input"},
      {"2024-01-02", "premature end of input"},
      {"2024-01-02T03:04:05", "premature end of input"},
      {"2024-01-02T03:04:05.", "premature end of input"},
      {"2024-01-02T03:04:05+01", "premature end of input"},
      {"x024-01-02T03:04:05Z", "input contains invalid characters"},
      {"2024/01/02T03:04:05Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05.Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05+0100", "input contains invalid characters"},
      {"2024-01-02T03:04:05 UTC", "input contains invalid characters"},
      {"2024-13-02T03:04:05Z", "input is out of range"},
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2024-01-02T24:00:00Z", "input is out of range"},
      {"2024-01-02T03:04:61Z", "input is out of range"},
      {"2024-01-02T03:04:05+24:00", "input is out of range"},
      {"2024-01-02T03:04:05Zjunk", "trailing input"},
      {"2024-01-02T03:04:05+01:00:00", "trailing input"},
  };
  for (const auto& [in, why] : cases) {
    Rfc3339Error e{};
    EXPECT_FALSE(parse_rfc3339(in, e)) << in;
    EXPECT_EQ(to_string(e), why) << in;
  }
}

// The clock counts nanoseconds since 1970 in 64 signed bits: a date-time on
// either side of what it holds is out of range, never a wrapped-round time.
TEST(Rfc3339, RefusesWhatTheClockCannotHold) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused as out of range
  };
  // The limit applies to the instant after the offset, not to the written date. 00:47:16.854775807
  // on April 12 at +01:00 is exactly the last instant and passes, while the last instant's own
  // digits at -00:01 lie a minute beyond it and are refused. The lower end mirrors this.
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-11T23:47:16.854775808Z", nullptr},
      {"2262-04-11T23:47:17Z", nullptr},
      {"2262-04-12T00:00:00Z", nullptr},
      {"2262-04-12T00:47:16.854775807+01:00", "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-11T23:47:16.854775807-00:01", nullptr},
      {"2263-01-01T00:00:00Z", nullptr},
      {"4050-02-23T00:00:00Z", nullptr},
      {"9999-12-31T23:59:60Z", nullptr},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
      {"1677-09-21T00:12:43.145224191Z", nullptr},
      {"1677-09-21T00:12:43Z", nullptr},
      {"1677-09-20T23:12:43.145224192-01:00", "1677-09-21T00:12:43.145224192Z"},
      {"1677-09-21T00:12:43.145224192+00:01", nullptr},
      {"1677-01-01T00:00:00Z", nullptr},
      {"0000-01-01T00:00:00Z", nullptr},
  };
  for (const Case& c : cases) {
    Rfc3339Error why{};
    const auto t = parse_rfc3339(c.in, why);
    if (c.out == nullptr) {
      EXPECT_FALSE(t) << c.in;
      // The reason is checked too, so a refusal for bad syntax would not pass as a range error.
      EXPECT_EQ(to_string(why), "input is out of range") << c.in;
    } else {
      ASSERT_TRUE(t) << c.in;
      EXPECT_EQ(format_rfc3339(*t), c.out) << c.in;
    }
  }
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  EXPECT_EQ(timestamp_of(sys_seconds{seconds{9'223'372'036}}, nanoseconds{854'775'807}),
            Timestamp{nanoseconds{INT64_MAX}});
  EXPECT_FALSE(timestamp_of(sys_seconds{seconds{9'223'372'036}}, nanoseconds{854'775'808}));
  // About seven times the seconds the clock can hold, so multiplying by a billion before checking
  // would overflow.
  EXPECT_FALSE(timestamp_of(sys_seconds{seconds{65'643'652'800}}));
  // Before 1970 the seconds are rounded down and the fraction counts upward: -9,223,372,037 s plus
  // 0.145224192 s is -9,223,372,036.854775808 s, the lowest count. One nanosecond less no longer
  // fits, although the seconds are the same.
  EXPECT_EQ(timestamp_of(sys_seconds{seconds{-9'223'372'037}}, nanoseconds{145'224'192}),
            Timestamp{nanoseconds{INT64_MIN}});
  EXPECT_FALSE(timestamp_of(sys_seconds{seconds{-9'223'372'037}}, nanoseconds{145'224'191}));
  EXPECT_EQ(format_rfc3339(Timestamp{nanoseconds{INT64_MIN}}), "1677-09-21T00:12:43.145224192Z");
}

TEST(Rfc3339, FormatsEpochAndFractions) {
  using namespace std::chrono;
  EXPECT_EQ(format_rfc3339(Timestamp{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(Timestamp{milliseconds{1'250}}), "1970-01-01T00:00:01.250Z");
  EXPECT_EQ(format_rfc3339(Timestamp{microseconds{1}}), "1970-01-01T00:00:00.000001Z");
  // One nanosecond before the epoch belongs to the second before it, so the fraction is .999999999
  // and not a negative one.
  EXPECT_EQ(format_rfc3339(Timestamp{nanoseconds{-1}}), "1969-12-31T23:59:59.999999999Z");
  // what is written reads back to the same instant
  const Timestamp t = sys_days{year{2031} / 7 / 14} + hours{21} + nanoseconds{123'456'789};
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
}

TEST(Rfc3339, FormatsInTheStyleAskedFor) {
  using namespace std::chrono;
  using Offset = Rfc3339Style::Offset;
  const Timestamp whole = sys_days{year{2024} / 5 / 6} + hours{7} + minutes{8} + seconds{9};
  // Nine different digits, so a fraction cut at the wrong place shows in the text.
  const Timestamp fine = whole + nanoseconds{123'456'789};
  const Timestamp before_epoch{nanoseconds{-1}};
  struct Case {
    Timestamp t;
    Rfc3339Style style;
    const char* out;
  };
  // With no digit count the fraction is as long as the instant needs: none for whole, nine digits
  // for fine. A given count is exact, so six digits pad a whole second with zeros. The instant
  // before the epoch is cut within its own second, giving .999 and not the epoch itself.
  const Case cases[] = {
      {whole, {Offset::plus_zero}, "2024-05-06T07:08:09+00:00"},
      {fine, {Offset::plus_zero}, "2024-05-06T07:08:09.123456789+00:00"},
      {fine, {Offset::z, 0}, "2024-05-06T07:08:09Z"},
      {fine, {Offset::z, 3}, "2024-05-06T07:08:09.123Z"},  // cut off, not rounded
      {fine, {Offset::plus_zero, 6}, "2024-05-06T07:08:09.123456+00:00"},
      {fine, {Offset::z, 1}, "2024-05-06T07:08:09.1Z"},
      {whole, {Offset::z, 6}, "2024-05-06T07:08:09.000000Z"},
      {whole, {Offset::z, 9}, "2024-05-06T07:08:09.000000000Z"},
      {before_epoch, {Offset::z, 3}, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t, c.style), c.out);
    EXPECT_TRUE(parse_rfc3339(c.out)) << c.out;  // every style reads back
  }
  // A timestamp has nine fraction digits at most, so a tenth is refused with an exception rather
  // than padded, and so is a count of -2.
  EXPECT_THROW(format_rfc3339(whole, {Offset::z, 10}), std::invalid_argument);
  EXPECT_THROW(format_rfc3339(whole, {Offset::z, -2}), std::invalid_argument);
}

}  // namespace
}  // namespace corvanta::text
