/*
 * Keeps the library's process-wide settings in one store behind one mutex, and hands them in and
 * out by copy through Read() and Write(). Setters with rules of their own normalise the value
 * before storing it. Two things live elsewhere: the cancel flag is a pointer held per thread, and
 * the CA bundle is part of the HTTP layer's default settings.
 */
#include <aerotile/Settings.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace kelvane::aerotile {
namespace {

struct SettingsStore {
  std::mutex mutex;
  std::wstring restRootUrl = kDefaultRestRootUrl;
  std::wstring applicationKey;
  std::wstring culture = kDefaultCulture;
  bool tilesOverHttps = true;
  MapService service = MapService::Bing;
  std::string azureMapsUrl = kDefaultAzureMapsUrl;
  ThrottleRetry throttleRetries;
};

// Built on first use, which the language makes thread-safe, so static initialisers elsewhere may
// already call the getters.
SettingsStore& Store() {
  static SettingsStore store;
  return store;
}

// Returns a copy made while the lock is held; a reference would be read after the lock is gone.
template <typename T>
T Read(T SettingsStore::*setting) {
  auto& store = Store();
  std::lock_guard lock(store.mutex);
  return store.*setting;
}

// The caller's value is copied before the lock is taken, which then covers just a move.
template <typename T>
void Write(T SettingsStore::*setting, T value) {
  auto& store = Store();
  std::lock_guard lock(store.mutex);
  store.*setting = std::move(value);
}

}  // namespace

// Each getter locks on its own, so two calls in a row may straddle a change made by another
// thread.
std::wstring RestRootUrl() { return Read(&SettingsStore::restRootUrl); }
void SetRestRootUrl(const std::wstring& root) { Write(&SettingsStore::restRootUrl, root); }
std::wstring ApplicationKey() { return Read(&SettingsStore::applicationKey); }
void SetApplicationKey(const std::wstring& key) { Write(&SettingsStore::applicationKey, key); }
std::wstring Culture() { return Read(&SettingsStore::culture); }
void SetCulture(const std::wstring& culture) { Write(&SettingsStore::culture, culture); }

const char* ToString(MapService service) { return service == MapService::Azure ? "azure" : "bing"; }

// Accepts the names ToString() gives, in any ASCII case: "Azure" matches, but " azure" with a
// leading space gives nullopt.
std::optional<MapService> ParseMapService(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  if (lower == "bing") return MapService::Bing;
  if (lower == "azure") return MapService::Azure;
  return std::nullopt;
}

MapService Service() { return Read(&SettingsStore::service); }
void SetService(MapService service) { Write(&SettingsStore::service, service); }
std::string AzureMapsUrl() { return Read(&SettingsStore::azureMapsUrl); }

// A base stored here ends in '/': "host/maps" is kept as "host/maps/", and one that already has
// the slash is unchanged.
void SetAzureMapsUrl(const std::string& base) {
  std::string kept = base;
  if (kept.empty() || kept.back() != '/') kept += '/';
  Write(&SettingsStore::azureMapsUrl, std::move(kept));
}

bool TilesOverHttps() { return Read(&SettingsStore::tilesOverHttps); }
void SetTilesOverHttps(bool https) { Write(&SettingsStore::tilesOverHttps, https); }
ThrottleRetry ThrottleRetries() { return Read(&SettingsStore::throttleRetries); }

void SetThrottleRetries(const ThrottleRetry& retries) {
  ThrottleRetry kept = retries;
  kept.maxRetries = std::max(kept.maxRetries, 0);
  // Written so that NaN reads as 0 too.
  for (double* seconds :
       {&kept.firstWaitSeconds, &kept.maxWaitSeconds, &kept.maxTotalWaitSeconds}) {
    // Infinity passes this test and is stored; Milliseconds() bounds it later.
    if (!(*seconds > 0.0)) *seconds = 0.0;
  }
  Write(&SettingsStore::throttleRetries, kept);
}

namespace {
// Not owned: the flag must outlive its installation. A new thread starts with null and does not
// inherit its creator's flag.
thread_local const std::atomic<bool>* threadCancel = nullptr;

// Rounds to the nearest millisecond: 0.0016 s becomes 1.6 + 0.5 = 2.1, cut to 2. Negative values
// and NaN give 0.
std::chrono::milliseconds Milliseconds(double seconds) {
  if (!(seconds > 0.0)) {
    return std::chrono::milliseconds(0);
  }
  // A year is as good as for ever, and keeps the cast in range.
  return std::chrono::milliseconds(
      static_cast<long long>(std::min(seconds, 365.0 * 86400.0) * 1000.0 + 0.5));
}
}  // namespace

// The fields are public and can be set without SetThrottleRetries(), so the conversion guards
// against odd values itself.
std::chrono::milliseconds ThrottleRetry::FirstWait() const {
  return Milliseconds(firstWaitSeconds);
}
std::chrono::milliseconds ThrottleRetry::MaxWait() const { return Milliseconds(maxWaitSeconds); }
std::chrono::milliseconds ThrottleRetry::MaxTotalWait() const {
  return Milliseconds(maxTotalWaitSeconds);
}

// 250 ms is stored as 0.25 s, and FirstWait() turns it back into 250 ms; the rounding there
// absorbs the error of the division.
ThrottleRetry ThrottleRetry::Of(int maxRetries, std::chrono::milliseconds firstWait,
                                std::chrono::milliseconds maxWait,
                                std::chrono::milliseconds maxTotalWait) {
  const auto seconds = [](std::chrono::milliseconds ms) {
    return ms.count() > 0 ? static_cast<double>(ms.count()) / 1000.0 : 0.0;
  };
  ThrottleRetry policy;
  policy.maxRetries = std::max(maxRetries, 0);
  policy.firstWaitSeconds = seconds(firstWait);
  policy.maxWaitSeconds = seconds(maxWait);
  policy.maxTotalWaitSeconds = seconds(maxTotalWait);
  return policy;
}

// Returns the flag that was installed before, so a nested user can put it back when done.
const std::atomic<bool>* SetCancelFlag(const std::atomic<bool>* flag) {
  return std::exchange(threadCancel, flag);
}

const std::atomic<bool>* CancelFlag() { return threadCancel; }

std::wstring CaBundle() { return ktxt::twiden(norv::web::HTTPManager::DefaultSettings().caBundle); }

// Starts from the current defaults so that the other HTTP settings keep their values.
void SetCaBundle(const std::wstring& path) {
  norv::web::HTTPSettings settings = norv::web::HTTPManager::DefaultSettings();
  settings.caBundle = ktxt::narrow(path);
  norv::web::HTTPManager::SetDefaultSettings(settings);
}

}  // namespace kelvane::aerotile
