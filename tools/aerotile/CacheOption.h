// The --cache [DIR] option of the commands that download tiles (tile, mosaic, demo).
#pragma once

#include <aerotile/TileCache.h>

#include <boost/shared_ptr.hpp>
#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace aerotile::cli {

struct CacheOption {
  std::string folder;  // empty: the default folder
  CLI::Option* option = nullptr;
};

// Adds "--cache [DIR]" to `command`.
void AddCacheOption(CLI::App& command, CacheOption& cache);

// The cache the option asks for, opened; an empty pointer when --cache was not given. Throws
// RuntimeFailure when the folder cannot be used.
boost::shared_ptr<kelvane::aerotile::TileCache> OpenCache(const CacheOption& cache);

}  // namespace aerotile::cli
