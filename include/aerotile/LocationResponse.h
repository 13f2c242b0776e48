#pragma once

#include <aerotile/Export.h>
#include <kelvane/common/ObjectBase.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

namespace kelvane::aerotile {

// The address of a location; each field is the member of the same name of "address".
struct AEROTILE_API LocationAddress {
  LocationAddress();
  ~LocationAddress();

  std::wstring addressLine;
  std::wstring adminDistrict;
  std::wstring adminDistrict2;
  std::wstring countryRegion;
  std::wstring formattedAddress;
  std::wstring locality;
  std::wstring postalCode;
};

// The places that a location request found: the first resource set of the answer.
struct AEROTILE_API LocationResponse {
  // One place. Its box is stored as upper-left then lower-right corner (west, north, east,
  // south) and its point x first (longitude, latitude), while the service sends the box as
  // south, west, north, east and the point latitude first.
  struct AEROTILE_API LocationType : public kelvane::common::ObjectBase {
    LocationType();
    // A copy of `name` at the time of the call, whatever title was set.
    std::wstring GetObjectName() override;
    ~LocationType() override;

    double west = 0.0;
    double north = 0.0;
    double east = 0.0;
    double south = 0.0;
    std::wstring name;
    double longitude = 0.0;
    double latitude = 0.0;
    LocationAddress address;
    std::wstring confidence;
    std::wstring entityType;
  };

  // The service's estimate of the number of matches, as sent; it need not equal the number of
  // entries in `resources`.
  int estimatedTotal = 0;
  // Every resource of the answer, in the answer's order.
  std::vector<boost::shared_ptr<LocationType>> resources;
};

}  // namespace kelvane::aerotile
