// The parts of the extension module `aerotile._aerotile`, one source file each, and what they
// share.
#pragma once

#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>
#include <pybind11/pybind11.h>

#include <boost/shared_ptr.hpp>
#include <string>

namespace kelvane::aerotile {
class TileClient;
}

namespace aerotile::python {

namespace py = pybind11;

// The style named `name` ("aerial", "aerial-labels", "road" or the service's names, in any
// case). Throws std::invalid_argument naming the accepted names for anything else.
kelvane::aerotile::Bing_Imagery_Type ParseStyle(const std::string& name);

// `value` as a 32-bit column, row or level of the library; Python's integers are unbounded.
// Throws std::invalid_argument naming `what` outside 0 to 2^32 - 1.
unsigned int Unsigned32(long long value, const char* what);
// Raises KeyRefused, before anything is sent, when no application key is set (the service
// answers every request without one with 401).
void RequireKey();
// Latitudes -90 to 90, longitudes -180 to 180: std::invalid_argument naming `what` otherwise.
void CheckLatitude(double latitude, const char* what);
void CheckLongitude(double longitude, const char* what);

// A record of aerotile._records, built from keyword arguments.
template <typename... Args>
py::object Record(const char* type, Args&&... args) {
  return py::module_::import("aerotile._records").attr(type)(std::forward<Args>(args)...);
}

// The library's client of an aerotile.TileClient; null for None.
boost::shared_ptr<kelvane::aerotile::TileClient> ClientOf(const py::object& client);

py::object MetadataRecord(const kelvane::aerotile::ImageryMetadataResponse& metadata);

void BindErrors(py::module_& module);
void BindTileSystem(py::module_& module);
void BindService(py::module_& module);
void BindDecode(py::module_& module);
void BindMosaic(py::module_& module);

}  // namespace aerotile::python
