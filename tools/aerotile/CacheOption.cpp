/*
 * Declares the --cache option and turns its parsed result into an opened tile cache.
 * AddCacheOption must run before the command line is parsed, because OpenCache later asks the
 * registered option whether it was given and reads the folder that parsing filled in.
 */
#include "CacheOption.h"

#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <stdexcept>

#include "GlobalOptions.h"

namespace aerotile::cli {

void AddCacheOption(CLI::App& command, CacheOption& cache) {
  cache.option =
      command
          .add_option("--cache", cache.folder,
                      "Keep downloaded tiles in a disk cache in DIR and use them while the "
                      "service allows; without DIR (a bare --cache after the positional "
                      "arguments) $XDG_CACHE_HOME/aerotile/tiles or ~/.cache/aerotile/tiles")
          ->expected(0, 1)
          ->type_name("[DIR]");
}

boost::shared_ptr<kelvane::aerotile::TileCache> OpenCache(const CacheOption& cache) {
  // The count decides, not an empty folder: a bare --cache leaves the folder empty too, and then
  // means the default one.
  if (cache.option == nullptr || cache.option->count() == 0) {
    return {};
  }
  kelvane::aerotile::TileCacheOptions options;
  try {
    options.folder = cache.folder.empty() ? kelvane::aerotile::DefaultTileCacheFolder()
                                          : ktxt::twiden(cache.folder);
    return kelvane::aerotile::TileCache::Open(options);
  } catch (const std::runtime_error& error) {
    throw RuntimeFailure(error.what());
  }
}

}  // namespace aerotile::cli
