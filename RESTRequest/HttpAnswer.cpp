/*
 * Turns the raw parts of an HTTP answer (status, date text, Retry-After value, error body) into
 * values the callers can act on. The date path is built from small strict parsers that return
 * nothing on the first mismatch: ParseHttpDate splits the text, picks a form by token count and
 * separators, and hands the fields to MakeTime, which checks ranges before DaysFromCivil does the
 * arithmetic. ParseRetryAfter tries plain seconds first and falls back to that date path.
 * ReadErrorDocument parses under the same limits as an ordinary answer. Nothing is remembered
 * between calls.
 */
#include "RESTRequest/HttpAnswer.h"

#include <kelvane/jsonlib/Json.h>
#include <ktxt/Text.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "RESTRequest/RestTransport.h"

namespace kelvane::aerotile {

namespace {

using kelvane::jsonlib::Value;

// Folds ASCII letters only, so matching month and zone names does not depend on the host's locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because this form of std::equal reads as many characters from `b`
// as `a` has.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day at the end of a year; January and
  // February therefore belong to the year before. 1970-01-01 becomes year 1969, era 4, yearOfEra
  // 369.
  year -= month <= 2 ? 1 : 0;
  // Integer division truncates toward zero; taking off 399 first makes a negative year round down,
  // so -1 gives era -1 and yearOfEra 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // March counts as month 0 and February as 11; adding -3 to an unsigned month wraps around to the
  // right value. For 1 January this is (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 from 0000-03-01 to
  // 1970-01-01: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Takes digits alone, with no sign or blank. The callers allow at most four digits, so the value
// cannot overflow.
std::optional<unsigned> ParseNumber(std::string_view text, std::size_t minDigits,
                                    std::size_t maxDigits) {
  if (text.size() < minDigits || text.size() > maxDigits) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

std::optional<unsigned> ParseMonth(std::string_view text) {
  static constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (EqualsNoCase(text, kMonths[i])) {
      return i + 1;
    }
  }
  return std::nullopt;
}

// Used for the weekday, which has to consist of letters but is not compared with the date. The
// cast matters because std::isalpha is undefined for negative char values.
bool IsWord(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
  });
}

// "HH:MM:SS" as seconds of the day.
std::optional<std::int64_t> ParseClock(std::string_view text) {
  // The length test comes first, so that the indexes and substrings below stay inside the text.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') {
    return std::nullopt;
  }
  const auto h = ParseNumber(text.substr(0, 2), 2, 2);
  const auto m = ParseNumber(text.substr(3, 2), 2, 2);
  const auto s = ParseNumber(text.substr(6, 2), 2, 2);
  // 60 allows a leap second.
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) {
    return std::nullopt;
  }
  // "08:49:37" gives 28800 + 2940 + 37 = 31777; "23:59:60" gives 86400, the first second of the
  // next day.
  return std::int64_t{*h} * 3600 + std::int64_t{*m} * 60 + *s;
}

std::optional<std::int64_t> MakeTime(std::int64_t year, unsigned month, unsigned day,
                                     std::int64_t secondsOfDay) {
  static constexpr std::array<unsigned, 12> kDays = {31, 29, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  // The month has to be tested before the day, since it indexes kDays.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) {
    return std::nullopt;
  }
  // 6 November 1994 is day 9075, so with 31777 seconds the result is 784111777.
  return DaysFromCivil(year, month, day) * 86400 + secondsOfDay;
}

}  // namespace

