/*
 * Checks the conversions between UTF-8 and wide text: twiden and widen decode, narrow encodes, and
 * U+FFFD takes the place of what is invalid. Tables of worked cases fix how many replacements are
 * due; a sweep over the scalar values, a comparison with iconv and seeded random bytes then test
 * the two directions against each other. wchar_t holds UTF-16 units on Windows and UTF-32
 * elsewhere, so expectations about surrogates split on _WIN32.
 */
#include <gtest/gtest.h>
#include <ktxt/Text.h>

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#ifndef _WIN32
#include <iconv.h>
#endif

namespace {

// Gives the units as decimal numbers, each followed by a space, so U+00E9 prints as "233 ".
// Failure messages stay readable even for units no terminal can show. Going through the unsigned
// type keeps a negative wchar_t from being sign-extended to a wider number.
std::string Hex(std::wstring_view text) {
  std::string out;
  for (wchar_t c : text) {
    out +=
        std::to_string(static_cast<unsigned long>(static_cast<std::make_unsigned_t<wchar_t>>(c)));
    out += ' ';
  }
  return out;
}

// Every scalar value of `text` is one a valid UTF-8 or UTF-16/32 text can carry.
bool AllScalars(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
#ifdef _WIN32
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it. The pair is then stepped over as a whole,
      // or the low half would be taken for an unpaired one on the next turn.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
#else
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
#endif
  }
  return true;
}

struct WidenCase {
  const char* name;
  // A std::string rather than a char pointer, so that a case can contain NUL.
  std::string utf8;
  std::wstring wide;
};

const std::wstring R = L"\uFFFD";

