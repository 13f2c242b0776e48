// What the emulator knows of each style beyond the library's table: the letter of its tile
// paths, how its tiles are drawn, and the parameters its templates carry.
#pragma once

#include <aerotile/ImageryType.h>

#include <cstddef>
#include <string_view>

#include "emulator/TileRenderer.h"

namespace aerotile::emulator {

struct EmulatedStyle {
  kelvane::aerotile::Bing_Imagery_Type type;
  // Tile paths are "/tiles/{letter}{quadkey}.jpeg", as on the service.
  char letter;
  // How the tiles are drawn; Road is a paletted PNG, the others JPEG (the path says .jpeg for
  // every style, as the service's does, so a client has to look at the bytes).
  TileStyle drawing;
  const char* contentType;
  // After "?g=GENERATION" in the template: the labelled sets name the culture, Road asks for
  // hill shading, and AerialWithLabels carries "n=z" (an empty body where there is no
  // imagery) as the live service's template does.
  const char* templateQuery;
  // Whether open water past Options::oceanNoImageryFrom has no imagery (Road has its map
  // everywhere).
  bool imageryOnly;
};

inline constexpr EmulatedStyle kEmulatedStyles[] = {
    {kelvane::aerotile::Aerial, 'a', TileStyle::Aerial, "image/jpeg", "", true},
    {kelvane::aerotile::AerialWithLabels, 'h', TileStyle::AerialWithLabels, "image/jpeg",
     "&mkt={culture}&n=z", true},
    {kelvane::aerotile::Road, 'r', TileStyle::Road, "image/png", "&mkt={culture}&shading=hill",
     false},
};

static_assert(std::size(kEmulatedStyles) == std::size(kelvane::aerotile::kImageryStyles));
static_assert([] {
  for (std::size_t i = 0; i < std::size(kEmulatedStyles); ++i) {
    if (kEmulatedStyles[i].type != kelvane::aerotile::kImageryStyles[i].type) return false;
    if (static_cast<int>(kEmulatedStyles[i].drawing) != kEmulatedStyles[i].type) return false;
  }
  return true;
}());

// The set name of the library's table ("Aerial", ...).
constexpr std::string_view SetName(const EmulatedStyle& style) {
  return kelvane::aerotile::FindImageryStyle(style.type)->setName;
}

// The style whose set name is `name` in any ASCII case; null for any other name.
const EmulatedStyle* FindStyleBySetName(std::string_view name);
// The style whose tile letter is `letter`; null for any other.
const EmulatedStyle* FindStyleByLetter(char letter);
// The style of a TileRenderer drawing number (0 Aerial, 1 AerialWithLabels, 2 Road); null
// outside.
const EmulatedStyle* FindStyleByIndex(int index);

}  // namespace aerotile::emulator
