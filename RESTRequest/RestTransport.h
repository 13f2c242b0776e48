// The one road of every REST request to the service (internal to the library).
#pragma once

#include <aerotile/RestRequest.h>
#include <kelvane/jsonlib/Json.h>

namespace kelvane::aerotile {

// The connection warning given to the message log when the service cannot be reached.
inline constexpr const wchar_t* kConnectionWarning =
    L"Unable to connect to Microsoft Bing services. Please check your internet connection.";
// Level of the warning in the message log.
inline constexpr int kConnectionWarningLevel = 2;
// Minimum time between two warnings, in seconds of the precise clock.
inline constexpr double kConnectionWarningInterval = 30.0;

// Builds the URL of `request`, downloads the answer and parses it. An answer that is not JSON
// gives a null value. A failed download gives the throttled connection warning and then
// throws std::runtime_error "SendRestRequest"; an invalid version or API throws the
// std::logic_error of BuildURL before anything is sent.
kelvane::jsonlib::Value SendRestRequest(const RestRequest& request);

// The throttle of the connection warning, on its own so it can be driven with a chosen clock:
// logs when `now` is more than the interval past the last warning, and then remembers `now`.
// Returns whether it logged.
bool NoteConnectionFailure(double now);
// Forgets the last warning (the state at start-up); for tests.
void ResetConnectionWarning();

}  // namespace kelvane::aerotile
