// The two library settings: the REST root of the service and the application key.
//
// Both may be read and set from any thread at any time. A request copies the key when it is
// constructed and reads the root when its URL is built.
#pragma once

#include <aerotile/Export.h>

#include <string>

namespace kelvane::aerotile {

// The public REST root of the service, the default of RestRootUrl.
inline constexpr const wchar_t* kDefaultRestRootUrl = L"https://dev.virtualearth.net/REST/";

// The REST root URL, ending in "/REST/"; nothing is written between it and "v1".
AEROTILE_API std::wstring RestRootUrl();
AEROTILE_API void SetRestRootUrl(const std::wstring& root);

// The application key; empty until the host sets one (there is no built-in key).
AEROTILE_API std::wstring ApplicationKey();
AEROTILE_API void SetApplicationKey(const std::wstring& key);

}  // namespace kelvane::aerotile
