// The emulator's built-in list of real places and the two searches the Locations API offers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace aerotile::emulator {

struct Place {
  const char* name;        // as the service writes it, e.g. "Paris, France"
  const char* entityType;  // "PopulatedPlace", "CountryRegion", "HistoricalSite", ...
  double latitude;
  double longitude;
  double south, west, north, east;  // the box, always containing the point
  // The seven address members; empty ones are left out of answers, as the service does.
  const char* addressLine;
  const char* adminDistrict;
  const char* adminDistrict2;
  const char* countryRegion;
  const char* formattedAddress;
  const char* locality;
  const char* postalCode;
  int importance;  // larger ranks first among equal matches
  int labelZoom;   // first level at which tiles show the place; 0: never
};

const std::vector<Place>& Gazetteer();

struct PlaceMatch {
  const Place* place;
  bool exact;  // the query is the name, or the name before its first comma
};

// Places matching a free-text query, best first, at most maxResults. Case-insensitive; every
// word of the query must start a word of the name or of an address member.
std::vector<PlaceMatch> FindPlaces(std::string_view query, std::size_t maxResults);

// Places at a point: those whose box contains it, smallest box first, then the nearest others
// by great-circle distance; at most maxResults.
std::vector<const Place*> PlacesNear(double latitude, double longitude, std::size_t maxResults);

}  // namespace aerotile::emulator
