#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvane::aerotile {

// The three imagery styles of the service. Other values are accepted where a style is taken:
// they lead to an empty imagery set in a request and an empty tile URL in the tile client.
enum Bing_Imagery_Type : std::int32_t { Aerial = 0, AerialWithLabels = 1, Road = 2 };

// What is known of each style: the one table from which requests, the tile client, the tool's
// parsing and help, and the emulator's paths are all derived.
struct ImageryStyle {
  Bing_Imagery_Type type;
  // The imagery set in REST paths and in the service's answers.
  std::string_view setName;
  // The short name for command lines and scripts.
  std::string_view name;
  // A few words for a person.
  std::string_view description;
  // On Azure Maps: the tileset ("tilesetId") of the style's pictures, and the tileset drawn
  // over them with its alpha, empty for none. No Azure Maps tileset serves aerial photographs
  // with labels, so that style is the imagery with the road and label overlay composited on it.
  std::string_view azureTileset;
  std::string_view azureOverlay;
  // The levels the style serves on Azure Maps (the tilesets' own ranges, limited to kMinLevel
  // to kMaxLevel); on Bing Maps the levels come from the style's metadata.
  unsigned int azureMinLevel;
  unsigned int azureMaxLevel;
};

inline constexpr ImageryStyle kImageryStyles[] = {
    {Aerial, "Aerial", "aerial", "aerial photographs", "microsoft.imagery", "", 1, 19},
    {AerialWithLabels, "AerialWithLabels", "aerial-labels",
     "aerial photographs with road and place labels", "microsoft.imagery",
     "microsoft.base.hybrid.road", 1, 19},
    {Road, "Road", "road", "road map", "microsoft.base.road", "", 1, 22},
};

// The entry of `type`; null for a value outside the enumeration.
constexpr const ImageryStyle* FindImageryStyle(Bing_Imagery_Type type) {
  for (const ImageryStyle& style : kImageryStyles) {
    if (style.type == type) {
      return &style;
    }
  }
  return nullptr;
}

// The entry whose short name or set name is `name`, in any ASCII case; null when none is.
constexpr const ImageryStyle* FindImageryStyle(std::string_view name) {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      };
      if (lower(a[i]) != lower(b[i])) {
        return false;
      }
    }
    return true;
  };
  for (const ImageryStyle& style : kImageryStyles) {
    if (same(style.name, name) || same(style.setName, name)) {
      return &style;
    }
  }
  return nullptr;
}

}  // namespace kelvane::aerotile
