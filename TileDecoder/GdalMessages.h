// GDAL's complaints on this thread, kept off the host's standard error and counted (internal).
#pragma once

#include <cpl_error.h>

namespace kelvane::aerotile {

// Keeps GDAL's warnings and failures off the host's standard error and remembers them: GDAL
// finishes a read of a truncated JPEG with grey rows and nothing but a warning. Debug messages
// (CPL_DEBUG) are dropped, not counted. GDAL keeps its handlers per thread, so concurrent calls
// see only their own messages.
class GdalMessages {
 public:
  GdalMessages() { CPLPushErrorHandlerEx(&GdalMessages::Record, this); }
  ~GdalMessages() { CPLPopErrorHandler(); }
  GdalMessages(const GdalMessages&) = delete;
  GdalMessages& operator=(const GdalMessages&) = delete;

  void Clear() { complaints_ = 0; }
  bool Any() const { return complaints_ != 0; }

 private:
  static void CPL_STDCALL Record(CPLErr level, CPLErrorNum, const char*) {
    if (level == CE_Warning || level == CE_Failure || level == CE_Fatal) {
      ++static_cast<GdalMessages*>(CPLGetErrorHandlerUserData())->complaints_;
    }
  }
  int complaints_ = 0;
};

}  // namespace kelvane::aerotile
