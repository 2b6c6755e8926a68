/*
 * Converts between Time values and RFC 3339 text. Both directions work through day counts since
 * 1970-01-01. Formatting takes the local seconds (unixSec plus offsetSec), splits them into a day
 * and a second of that day, turns the day into a calendar date with civilFromDays, and writes each
 * field zero-padded. Parsing reads the fields left to right with two lambdas that consume a
 * string_view, checks their ranges, then rebuilds unixSec with daysFromCivil and subtracts the
 * offset. floorDiv makes instants before 1970 round toward minus infinity, so the second of day
 * always stays in 0..86399.
 */
#include "util/time.h"

#include <cstdio>

namespace quorlen {
namespace {

constexpr int64_t kSecPerDay = 86400;

// Division that rounds toward minus infinity, where C++ "/" truncates toward zero. For example,
// floorDiv(-1, 86400) is -1 rather than 0, so one second before 1970 falls on the previous day. b
// must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as months 11 and 12 of the previous year, so a leap day always
  // falls at the end of the shifted year. The year is then split into 400-year eras of 146097 days
  // each.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of a year that starts on March 1. For m=3, d=1 this gives (0+2)/5+0 = 0. For m=1, d=1 it
  // gives (153*10+2)/5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked check for 1970-01-01: y becomes 1969, era=4, yoe=369, doy=306, and
  // doe=134685+92-3+306=135080. Then 584388+135080-719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Inverse of daysFromCivil. It moves day 0 to the March-based epoch, finds the 400-year era and
// the day within it, then the year of the era. The 1460, 36524 and 146096 terms remove the leap
// days before dividing by 365.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // The year is one higher for January and February, because the computed year began in March.
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1..12 or kDays is indexed out of range. parseRFC3339 checks the month before it
  // calls this.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Checks the bounds itself, so callers can look past the end of the view without testing its size
// first.
bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

void appendPadded(std::string& out, int64_t v, int width) {
  char buf[32];
  // "%0*lld" pads with zeros to at least width characters. A wider value is written whole, so a
  // year of 12345 would print five digits, which is one reason formatRFC3339 limits years.
  int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out.append(buf, static_cast<size_t>(n));
}

// The text quotes the whole input, for example: bad time "2024-13-01T00:00:00Z": month out of
// range.
Error badTime(std::string_view s, std::string_view why) {
  std::string t = "bad time \"";
  t += s;
  t += "\": ";
  t += why;
  return Error::New(std::move(t));
}

}  // namespace

// Using floorDiv keeps nsec in 0..999999999 for negative input. For example, ns = -1 gives unixSec
// -1 and nsec 999999999. offsetSec keeps its default of 0.
Time Time::fromUnixNanos(int64_t ns) {
  Time t;
  t.unixSec = floorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - t.unixSec * 1000000000);
  return t;
}

Result<std::string> formatRFC3339(const Time& t) {
  // Date and clock fields are printed in the zone the time was written in, not in UTC.
  const int64_t local = t.unixSec + t.offsetSec;
  const int64_t days = floorDiv(local, kSecPerDay);
  const int64_t sod = local - days * kSecPerDay;
  const Civil c = civilFromDays(days);
  // Keeps the year within the four digits that appendPadded is asked for.
  if (c.year < 0 || c.year > 9999) {
    return Error::New("time year " + std::to_string(c.year) + " is outside 0..9999");
  }
  std::string out;
  out.reserve(40);
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, sod / 3600, 2);
  out += ':';
  appendPadded(out, sod / 60 % 60, 2);
  out += ':';
  appendPadded(out, sod % 60, 2);
  // Example: nsec 500000000 pads to "500000000" and is trimmed to "5", giving ".5". When nsec is
  // zero, no fraction is written at all.
  if (t.nsec != 0) {
    std::string frac;
    appendPadded(frac, t.nsec, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSec == 0) {
    out += 'Z';
    return out;
  }
  // Whole minutes of the offset; seconds of an odd offset are not shown.
  int64_t zone = t.offsetSec / 60;
  // Division truncates toward zero, so -19800 s gives zone -330 and prints "-05:30". An offset of
  // -59..-1 seconds gives zone 0 and prints "+00:00", not "Z".
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  appendPadded(out, zone / 60, 2);
  out += ':';
  appendPadded(out, zone % 60, 2);
  return out;
}

