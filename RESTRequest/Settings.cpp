#include <aerotile/Settings.h>

#include <mutex>

namespace kelvane::aerotile {
namespace {

struct SettingsStore {
  std::mutex mutex;
  std::wstring restRootUrl = kDefaultRestRootUrl;
  std::wstring applicationKey;
};

SettingsStore& Store() {
  static SettingsStore store;
  return store;
}

}  // namespace

std::wstring RestRootUrl() {
  auto& store = Store();
  std::lock_guard lock(store.mutex);
  return store.restRootUrl;
}

void SetRestRootUrl(const std::wstring& root) {
  auto& store = Store();
  std::lock_guard lock(store.mutex);
  store.restRootUrl = root;
}

std::wstring ApplicationKey() {
  auto& store = Store();
  std::lock_guard lock(store.mutex);
  return store.applicationKey;
}

void SetApplicationKey(const std::wstring& key) {
  auto& store = Store();
  std::lock_guard lock(store.mutex);
  store.applicationKey = key;
}

}  // namespace kelvane::aerotile
