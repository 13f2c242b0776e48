// aerotile quadkey / tile: tile addresses and tile downloads.
#include <aerotile/TileClient.h>
#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "GlobalOptions.h"
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace aerotile::cli {

void AddTileCommands(CLI::App& app, GlobalOptions& global) {
  struct Address {
    unsigned int level = 0;
    unsigned int x = 0;
    unsigned int y = 0;
  };
  auto addAddress = [](CLI::App& command, Address& address) {
    command.add_option("LEVEL", address.level, "Level of detail (number of quadkey digits)")
        ->required();
    command.add_option("X", address.x, "Tile column")->required();
    command.add_option("Y", address.y, "Tile row")->required();
  };

  auto quadkey = std::make_shared<Address>();
  auto* quadkeyCommand = app.add_subcommand("quadkey", "Print the quadkey of a tile");
  addAddress(*quadkeyCommand, *quadkey);
  quadkeyCommand->callback([quadkey] {
    std::cout << kelvane::aerotile::TileQuadKey(quadkey->level, quadkey->x, quadkey->y) << '\n';
  });

  struct Tile {
    std::string style;
    Address address;
    std::string output;
  };
  auto tile = std::make_shared<Tile>();
  auto* tileCommand = app.add_subcommand("tile", "Download one tile");
  tileCommand->add_option("STYLE", tile->style, "aerial, aerial-labels or road")->required();
  addAddress(*tileCommand, tile->address);
  tileCommand->add_option("-o,--output", tile->output, "File to write, or - for standard output")
      ->required();
  tileCommand->callback([tile, &global] {
    const auto style = ParseStyle(tile->style);
    ApplyGlobalOptions(global);
    const auto client = kelvane::aerotile::TileClient::Create();
    const Address& a = tile->address;
    if (tile->output != "-") {
      client->DownloadTile(style, a.level, a.x, a.y, ktxt::twiden(tile->output));
      return;
    }
    std::stringstream bytes;
    client->DownloadTile(style, a.level, a.x, a.y, bytes);
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::string data = bytes.str();
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() ||
        std::fflush(stdout) != 0) {
      throw RuntimeFailure("cannot write the tile to standard output");
    }
  });
}

}  // namespace aerotile::cli
