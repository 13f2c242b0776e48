/*
 * Writes text as UTF-8 octets in a form that can be placed in a URL; the wide overload narrows,
 * calls the octet version and widens the result.
 */
#include "RESTRequest/PercentEncoding.h"

#include <ktxt/Text.h>

namespace kelvane::aerotile {

std::string PercentEncode(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(utf8.size());
  for (const char c : utf8) {
    // Unsigned, so that octets above 0x7F index kHex correctly: 0xC3 gives 12 and 3, written
    // "%C3".
    const auto octet = static_cast<unsigned char>(c);
    const bool unreserved = (octet >= 'A' && octet <= 'Z') || (octet >= 'a' && octet <= 'z') ||
                            (octet >= '0' && octet <= '9') || octet == '-' || octet == '.' ||
                            octet == '_' || octet == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[octet >> 4];
      encoded += kHex[octet & 0x0F];
    }
  }
  return encoded;
}

std::wstring PercentEncode(const std::wstring& text) {
  // Only ASCII comes out, so widening is exact.
  const std::string encoded = PercentEncode(ktxt::narrow(text));
  return std::wstring(encoded.begin(), encoded.end());
}

}  // namespace kelvane::aerotile