// A lead byte with continuations that could still grow into a valid sequence is replaced once: E2
// 82 at the end gives one R. Where the second byte already rules the sequence out, as in E0 80 AF,
// the lead and both stray bytes are replaced separately, giving three. R has to stay defined above
// this table, because both are initialised in order at startup.
const std::vector<WidenCase> kWidenCases = {
    {"empty", "", L""},
    {"ascii", "abc", L"abc"},
    {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    {"two-byte", "\xC3\xA9", L"\u00E9"},
    {"three-byte", "\xE2\x82\xAC", L"\u20AC"},
    {"four-byte", "\xF0\x9F\x98\x80", L"\U0001F600"},
    {"highest scalar", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
    {"last before surrogates", "\xED\x9F\xBF", L"\uD7FF"},
    {"first after surrogates", "\xEE\x80\x80", L"\uE000"},
    {"noncharacter U+FFFF", "\xEF\xBF\xBF", L"\uFFFF"},
    {"lone continuation", "\x80", R},
    {"two continuations", "\x80\xBF", R + R},
    {"overlong two-byte", "\xC0\xAF", R + R},
    {"overlong C1", "\xC1\xBF", R + R},
    {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
    {"overlong four-byte", "\xF0\x80\x80\xAF", R + R + R + R},
    {"high surrogate in UTF-8", "\xED\xA0\x80", R + R + R},
    {"low surrogate in UTF-8", "\xED\xBF\xBF", R + R + R},
    {"surrogate pair in UTF-8", "\xED\xA0\xBD\xED\xB8\x80", R + R + R + R + R + R},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
    {"lead F5", "\xF5\x80\x80\x80", R + R + R + R},
    {"FE FF", "\xFE\xFF", R + R},
    {"truncated two-byte at end", "a\xC3", L"a" + R},
    {"truncated three-byte at end", "\xE2\x82", R},
    {"truncated four-byte at end", "\xF0\x9F\x98", R},
    {"truncated then ascii",
     "\xE2\x82"
     "A",
     R + L"A"},
    {"truncated then valid", "\xF0\x9F\x98\xE2\x82\xAC", R + L"\u20AC"},
    {"lead after lead", "\xC3\xC3\xA9", R + L"\u00E9"},
    // The example of the Unicode standard for substitution of maximal subparts (3.9).
    {"maximal subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     L"a" + R + R + R + L"b" + R + L"c" + R + R + L"d"},
};

TEST(Text, TwidenDecodesUtf8AndReplacesEachMaximalInvalidSubpart) {
  for (const auto& c : kWidenCases) {
    SCOPED_TRACE(c.name);
    const std::wstring got = ktxt::twiden(c.utf8);
    EXPECT_EQ(got, c.wide) << Hex(got);
    EXPECT_EQ(ktxt::widen(c.utf8), c.wide);
  }
}

// Wide input is handed back without validation: the unpaired surrogate and the trailing NUL both
// survive. View, string and literal arguments are tried because they may select different
// overloads.
TEST(Text, WideTextPassesThroughUnchangedEvenWhenInvalid) {
  std::wstring odd = L"x\U0001F600y";
  odd.push_back(static_cast<wchar_t>(0xD800));
  odd.push_back(L'\0');
  EXPECT_EQ(ktxt::twiden(std::wstring_view(odd)), odd);
  EXPECT_EQ(ktxt::twiden(odd), odd);
  EXPECT_EQ(ktxt::widen(odd), odd);
  EXPECT_EQ(ktxt::twiden(L"plain"), L"plain");
}

struct NarrowCase {
  const char* name;
  std::wstring wide;
  std::string utf8;
};

// Builds text from raw unit values, since a universal character name cannot spell a surrogate.
// 0xFFFFFFFF becomes -1 where wchar_t is a signed 32-bit type.
std::wstring Units(std::initializer_list<unsigned long> units) {
  std::wstring s;
  for (unsigned long u : units) s.push_back(static_cast<wchar_t>(u));
  return s;
}

const std::string kReplacementUtf8 = "\xEF\xBF\xBD";

TEST(Text, NarrowEncodesUtf8AndReplacesWhatNoUtf8CanCarry) {
  std::vector<NarrowCase> cases = {
      {"empty", L"", ""},
      {"ascii", L"abc", "abc"},
      {"mixed", L"\u00E9\u20AC\U0001F600\U0010FFFF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"embedded NUL", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
      {"lone high surrogate", Units({'a', 0xD800, 'b'}), "a" + kReplacementUtf8 + "b"},
      {"lone low surrogate at end", Units({'a', 0xDFFF}), "a" + kReplacementUtf8},
      {"reversed pair", Units({0xDE00, 0xD83D}), kReplacementUtf8 + kReplacementUtf8},
#ifdef _WIN32
      {"surrogate pair", Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
#else
      // In UTF-32 text a surrogate is never part of a pair.
      {"surrogate pair halves", Units({0xD83D, 0xDE00}), kReplacementUtf8 + kReplacementUtf8},
      {"above U+10FFFF", Units({0x110000}), kReplacementUtf8},
      {"negative wchar_t", Units({0xFFFFFFFFul}), kReplacementUtf8},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ktxt::narrow(c.wide), c.utf8);
  }
}

// Starts at 1, so U+0000 is left out, and skips the surrogate range. On Windows values from
// 0x10000 up are split in two: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and lower ten
// bits 0x200 give D83D DE00.
std::wstring EveryScalarValue() {
  std::wstring all;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
#ifdef _WIN32
    if (c >= 0x10000) {
      all.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      all.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      continue;
    }
#endif
    all.push_back(static_cast<wchar_t>(c));
  }
  return all;
}

TEST(Text, EveryScalarValueSurvivesTheRoundTrip) {
  const std::wstring all = EveryScalarValue();
  const std::string utf8 = ktxt::narrow(all);
  EXPECT_EQ(ktxt::twiden(utf8), all);
}

#ifndef _WIN32
// glibc's iconv is an independent encoder to hold narrow() against.
TEST(Text, NarrowAgreesWithIconvOnEveryScalarValue) {
  const std::wstring all = EveryScalarValue();
  iconv_t cd = iconv_open("UTF-8", "WCHAR_T");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Four bytes is the longest UTF-8 form of a scalar value, so the buffer cannot run short;
  // outLeft later tells how much of it to cut off.
  std::string expected(all.size() * 4, '\0');
  char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(all.data()));
  std::size_t inLeft = all.size() * sizeof(wchar_t);
  char* out = expected.data();
  std::size_t outLeft = expected.size();
  ASSERT_NE(iconv(cd, &in, &inLeft, &out, &outLeft), static_cast<std::size_t>(-1));
  iconv_close(cd);
  expected.resize(expected.size() - outLeft);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
  EXPECT_TRUE(ktxt::narrow(all) == expected);
}
#endif

TEST(Text, RandomBytesGiveValidTextThatIsStableUnderReencoding) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> length(0, 64);
  std::uniform_int_distribution<int> byte(0, 255);
  // Bias towards lead and continuation bytes, where the decoding decisions are.
  std::uniform_int_distribution<int> interesting(0x80, 0xFF);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(static_cast<std::size_t>(length(rng)), '\0');
    // Odd rounds draw from all byte values, even rounds from 0x80 to 0xFF. The fixed seed lets a
    // reported round be reproduced with the same standard library.
    for (char& b : bytes) b = static_cast<char>(round % 2 ? byte(rng) : interesting(rng));
    const std::wstring wide = ktxt::twiden(bytes);
    ASSERT_TRUE(AllScalars(wide)) << "round " << round;
    // A unit of output, replacements included, uses up at least one input byte, so decoding cannot
    // lengthen the text.
    ASSERT_LE(wide.size(), bytes.size());
    ASSERT_EQ(ktxt::twiden(ktxt::narrow(wide)), wide) << "round " << round;
  }
}

}  // namespace
