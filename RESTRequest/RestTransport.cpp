/*
 * Sends REST requests and returns the parsed answer or throws a RestError. The public send
 * functions lead to SendWithRetries, which calls Exchange for each try; Exchange makes one HTTP
 * download and sorts the outcome into an Attempt. Only throttled attempts are repeated, within the
 * limits of the retry policy and until the thread's cancel flag is raised. Before an error is
 * thrown, the key is removed from the service's texts and a warning is logged, limited in rate per
 * error kind. The warning times and the replaceable sleep function are shared by all threads, the
 * former as atomics and the latter under a mutex.
 */
#include "RESTRequest/RestTransport.h"

#include <aerotile/Settings.h>
#include <kerr/MessageLog.h>
#include <ktim/PreciseTime.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "RESTRequest/HttpAnswer.h"

namespace kelvane::aerotile {
namespace {

using kelvane::jsonlib::Value;

// Room for every kind, with some to spare for kinds added later.
constexpr std::size_t kKinds = 16;
static_assert(static_cast<std::size_t>(ServiceErrorKind::NotOffered) < kKinds);

// Clock reading of the last warning of each kind; 0 until the first one.
std::array<std::atomic<double>, kKinds> lastWarningTime{};

// A kind beyond the table shares the last slot instead of indexing past the end.
std::atomic<double>& LastWarning(ServiceErrorKind kind) {
  return lastWarningTime[std::min(static_cast<std::size_t>(kind), kKinds - 1)];
}

bool NoteFailure(std::atomic<double>& lastTime, double now, const std::wstring& text) {
  double last = lastTime.load();
  // A failed exchange loads the current time into `last`, so the loop tests the interval again: a
  // thread that lost the race sees the new time and leaves without logging.
  while (now - last > kConnectionWarningInterval) {
    // Only the thread that moves the time on logs, so one window gives one warning even when
    // several threads fail at once.
    if (lastTime.compare_exchange_weak(last, now)) {
      kerr_MessageLog(kConnectionWarningLevel, text);
      return true;
    }
  }
  return false;
}

std::mutex& SleepMutex() {
  static std::mutex m;
  return m;
}

// To be used only while SleepMutex is held. An empty function means that the real clock is used.
RetrySleep& InstalledSleep() {
  static RetrySleep sleep;
  return sleep;
}

// Sleeps `seconds` unless the thread's cancel flag is raised first; false when it was.
bool Wait(double seconds) {
  RetrySleep sleep;
  {
    // The function is copied under the lock and called outside it, so a long wait does not block
    // SetRetrySleep or the waits of other threads.
    std::lock_guard lock(SleepMutex());
    sleep = InstalledSleep();
  }
  const std::atomic<bool>* cancel = CancelFlag();
  // An installed sleep gets the whole time in one call; the cancel flag is looked at only after it
  // returns.
  if (sleep) {
    sleep(seconds);
    return cancel == nullptr || !cancel->load();
  }
  // The steady clock keeps the length of the wait right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
  while (cancel == nullptr || !cancel->load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      return true;
    }
    // Sleeping in slices of at most kCancelPollMs lets a raised flag end a long wait early; the
    // last slice is just the time left.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - now, std::chrono::milliseconds(kCancelPollMs)));
  }
  return false;
}

double UnixNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Service texts could in principle repeat the request, key and all; a key is never shown.
void Scrub(std::wstring& text, const std::wstring& key) { text = RedactKey(text, key); }

bool EmptyResult(Value& root) {
  Value& sets = root[L"resourceSets"];
  // The first set is looked at only when there is one.
  return sets.size() == 0 || sets[0][L"resources"].size() == 0;
}

// One exchange: the parsed answer, or why there is none.
struct Attempt {
  // Decides which members count: `root` when true, `kind` and `answer` when false.
  bool ok = false;
  Value root;
  ServiceErrorKind kind = ServiceErrorKind::CannotConnect;
  ServiceAnswer answer;
};

Attempt Exchange(const std::wstring& url, MapService service,
                 const std::vector<std::string>& headers) {
  norv::web::HTTPSettings settings = norv::web::HTTPManager::DefaultSettings();
  // The configured limit may be lower than the REST limit but cannot raise it.
  settings.maxBodyBytes = std::min(settings.maxBodyBytes, kRestMaxBodyBytes);
  norv::web::HTTPManager manager(settings);
  {
    const norv::web::URL target(url);
    manager.SetURL(target);
  }
  manager.SetRequestHeaders(headers);
  std::stringstream body(std::ios::in | std::ios::out | std::ios::binary);
  const bool downloaded = manager.DownloadToStream(body);

  Attempt attempt;
  // Status and Retry-After are stored before success is looked at, because a download that
  // succeeded can still turn out to be throttled below and then needs the same wait.
  attempt.answer.status = manager.LastStatus();
  if (manager.HasLastHeader("Retry-After")) {
    attempt.answer.retryAfterSeconds =
        ParseRetryAfter(manager.LastHeader("Retry-After"), UnixNow());
  }
  if (!downloaded) {
    switch (manager.LastError()) {
      case norv::web::HTTPError::Status:
        attempt.kind = KindOfHttpStatus(attempt.answer.status);
        ReadErrorDocument(manager.LastErrorBody(), attempt.answer);
        break;
      case norv::web::HTTPError::TooLarge:
        attempt.kind = ServiceErrorKind::UnreadableAnswer;
        // Whole mebibytes are shown as such: 8388608 reads "8 MiB", while 1000000 reads "1000000
        // bytes".
        attempt.answer.reason =
            settings.maxBodyBytes % (std::uint64_t{1} << 20) == 0
                ? "the answer is larger than " + std::to_string(settings.maxBodyBytes >> 20) +
                      " MiB"
                : "the answer is larger than " + std::to_string(settings.maxBodyBytes) + " bytes";
        break;
      case norv::web::HTTPError::NotHttp:
      case norv::web::HTTPError::HeadersTooLarge:
        attempt.kind = ServiceErrorKind::UnreadableAnswer;
        attempt.answer.reason = norv::web::ToString(manager.LastError());
        break;
      default:
        attempt.kind = ServiceErrorKind::CannotConnect;
        DescribeHttpFailure(manager, attempt.answer);
        break;
    }
    return attempt;
  }

  // Set in advance for the early returns below; only the throttled case replaces it.
  attempt.kind = ServiceErrorKind::UnreadableAnswer;
  kelvane::jsonlib::Reader reader(RestAnswerLimits());
  if (!reader.parse(ktxt::twiden(body.str()), attempt.root, true)) {
    // The parser's own message quotes the document, which is not ours to show.
    attempt.answer.reason = reader.limitExceeded() ? reader.getFormattedErrorMessages()
                                                   : std::string("the answer is not JSON");
    return attempt;
  }
  if (service == MapService::Azure) {
    // Azure Maps answers are objects of their own shapes, read by their callers.
    if (attempt.root.type() != kelvane::jsonlib::objectValue) {
      attempt.answer.reason = "the answer is not a result of the service";
      return attempt;
    }
    attempt.ok = true;
    return attempt;
  }
  if (attempt.root.type() != kelvane::jsonlib::objectValue ||
      attempt.root[L"resourceSets"].type() != kelvane::jsonlib::arrayValue) {
    attempt.answer.reason = "the answer is not a result of the service";
    return attempt;
  }
  // A throttled request gets an empty result marked only by this header; a real result
  // under the same header is still a result.
  if (manager.LastHeader("X-MS-BM-WS-INFO") == "1" && EmptyResult(attempt.root)) {
    attempt.kind = ServiceErrorKind::Throttled;
    attempt.answer.authenticationResultCode = attempt.root[L"authenticationResultCode"].asString();
    attempt.answer.statusDescription = attempt.root[L"statusDescription"].asString();
    attempt.answer.reason = "an empty result marked as throttled";
    return attempt;
  }
  attempt.ok = true;
  return attempt;
}

}  // namespace

