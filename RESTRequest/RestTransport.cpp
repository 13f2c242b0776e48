#include "RESTRequest/RestTransport.h"

#include <kerr/MessageLog.h>
#include <ktim/PreciseTime.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <atomic>
#include <sstream>
#include <stdexcept>

namespace kelvane::aerotile {
namespace {

// Clock reading of the last connection warning; 0 until the first one.
std::atomic<double> lastWarningTime{0.0};

}  // namespace

bool NoteConnectionFailure(double now) {
  double last = lastWarningTime.load();
  while (now - last > kConnectionWarningInterval) {
    // Only the thread that moves the time on logs, so one window gives one warning even when
    // several threads fail at once.
    if (lastWarningTime.compare_exchange_weak(last, now)) {
      kerr_MessageLog(kConnectionWarningLevel, kConnectionWarning);
      return true;
    }
  }
  return false;
}

void ResetConnectionWarning() { lastWarningTime.store(0.0); }

kelvane::jsonlib::Value SendRestRequest(const RestRequest& request) {
  const std::wstring url = request.BuildURL();
  norv::web::HTTPManager manager;
  {
    const norv::web::URL target(url);
    manager.SetURL(target);
  }
  std::stringstream body(std::ios::in | std::ios::out | std::ios::binary);
  if (!manager.DownloadToStream(body)) {
    NoteConnectionFailure(ktim_PreciseTime());
    throw std::runtime_error("SendRestRequest");
  }
  kelvane::jsonlib::Value root(kelvane::jsonlib::nullValue);
  kelvane::jsonlib::Reader reader;
  reader.parse(ktxt::twiden(body.str()), root, true);
  return root;
}

}  // namespace kelvane::aerotile
