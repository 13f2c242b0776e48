// aerotile._aerotile: the library for Python. The package aerotile (python/aerotile) re-exports
// what is bound here, beside its records and exceptions.
#include <aerotile/ImageryType.h>

#include <string>

#include "Bindings.h"

namespace aerotile::python {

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

}  // namespace aerotile::python

PYBIND11_MODULE(_aerotile, module) {
  namespace py = pybind11;
  using namespace aerotile::python;
  module.doc() = "The aerotile library: Bing Maps REST requests, tiles and tile decoding.";

  BindErrors(module);
  BindTileSystem(module);
  BindService(module);
  BindDecode(module);

  py::list styles;
  for (const auto& style : kelvane::aerotile::kImageryStyles) {
    styles.append(Record("Style", py::arg("name") = std::string(style.name),
                         py::arg("set_name") = std::string(style.setName),
                         py::arg("description") = std::string(style.description)));
  }
  module.attr("STYLES") = py::tuple(styles);
}