// Shared by ordinary answers and error documents, so both are bounded in size, number of values
// and nesting depth.
kelvane::jsonlib::ReaderLimits RestAnswerLimits() {
  kelvane::jsonlib::ReaderLimits limits;
  limits.maxDocumentBytes = static_cast<std::size_t>(kRestMaxBodyBytes);
  // The metadata with every provider holds some 3000 values.
  limits.maxValues = std::size_t{1} << 18;
  limits.maxDepth = 64;
  return limits;
}

// The time is rounded up, so a wait of 0.2 s is logged as 1 s and not as 0 s.
void NoteThrottleWait(long status, double seconds) {
  // No wait, no line (a Retry-After of 0).
  if (!(seconds > 0.0)) {
    return;
  }
  char text[96];
  std::snprintf(text, sizeof text, "%s, waiting %.0f s",
                status == 503 ? "the service is unavailable (503)" : "throttled by the service",
                std::ceil(seconds));
  kerr_MessageLog(kWaitNoticeLevel, ktxt::twiden(text));
}

void DescribeHttpFailure(const norv::web::HTTPManager& manager, ServiceAnswer& answer) {
  const std::string& detail = manager.LastErrorDetail();
  answer.reason = detail.empty() ? std::string(norv::web::ToString(manager.LastError())) : detail;
  if (manager.LastError() == norv::web::HTTPError::Certificate) {
    answer.certificateProblem = true;
    // The hint is left out when the detail already speaks of a CA bundle.
    if (detail.find("CA bundle") == std::string::npos) {
      answer.reason += "; a CA bundle setting can name the certificates to trust";
    }
  }
}

