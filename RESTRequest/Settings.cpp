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

std::wstring Read(std::wstring SettingsStore::*setting) {
  auto& store = Store();
  std::lock_guard lock(store.mutex);
  return store.*setting;
}

void Write(std::wstring SettingsStore::*setting, const std::wstring& value) {
  auto& store = Store();
  std::lock_guard lock(store.mutex);
  store.*setting = value;
}

}  // namespace

std::wstring RestRootUrl() { return Read(&SettingsStore::restRootUrl); }
void SetRestRootUrl(const std::wstring& root) { Write(&SettingsStore::restRootUrl, root); }
std::wstring ApplicationKey() { return Read(&SettingsStore::applicationKey); }
void SetApplicationKey(const std::wstring& key) { Write(&SettingsStore::applicationKey, key); }

}  // namespace kelvane::aerotile
