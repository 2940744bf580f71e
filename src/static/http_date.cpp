/*
 * Converts between Unix seconds and the text of HTTP dates with its own calendar arithmetic.
 * Parsing picks one of three layouts by where the comma stands, walks the text with a Reader whose
 * first failure sticks, and lets toSeconds check the ranges of the collected Fields. Formatting
 * goes the other way, from a day number through civilFromDays to fixed-width text. The clock
 * matters only for two-digit years.
 */
#include "static/http_date.hpp"

#include <ctime>

namespace tileproxy::http {
namespace {

constexpr std::string_view kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts a leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 6 November gives (153 * 8 + 2) / 5 + 6 - 1 = 250.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// The inverse of daysFromCivil, for days before 1970 too.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days so that the last day of a leap year stays in it: day 1460
  // gives (1460 - 1) / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, which the return below moves into
  // the next calendar year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, as it indexes the table.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kLen[m - 1];
}

// Rounds down where C++ division rounds toward zero: floorDiv(-1, 86400) is -1, the day before the
// epoch.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// A cursor over the text being parsed; every step fails softly.
struct Reader {
  std::string_view s;
  size_t i = 0;
  bool ok = true;

  void lit(std::string_view want) {
    // ok is tested first because a failed digits may leave i beyond the end, where substr would
    // throw.
    if (ok && s.substr(i, want.size()) == want) i += want.size();
    else ok = false;
  }
  // Takes exactly n digits, with no sign or padding; 0 on failure.
  unsigned digits(size_t n) {
    unsigned v = 0;
    for (size_t k = 0; k < n && ok; ++k, ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') ok = false;
      else v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return ok ? v : 0;
  }
  // Index of the name at the cursor in the list, or -1.
  template <size_t N>
  int name(const std::string_view (&names)[N]) {
    if (!ok) return -1;
    for (size_t k = 0; k < N; ++k) {
      if (s.substr(i, names[k].size()) == names[k]) {
        i += names[k].size();
        return static_cast<int>(k);
      }
    }
    ok = false;
    return -1;
  }
  bool atEnd() const { return ok && i == s.size(); }
};

struct Fields {
  int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

void timeOfDay(Reader& r, Fields& f) {
  f.hour = r.digits(2);
  r.lit(":");
  f.minute = r.digits(2);
  r.lit(":");
  f.second = r.digits(2);
}

std::optional<int64_t> toSeconds(const Fields& f) {
  // The month is checked before daysInMonth uses it as an index.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysInMonth(f.year, f.month)) return std::nullopt;
  // 60 is a leap second: counted as the last second of its minute.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  unsigned sec = f.second == 60 ? 59 : f.second;
  // For 1994-11-06 08:49:37 this is 9075 * 86400 + 31777 = 784111777.
  return daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + sec;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> parseFixdate(std::string_view text) {
  Reader r{text};
  Fields f;
  r.name(kDays);
  r.lit(", ");
  f.day = r.digits(2);
  r.lit(" ");
  // An unknown month name gives -1 and so month 0, but atEnd refuses the text before that is used.
  f.month = static_cast<unsigned>(r.name(kMonths) + 1);
  r.lit(" ");
  f.year = r.digits(4);
  r.lit(" ");
  timeOfDay(r, f);
  r.lit(" GMT");
  if (!r.atEnd()) return std::nullopt;
  return toSeconds(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<int64_t> parseRFC850(std::string_view text, int64_t now) {
  Reader r{text};
  Fields f;
  r.name(kLongDays);
  r.lit(", ");
  f.day = r.digits(2);
  r.lit("-");
  f.month = static_cast<unsigned>(r.name(kMonths) + 1);
  r.lit("-");
  unsigned yy = r.digits(2);
  r.lit(" ");
  timeOfDay(r, f);
  r.lit(" GMT");
  if (!r.atEnd()) return std::nullopt;
  int64_t nowYear = civilFromDays(floorDiv(now, 86400)).year;
  // Puts the two digits in the current century, then steps back if that is over 50 years ahead: in
  // 2024, "94" becomes 2094 and then 1994.
  int64_t year = floorDiv(nowYear, 100) * 100 + yy;
  if (year > nowYear + 50) year -= 100;
  // Only a clock outside the years an HTTP date can hold gets here; its
  // seconds may not even fit.
  if (year < 0 || year > 9999) return std::nullopt;
  f.year = year;
  return toSeconds(f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> parseAsctime(std::string_view text) {
  Reader r{text};
  Fields f;
  r.name(kDays);
  r.lit(" ");
  f.month = static_cast<unsigned>(r.name(kMonths) + 1);
  r.lit(" ");
  // A one-digit day is padded with a second space.
  if (r.ok && r.i < text.size() && text[r.i] == ' ') {
    ++r.i;
    f.day = r.digits(1);
  } else {
    f.day = r.digits(2);
  }
  r.lit(" ");
  timeOfDay(r, f);
  r.lit(" ");
  f.year = r.digits(4);
  if (!r.atEnd()) return std::nullopt;
  return toSeconds(f);
}

}  // namespace

// Writes 29 characters and no NUL; on false, out is untouched.
bool FormatHTTPDate(int64_t t, char* out) {
  // Day and second of day without forming days * 86400, which overflows near the limits.
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  // Division truncates, so t = -1 gives day 0 and second -1, turned here into day -1 and second
  // 86399.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  Civil c = civilFromDays(days);
  if (c.year < 0 || c.year > 9999) return false;
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder keeps the sign: day -5 gives -1, hence 6, a Saturday.
  if (wd < 0) wd += 7;
  char* p = out;
  for (char ch : kDays[wd]) *p++ = ch;
  *p++ = ',';
  *p++ = ' ';
  put2(p, c.day);
  p += 2;
  *p++ = ' ';
  for (char ch : kMonths[c.month - 1]) *p++ = ch;
  *p++ = ' ';
  put2(p, static_cast<unsigned>(c.year / 100));
  put2(p + 2, static_cast<unsigned>(c.year % 100));
  p += 4;
  *p++ = ' ';
  put2(p, static_cast<unsigned>(secs / 3600));
  p[2] = ':';
  put2(p + 3, static_cast<unsigned>(secs / 60 % 60));
  p[5] = ':';
  put2(p + 6, static_cast<unsigned>(secs % 60));
  p += 8;
  for (char ch : std::string_view(" GMT")) *p++ = ch;
  return true;
}

// Empty when the year falls outside 0..9999.
std::string FormatHTTPDate(int64_t t) {
  char buf[kHTTPDateLength];
  if (!FormatHTTPDate(t, buf)) return {};
  return std::string(buf, kHTTPDateLength);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text, int64_t now) {
  // The forms tell themselves apart by what follows the day name.
  size_t comma = text.find(',');
  // Short day names have three letters and long ones at least six; the asctime form has no comma.
  if (comma == 3) return parseFixdate(text);
  if (comma != std::string_view::npos) return parseRFC850(text, now);
  return parseAsctime(text);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  return ParseHTTPDate(text, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace tileproxy::http
