// The one percent-encoder of URL parts (internal).
#pragma once

#include <string>
#include <string_view>

namespace kelvane::aerotile {

// `utf8` with every octet but the unreserved characters (A-Z a-z 0-9 - . _ ~) written %XX,
// so that it can stand as a query parameter's value or a path segment.
std::string PercentEncode(std::string_view utf8);
// The same of wide text, taken as UTF-8.
std::wstring PercentEncode(const std::wstring& text);

}  // namespace kelvane::aerotile
