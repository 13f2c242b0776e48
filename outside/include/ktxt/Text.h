// Text conversions of the common library.
//
// Narrow text is UTF-8; wide text is std::wstring (UTF-16 on Windows, UTF-32 elsewhere).
// Conversions never throw on bad input: an invalid UTF-8 sequence, or an unpaired surrogate in
// wide text, becomes U+FFFD.
#pragma once

#include <aerotile/Export.h>

#include <string>
#include <string_view>

namespace ktxt {

// UTF-8 to wide text.
AEROTILE_API std::wstring twiden(std::string_view utf8);
// Wide text passes through unchanged.
AEROTILE_API std::wstring twiden(std::wstring_view wide);
inline std::wstring twiden(const char* utf8) { return twiden(std::string_view(utf8)); }
inline std::wstring twiden(const wchar_t* wide) { return twiden(std::wstring_view(wide)); }
inline std::wstring twiden(const std::string& utf8) { return twiden(std::string_view(utf8)); }
inline std::wstring twiden(const std::wstring& wide) { return twiden(std::wstring_view(wide)); }

// The same conversions under the name the file-path callers use.
inline std::wstring widen(const std::string& utf8) { return twiden(std::string_view(utf8)); }
inline std::wstring widen(const std::wstring& wide) { return wide; }

// Wide text to UTF-8.
AEROTILE_API std::string narrow(std::wstring_view wide);

}  // namespace ktxt