// The choice of Throttled has an effect beyond the message: SendWithRetries waits and tries again
// for that kind, while the other kinds end the request at once.
ServiceErrorKind KindOfHttpStatus(long status) {
  switch (status) {
    case 400:
      return ServiceErrorKind::BadRequest;
    case 401:
    case 403:
      return ServiceErrorKind::KeyRefused;
    case 404:
      return ServiceErrorKind::NotFound;
    case 429:
    case 503:
      return ServiceErrorKind::Throttled;
    default:
      return ServiceErrorKind::ServiceFailure;
  }
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  // Tokens split at blanks and commas; RFC 850's date is one token "06-Nov-94".
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == ',' || text[i] == '\t') {
      if (i > start) {
        // No form has more than six tokens, so a ninth one ends the scan early and keeps the list
        // short for long input.
        if (tokens.size() == 8) {
          return std::nullopt;
        }
        tokens.push_back(text.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  const auto isZone = [](std::string_view zone) {
    return EqualsNoCase(zone, "GMT") || EqualsNoCase(zone, "UTC");
  };
  if (tokens.size() == 6 && IsWord(tokens[0]) && isZone(tokens[5])) {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    const auto day = ParseNumber(tokens[1], 1, 2);
    const auto month = ParseMonth(tokens[2]);
    const auto year = ParseNumber(tokens[3], 4, 4);
    const auto clock = ParseClock(tokens[4]);
    if (day && month && year && clock) {
      return MakeTime(*year, *month, *day, *clock);
    }
    return std::nullopt;
  }
  // The size test guards the two index tests after it.
  if (tokens.size() == 4 && IsWord(tokens[0]) && isZone(tokens[3]) && tokens[1].size() == 9 &&
      tokens[1][2] == '-' && tokens[1][6] == '-') {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT. Two-digit years below 70 are this century's.
    const auto day = ParseNumber(tokens[1].substr(0, 2), 2, 2);
    const auto month = ParseMonth(tokens[1].substr(3, 3));
    const auto year = ParseNumber(tokens[1].substr(7, 2), 2, 2);
    const auto clock = ParseClock(tokens[2]);
    if (day && month && year && clock) {
      return MakeTime(*year < 70 ? 2000 + *year : 1900 + *year, *month, *day, *clock);
    }
    return std::nullopt;
  }
  // The two blanks before a one-digit day yield no empty token, so this form has five tokens
  // either way. It carries no zone and is read as UTC.
  if (tokens.size() == 5 && IsWord(tokens[0])) {
    // asctime: Sun Nov  6 08:49:37 1994
    const auto month = ParseMonth(tokens[1]);
    const auto day = ParseNumber(tokens[2], 1, 2);
    const auto clock = ParseClock(tokens[3]);
    const auto year = ParseNumber(tokens[4], 4, 4);
    if (day && month && year && clock) {
      return MakeTime(*year, *month, *day, *clock);
    }
  }
  return std::nullopt;
}

double ParseRetryAfter(std::string_view text, double nowUnixSeconds) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return -1.0;
  // An unsigned run of digits is taken as seconds; a value such as "-5" fails here and then fails
  // as a date, giving -1.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything past a day is as good as a day; it is capped by the retry policy anyway.
    if (text.size() > 6) return 86400.0;
    // At most six digits get here, so atol cannot overflow; "120" gives 120 and "999999" is cut to
    // 86400.
    return std::min(86400.0, static_cast<double>(std::atol(std::string(text).c_str())));
  }
  const std::optional<std::int64_t> at = ParseHttpDate(text);
  if (!at) return -1.0;
  return std::clamp(static_cast<double>(*at) - nowUnixSeconds, 0.0, 86400.0);
}

void ReadErrorDocument(const std::string& body, ServiceAnswer& answer) {
  if (body.empty()) return;
  kelvane::jsonlib::Reader reader(RestAnswerLimits());
  Value root;
  if (!reader.parse(ktxt::twiden(body), root, true) ||
      root.type() != kelvane::jsonlib::objectValue) {
    return;
  }
  // The presence of "error" decides which service's layout is read; Bing's members are not looked
  // at afterwards, even if "error" is not an object.
  if (root.isMember(L"error")) {
    // Azure Maps: {"error":{"code":"...","message":"...","target":null,"details":[]}}.
    Value& error = root[L"error"];
    if (error.type() != kelvane::jsonlib::objectValue) return;
    if (error[L"code"].type() == kelvane::jsonlib::stringValue)
      answer.errorCode = error[L"code"].asString();
    if (error[L"message"].type() == kelvane::jsonlib::stringValue)
      answer.errorDetails.push_back(error[L"message"].asString());
    return;
  }
  answer.authenticationResultCode = root[L"authenticationResultCode"].asString();
  answer.statusDescription = root[L"statusDescription"].asString();
  Value& details = root[L"errorDetails"];
  // At most 16 details are taken, which bounds what one answer can add to an error.
  for (unsigned i = 0; i < details.size() && i < 16; ++i) {
    answer.errorDetails.push_back(details[i].asString());
  }
}

}  // namespace kelvane::aerotile
