// aerotile._aerotile: the library for Python. The package aerotile (python/aerotile) re-exports
// what is bound here, beside its records and exceptions.
#include <aerotile/ImageryType.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <kerr/MessageLog.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "Bindings.h"

namespace aerotile::python {

unsigned int Unsigned32(long long value, const char* what) {
  if (value < 0 || value > 0xFFFFFFFFLL) {
    throw std::invalid_argument(std::string(what) + " " + std::to_string(value) +
                                " is outside 0 to 4294967295");
  }
  return static_cast<unsigned int>(value);
}

void RequireKey() {
  if (!kelvane::aerotile::ApplicationKey().empty()) {
    return;
  }
  const py::object type = py::module_::import("aerotile._errors").attr("KeyRefused");
  const py::object error = type(
      "no application key: pass key= to aerotile.configure() or set the environment "
      "variable AEROTILE_KEY before importing aerotile (none is built in)",
      py::arg("kind") =
          kelvane::aerotile::ToString(kelvane::aerotile::ServiceErrorKind::KeyRefused));
  PyErr_SetObject(type.ptr(), error.ptr());
  throw py::error_already_set();
}

void CheckLatitude(double latitude, const char* what) {
  if (!(latitude >= -90.0 && latitude <= 90.0)) {
    throw std::invalid_argument(std::string(what) + " " + std::to_string(latitude) +
                                " is outside -90 to 90 degrees");
  }
}

void CheckLongitude(double longitude, const char* what) {
  if (!(longitude >= -180.0 && longitude <= 180.0)) {
    throw std::invalid_argument(std::string(what) + " " + std::to_string(longitude) +
                                " is outside -180 to 180 degrees");
  }
}

kelvane::aerotile::Bing_Imagery_Type ParseStyle(const std::string& name) {
  if (const auto* style = kelvane::aerotile::FindImageryStyle(name)) {
    return style->type;
  }
  std::string names;
  for (const auto& style : kelvane::aerotile::kImageryStyles) {
    names += names.empty() ? "" : ", ";
    names += std::string(style.name) + " (" + std::string(style.setName) + ")";
  }
  throw std::invalid_argument("unknown imagery style '" + name + "'; the styles are " + names);
}

namespace {

// The library's messages (the connection warning) go to the logger "aerotile" of Python's
// logging, where a script's handlers and levels apply, instead of to standard error. A sink that
// a host program installed before it loaded Python is left in place.
void SendMessagesToLogging() {
  kerr_MessageSink previous = kerr_SetMessageSink([](int level, const std::wstring& text) {
    static constexpr int kLevels[] = {10, 20, 30, 40};  // DEBUG, INFO, WARNING, ERROR
    py::gil_scoped_acquire acquire;
    try {
      py::module_::import("logging")
          .attr("getLogger")("aerotile")
          .attr("log")(kLevels[level < 0   ? 0
                               : level > 3 ? 3
                                           : level],
                       text);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("aerotile's message log");
    }
  });
  if (previous) {
    kerr_SetMessageSink(std::move(previous));
    return;
  }
  // Back to the library's own sink before the interpreter goes away.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { kerr_SetMessageSink({}); }));
}

}  // namespace

}  // namespace aerotile::python

PYBIND11_MODULE(_aerotile, module) {
  namespace py = pybind11;
  using namespace aerotile::python;
  module.doc() = "The aerotile library: Bing Maps REST requests, tiles and tile decoding.";

  BindErrors(module);
  BindTileSystem(module);
  BindService(module);
  BindDecode(module);
  BindMosaic(module);
  SendMessagesToLogging();

  py::list styles;
  for (const auto& style : kelvane::aerotile::kImageryStyles) {
    styles.append(Record("Style", py::arg("name") = std::string(style.name),
                         py::arg("set_name") = std::string(style.setName),
                         py::arg("description") = std::string(style.description)));
  }
  module.attr("STYLES") = py::tuple(styles);
  module.attr("__version__") = AEROTILE_VERSION;
}
