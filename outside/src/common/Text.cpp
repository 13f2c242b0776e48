/*
 * Converts text between UTF-8 and wide strings, where a wide character holds a UTF-16 unit on
 * Windows and a whole code point elsewhere. Both directions work through one char32_t at a time
 * and hand it to an append helper that knows the target encoding. Malformed input is not reported:
 * U+FFFD takes its place and the conversion goes on, so a caller who must notice bad text has to
 * check for it separately. No state outlives a call.
 */
#include <ktxt/Text.h>

#include <cstdint>
#include <type_traits>

namespace ktxt {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendWide(std::wstring& out, char32_t c) {
#ifdef _WIN32
  if (c >= 0x10000) {
    // UTF-16 splits the 20 bits left after the subtraction: U+1F600 leaves 0xF600, which gives the
    // pair 0xD83D, 0xDE00.
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    return;
  }
#endif
  out.push_back(static_cast<wchar_t>(c));
}

// Expects a code point up to U+10FFFF that is not a surrogate; narrow() replaces the others first.
// For example, U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

std::wstring twiden(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    }
    // The range of the second byte depends on the lead byte; this is what excludes overlong
    // forms, UTF-8-encoded surrogates and values above U+10FFFF (Unicode table 3-7).
    int trail = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
      c = lead & 0x0F;
      if (lead == 0xE0) secondLow = 0xA0;
      if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trail = 3;
      c = lead & 0x07;
      if (lead == 0xF0) secondLow = 0x90;
      if (lead == 0xF4) secondHigh = 0x8F;
    } else {
      AppendWide(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < trail; ++k, ++j) {
      const unsigned char low = k == 0 ? secondLow : 0x80;
      const unsigned char high = k == 0 ? secondHigh : 0xBF;
      if (j >= n) {
        complete = false;
        break;
      }
      const auto b = static_cast<unsigned char>(utf8[j]);
      // Given E2 82 41, the 41 fails here: one U+FFFD goes out for E2 82 and the outer loop
      // resumes at 41, an 'A'.
      if (b < low || b > high) {
        complete = false;
        break;
      }
      c = (c << 6) | (b & 0x3F);
    }
    // An incomplete sequence is replaced as one unit (its maximal subpart); the byte that
    // broke it starts the next sequence.
    AppendWide(out, complete ? c : kReplacement);
    // j is at least i + 1 by now, so the loop moves on even when the second byte is wrong.
    i = j;
  }
  return out;
}

std::wstring twiden(std::wstring_view wide) { return std::wstring(wide); }

std::string narrow(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  const std::size_t n = wide.size();
  for (std::size_t i = 0; i < n; ++i) {
    // wchar_t is signed on Linux; negative values land above U+10FFFF and are replaced.
    char32_t c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
#ifdef _WIN32
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      const auto next = static_cast<char32_t>(static_cast<unsigned short>(wide[i + 1]));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        // Skips the low half, which is already part of c; a half without its partner falls through
        // to the replacement below.
        ++i;
        AppendUtf8(out, c);
        continue;
      }
    }
#endif
    if (IsSurrogate(c) || c > 0x10FFFF) c = kReplacement;
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace ktxt
