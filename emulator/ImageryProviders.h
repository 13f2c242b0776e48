// The imagery providers the emulator names in "imageryProviders", with their coverage areas.
#pragma once

#include <vector>

namespace aerotile::emulator {

struct CoverageArea {
  double south, west, north, east;
  int zoomMin, zoomMax;
};

struct ImageryProvider {
  const char* attribution;  // UTF-8
  bool mapData;             // a provider of the labels: named for AerialWithLabels, not Aerial
  std::vector<CoverageArea> coverageAreas;
};

// For Aerial (without the mapData entries) and AerialWithLabels.
const std::vector<ImageryProvider>& AerialProviders();
const std::vector<ImageryProvider>& RoadProviders();

}  // namespace aerotile::emulator
