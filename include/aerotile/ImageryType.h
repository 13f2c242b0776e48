#pragma once

#include <cstdint>

namespace kelvane::aerotile {

// The three imagery styles of the service. Other values are accepted where a style is taken:
// they lead to an empty imagery set in a request and an empty tile URL in the tile client.
enum Bing_Imagery_Type : std::int32_t { Aerial = 0, AerialWithLabels = 1, Road = 2 };

}  // namespace kelvane::aerotile
