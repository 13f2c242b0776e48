// The parts of the extension module `aerotile._aerotile`, one source file each, and what they
// share.
#pragma once

#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>
#include <pybind11/pybind11.h>

#include <string>

namespace aerotile::python {

namespace py = pybind11;

// The style named `name` ("aerial", "aerial-labels", "road" or the service's names, in any
// case). Throws std::invalid_argument naming the accepted names for anything else.
kelvane::aerotile::Bing_Imagery_Type ParseStyle(const std::string& name);

// A record of aerotile._records, built from keyword arguments.
template <typename... Args>
py::object Record(const char* type, Args&&... args) {
  return py::module_::import("aerotile._records").attr(type)(std::forward<Args>(args)...);
}

py::object MetadataRecord(const kelvane::aerotile::ImageryMetadataResponse& metadata);

void BindErrors(py::module_& module);
void BindTileSystem(py::module_& module);
void BindService(py::module_& module);
void BindDecode(py::module_& module);

}  // namespace aerotile::python
