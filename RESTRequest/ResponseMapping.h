// Copies the members of a parsed answer into the response records (internal; the fuzz
// targets and tests call these on documents of their own).
#pragma once

#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/LocationResponse.h>
#include <kelvane/jsonlib/Json.h>

#include <boost/shared_ptr.hpp>

namespace kelvane::aerotile {

// The first resource of the first resource set, as an imagery metadata record.
ImageryMetadataResponse ReadImageryMetadata(kelvane::jsonlib::Value& root);

// Every resource of the first resource set, as locations.
boost::shared_ptr<LocationResponse> ReadLocations(kelvane::jsonlib::Value& root);

}  // namespace kelvane::aerotile
