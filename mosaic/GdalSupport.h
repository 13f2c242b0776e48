// What the mosaic's writers need around GDAL (internal): datasets closed on every exit, GDAL's
// first failure kept instead of printed, and a file name's extension.
#pragma once

#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

namespace kelvane::aerotile {

struct DatasetCloser {
  void operator()(GDALDataset* dataset) const { GDALClose(GDALDataset::ToHandle(dataset)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// The first failure GDAL reports on this thread while it lives, instead of GDAL's printing.
class GdalErrors {
 public:
  GdalErrors() {
    CPLPushErrorHandlerEx(&GdalErrors::Handle, this);
    CPLErrorReset();
  }
  ~GdalErrors() { CPLPopErrorHandler(); }
  GdalErrors(const GdalErrors&) = delete;
  GdalErrors& operator=(const GdalErrors&) = delete;
  bool Failed() const { return failed_; }
  // GDAL's words for the failure on one line (they may hold line breaks), or `fallback`.
  std::string Reason(const char* fallback) const {
    if (message_.empty()) {
      return fallback;
    }
    std::string line = message_;
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return line;
  }

 private:
  static void CPL_STDCALL Handle(CPLErr level, CPLErrorNum, const char* message) {
    auto* self = static_cast<GdalErrors*>(CPLGetErrorHandlerUserData());
    if (self != nullptr && level >= CE_Failure && !self->failed_) {
      self->failed_ = true;
      self->message_ = message != nullptr ? message : "";
    }
  }
  bool failed_ = false;
  std::string message_;
};

// The extension of a UTF-8 file name in lower case, with its dot (".tif"); empty if none.
inline std::string LowerExtension(const std::string& path) {
  const std::u8string text =
      std::filesystem::path(std::u8string(path.begin(), path.end())).extension().u8string();
  std::string extension(text.begin(), text.end());
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

}  // namespace kelvane::aerotile