bool NoteConnectionFailure(double now) {
  return NoteFailure(LastWarning(ServiceErrorKind::CannotConnect), now, kConnectionWarning);
}

void ResetConnectionWarning() {
  // Covers every kind, not just connection failures.
  for (auto& time : lastWarningTime) time.store(0.0);
}

std::wstring AnswerWarning(const RestError& error) {
  return L"Microsoft Bing services: " + ktxt::twiden(error.Describe()) + L".";
}

RetrySleep SetRetrySleep(RetrySleep sleep) {
  std::lock_guard lock(SleepMutex());
  // The previous function is handed back so that a caller can restore it; passing an empty one
  // brings back the real wait.
  return std::exchange(InstalledSleep(), std::move(sleep));
}

namespace {

kelvane::jsonlib::Value SendWithRetries(const std::wstring& url, const std::wstring& key,
                                        MapService service,
                                        const std::vector<std::string>& headers) {
  // Taken once, so that a change of the settings does not alter the limits of a request under way.
  const ThrottleRetry policy = ThrottleRetries();
  double waited = 0.0;
  int retries = 0;
  for (;;) {
    Attempt attempt = Exchange(url, service, headers);
    if (attempt.ok) return std::move(attempt.root);
    ServiceAnswer& answer = attempt.answer;
    bool cancelled = false;
    if (attempt.kind == ServiceErrorKind::Throttled && retries < policy.maxRetries) {
      // A Retry-After of 0 or more takes precedence; a negative value selects the doubling wait.
      // With a firstWaitSeconds of 2, the waits are 2, 4 and 8 seconds, each cut to
      // maxWaitSeconds.
      double wait = answer.retryAfterSeconds >= 0.0
                        ? answer.retryAfterSeconds
                        : policy.firstWaitSeconds * std::ldexp(1.0, retries);
      wait = std::min(wait, policy.maxWaitSeconds);
      // The total is tested before waiting: with 14 s waited, 8 s to come and a limit of 20 s, the
      // request gives up at once and does not use the remaining 6 s.
      if (waited + wait <= policy.maxTotalWaitSeconds) {
        NoteThrottleWait(answer.status, wait);
        if (Wait(wait)) {
          waited += wait;
          ++retries;
          continue;
        }
        cancelled = true;
      }
    }
    // A cancelled wait keeps the kind Throttled and differs only in its reason. Without any retry,
    // the reason set by Exchange stays.
    if (cancelled) {
      answer.reason = "the wait for the service was cancelled";
    } else if (attempt.kind == ServiceErrorKind::Throttled && retries > 0) {
      answer.reason =
          "gave up after " + std::to_string(retries) + (retries == 1 ? " retry" : " retries");
    }
    // This has to happen before the RestError is built, since its description goes into the log
    // and the error itself to the caller.
    Scrub(answer.authenticationResultCode, key);
    Scrub(answer.statusDescription, key);
    Scrub(answer.errorCode, key);
    for (auto& detail : answer.errorDetails) Scrub(detail, key);
    // `answer` is moved from here on; what follows must ask `error`.
    RestError error(attempt.kind, std::move(answer));
    if (error.Kind() == ServiceErrorKind::CannotConnect) {
      // Connection failures are logged with one fixed text; the particular reason is in the thrown
      // error.
      NoteConnectionFailure(ktim_PreciseTime());
    } else {
      NoteFailure(LastWarning(error.Kind()), ktim_PreciseTime(),
                  service == MapService::Azure
                      ? L"Azure Maps: " + ktxt::twiden(error.Describe()) + L"."
                      : AnswerWarning(error));
    }
    // Thrown whether or not a warning was logged; the rate limit affects the log alone.
    throw error;
  }
}

}  // namespace

kelvane::jsonlib::Value SendRestRequest(const RestRequest& request) {
  return SendWithRetries(request.BuildURL(), request.applicationKey, MapService::Bing, {});
}

kelvane::jsonlib::Value SendRestRequest(const RestRequest& request, const std::wstring& root) {
  // Builds Bing's URL below `root` without asking which service is configured.
  return SendWithRetries(BuildRestURL(request, root), request.applicationKey, MapService::Bing, {});
}

kelvane::jsonlib::Value SendAzureRequest(const std::wstring& url, const std::wstring& key,
                                         const std::vector<std::string>& headers) {
  // `url` must already contain the key; `key` serves only to remove it from error texts.
  return SendWithRetries(url, key, MapService::Azure, headers);
}

}  // namespace kelvane::aerotile
