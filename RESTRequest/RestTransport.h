// The one road of every REST request to the service (internal to the library).
#pragma once

#include <aerotile/RestRequest.h>
#include <aerotile/ServiceError.h>
#include <kelvane/jsonlib/Json.h>
#include <norv/web/HTTPManager.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RESTRequest/HttpAnswer.h"

namespace kelvane::aerotile {

// The connection warning given to the message log when the service cannot be reached.
inline constexpr const wchar_t* kConnectionWarning =
    L"Unable to connect to Microsoft Bing services. Please check your internet connection.";
// Level of the warnings in the message log.
inline constexpr int kConnectionWarningLevel = 2;
// Level of the notices of waits (information).
inline constexpr int kWaitNoticeLevel = 1;
// How often a wait looks at the cancel flags.
inline constexpr int kCancelPollMs = 50;
// Tells the message log (level 1) that the library waits `seconds` because the service
// throttled (or, `status` 503, was unavailable): "throttled by the service, waiting 4 s".
void NoteThrottleWait(long status, double seconds);

// Minimum time between two warnings of one kind, in seconds of the precise clock.
inline constexpr double kConnectionWarningInterval = 30.0;

// Real answers are a few kilobytes (the largest, metadata with every imagery provider, some
// 30 KB), so a REST answer gets a far smaller body cap than a tile download may have.
inline constexpr std::uint64_t kRestMaxBodyBytes = std::uint64_t{8} << 20;
// What a REST answer may cost once parsed.
kelvane::jsonlib::ReaderLimits RestAnswerLimits();

// Builds the URL of `request`, downloads the answer and parses it, retrying a throttled
// answer as ThrottleRetries() says (Settings.h). Every failure throws a RestError (what()
// "SendRestRequest") of the kind that fits, after a warning to the message log at most once in
// 30 seconds per kind: the connection warning when the service cannot be reached, otherwise a
// warning naming the cause in the service's own words. An answer that is not a JSON object
// with "resourceSets", or too large, is UnreadableAnswer, never an empty result. An invalid
// version or API throws the std::logic_error of BuildURL before anything is sent.
kelvane::jsonlib::Value SendRestRequest(const RestRequest& request);
// The same with the Bing Maps URL below `root` instead of RestRootUrl(), whatever Service() is
// (a TileClient with a root of its own).
kelvane::jsonlib::Value SendRestRequest(const RestRequest& request, const std::wstring& root);
// RestRequest::BuildURL of Bing Maps below `root`.
std::wstring BuildRestURL(const RestRequest& request, const std::wstring& root);

// The same for an Azure Maps request: `url` (which holds the key), sent with the header lines
// `headers`. The answer must be a JSON object; its shape is the caller's to read. Failures,
// retries and warnings are as above ("Azure Maps: ..." in the message log); service texts
// that repeat `key` have it replaced.
kelvane::jsonlib::Value SendAzureRequest(const std::wstring& url, const std::wstring& key,
                                         const std::vector<std::string>& headers = {});

// The library's words for a download that failed without an answer to read (connection,
// time-out, certificate, cut transfer): the HTTP layer's most precise account, never a URL.
// Marks a certificate problem in `answer` (ServiceAnswer::certificateProblem).
void DescribeHttpFailure(const norv::web::HTTPManager& manager, ServiceAnswer& answer);

// The throttle of the connection warning, on its own so it can be driven with a chosen clock:
// logs when `now` is more than the interval past the last warning, and then remembers `now`.
// Returns whether it logged.
bool NoteConnectionFailure(double now);
// Forgets the last warnings (the state at start-up); for tests.
void ResetConnectionWarning();

// The warning logged for a failure of `kind` other than CannotConnect (which logs
// kConnectionWarning).
std::wstring AnswerWarning(const RestError& error);

// Replaces the wait between retries (tests install one that only records); an empty
// function restores sleeping. Returns the previous one.
using RetrySleep = std::function<void(double seconds)>;
RetrySleep SetRetrySleep(RetrySleep sleep);

}  // namespace kelvane::aerotile
