/*
 * Defines the special members of the location records out of line; a location gives its own name
 * as its object name.
 */
#include <aerotile/LocationResponse.h>

namespace kelvane::aerotile {

LocationAddress::LocationAddress() = default;
LocationAddress::~LocationAddress() = default;

LocationResponse::LocationType::LocationType() : kelvane::common::ObjectBase(L"LocationType") {}
LocationResponse::LocationType::~LocationType() = default;

std::wstring LocationResponse::LocationType::GetObjectName() { return name; }

}  // namespace kelvane::aerotile