// The reading accepts what the service's own parser accepts: a one-digit
// hour, "," as the decimal mark, any number of fraction digits (those past
// the ninth are dropped), and any two-digit offset hours and minutes.
Result<Time> parseRFC3339(std::string_view s) {
  std::string_view v = s;
  // num reads exactly n digits. It checks all n before converting, so on failure it leaves both v
  // and out untouched. lit consumes one expected character.
  auto num = [&](size_t n, int64_t& out) {
    for (size_t i = 0; i < n; ++i) {
      if (!isDigit(v, i)) return false;
    }
    out = 0;
    for (size_t i = 0; i < n; ++i) out = out * 10 + (v[i] - '0');
    v.remove_prefix(n);
    return true;
  };
  auto lit = [&](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day) || !lit('T')) {
    return badTime(s, "want YYYY-MM-DDThh:mm:ss and a zone");
  }
  // The hour takes two digits only when the second character is a digit. "T7:05:00" reads hour 7,
  // while "T07:05:00" reads 07.
  if (!num(isDigit(v, 1) ? 2 : 1, hour) || !lit(':') || !num(2, minute) || !lit(':') || !num(2, second)) {
    return badTime(s, "want YYYY-MM-DDThh:mm:ss and a zone");
  }
  // num only yields non-negative values, so only the upper bounds of hour, minute and second need
  // checking.
  if (month < 1 || month > 12) return badTime(s, "month out of range");
  if (hour > 23) return badTime(s, "hour out of range");
  if (minute > 59) return badTime(s, "minute out of range");
  if (second > 59) return badTime(s, "second out of range");
  int64_t nsec = 0;
  // A fraction is read only when the mark is followed by a digit. A bare "." is left for the zone
  // check, which rejects it. Missing digits count as zeros, so ".5" gives 500000000. Digits past
  // the ninth are consumed but ignored.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v, 1)) {
    size_t n = 1;
    while (isDigit(v, n)) ++n;
    for (size_t i = 1; i < 10; ++i) nsec = nsec * 10 + (i < n ? v[i] - '0' : 0);
    v.remove_prefix(n);
  }
  int64_t offset = 0;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    int64_t oh, om;
    // Checks the length, the sign and the colon position before reading the digits, so "+5:30"
    // fails here. The size test also keeps v[3] in range.
    if (v.size() < 6 || (v[0] != '+' && v[0] != '-') || v[3] != ':') {
      return badTime(s, "want a zone: Z or +hh:mm or -hh:mm");
    }
    const bool neg = v[0] == '-';
    v.remove_prefix(1);
    if (!num(2, oh) || !lit(':') || !num(2, om)) return badTime(s, "want a zone: Z or +hh:mm or -hh:mm");
    // The offset's hours and minutes are not range-checked: "+99:99" gives (99*60+99)*60 seconds.
    offset = (oh * 60 + om) * 60;
    if (neg) offset = -offset;
  }
  if (!v.empty()) return badTime(s, "extra text after the zone");
  // The day is checked last, against the parsed year: 2023-02-29 fails and 2024-02-29 passes.
  if (day < 1 || day > daysIn(static_cast<int>(month), year)) return badTime(s, "day out of range");
  Time t;
  // Subtracting the offset turns the written local time into UTC. offsetSec is kept so that
  // formatRFC3339 writes the same zone back.
  t.unixSec = daysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * kSecPerDay + hour * 3600 +
              minute * 60 + second - offset;
  t.nsec = static_cast<int32_t>(nsec);
  t.offsetSec = static_cast<int32_t>(offset);
  return t;
}

}  // namespace quorlen
