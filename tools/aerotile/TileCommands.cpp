// aerotile quadkey / tile: tile addresses and tile downloads.
#include <aerotile/OutputFile.h>
#include <aerotile/ServiceError.h>
#include <aerotile/TileClient.h>
#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "CacheOption.h"
#include "GlobalOptions.h"
#include "Interrupts.h"
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
// Either function gives some nonzero value for a terminal, not necessarily 1, so the result is
// compared with 0.
#define AEROTILE_ISATTY _isatty
#else
#include <unistd.h>
#define AEROTILE_ISATTY isatty
#endif

namespace aerotile::cli {

namespace {

// The image formats a tile comes in: how its bytes begin and the extensions that name it.
struct TileFormat {
  const char* name;
  std::string_view magic;
  // Written in lower case with the dot, as FormatMismatch compares them with a lowered extension.
  // A format with a single extension leaves the second slot empty.
  std::array<std::string_view, 2> extensions;  // the first is the usual one
};
const TileFormat kTileFormats[] = {
    {"JPEG", std::string_view("\xFF\xD8\xFF", 3), {".jpg", ".jpeg"}},
    {"PNG", std::string_view("\x89PNG", 4), {".png", ""}},
    {"GIF", "GIF8", {".gif", ""}},
    {"WebP", "RIFF", {".webp", ""}},
};

// Why `bytes` should not be stored under `path`: the name's extension names another image
// format than the tile's own (a road PNG as "r.jpg" would not open as a JPEG). Empty when they
// agree, or when the name or the bytes name no format of the table.
std::string FormatMismatch(const std::string& bytes, const std::string& path) {
  // The extension includes its dot, and a path without one gives an empty string, which names no
  // format.
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) {
    // tolower is undefined for negative values other than EOF, and a char above 0x7F can be
    // negative, hence the cast to unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const TileFormat* named = nullptr;
  const TileFormat* found = nullptr;
  for (const TileFormat& format : kTileFormats) {
    for (const std::string_view e : format.extensions) {
      // Without the test for an empty slot, an output named just "tile" would equal the unused
      // slots and be taken for a WebP name, the last row to match.
      if (!e.empty() && extension == e) named = &format;
    }
    // compare shortens its range to the data there is, so a body shorter than the magic simply
    // does not match, and an empty one does not throw.
    if (bytes.compare(0, format.magic.size(), format.magic) == 0) found = &format;
  }
  // Both pointers lead into the table, so equal pointers mean the same format: a JPEG tile agrees
  // with .jpg and .jpeg alike.
  if (named == nullptr || found == nullptr || named == found) {
    return {};
  }
  return std::string("the tile is a ") + found->name + " image, but '" + path + "' names a " +
         named->name + " file: give a name ending in " + std::string(found->extensions[0]);
}

void WriteToStandardOutput(const std::string& data) {
#ifdef _WIN32
  // In text mode Windows would write every 0x0A byte of the image as 0x0D 0x0A and so corrupt it.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  // fwrite may only fill the buffer, so a full disk or a closed pipe can first show in fflush.
  // Both results are tested.
  if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0) {
    throw RuntimeFailure("cannot write the tile to standard output");
  }
}

}  // namespace

void AddTileCommands(CLI::App& app, GlobalOptions& global) {
  // The limits of X and Y depend on LEVEL, so no check on a single option can test them. The
  // callbacks do it once all three are parsed.
  struct Address {
    unsigned int level = 0;
    unsigned int x = 0;
    unsigned int y = 0;
  };
  // The options keep references to the fields of the address, so it has to be part of state that
  // lasts through the parse, as in both uses below.
  auto addAddress = [](CLI::App& command, Address& address) {
    command.add_option("LEVEL", address.level, "Level of detail (number of quadkey digits)")
        ->required();
    command.add_option("X", address.x, "Tile column, 0 to 2^LEVEL - 1")->required();
    command.add_option("Y", address.y, "Tile row, 0 to 2^LEVEL - 1")->required();
  };

  auto quadkey = std::make_shared<Address>();
  auto* quadkeyCommand = app.add_subcommand("quadkey", "Print the quadkey of a tile");
  addAddress(*quadkeyCommand, *quadkey);
  quadkeyCommand->callback([quadkey] {
    namespace at = kelvane::aerotile;
    const Address& a = *quadkey;
    // Tested ahead of the position so that a bad level gets a message that states the allowed
    // levels.
    if (a.level < at::kMinLevel || a.level > at::kMaxLevel) {
      throw CLI::ValidationError("LEVEL", "level " + std::to_string(a.level) +
                                              " is outside the levels of the tile system (" +
                                              std::to_string(at::kMinLevel) + " to " +
                                              std::to_string(at::kMaxLevel) + ")");
    }
    // An empty string means that the position is valid. At level 3 columns and rows run from 0 to
    // 7, so an X of 8 is refused.
    if (const std::string problem = at::TilePositionProblem(a.level, a.x, a.y); !problem.empty()) {
      throw CLI::ValidationError("quadkey", problem);
    }
    std::cout << at::TileQuadKey(a.level, a.x, a.y) << '\n';
  });

  struct Tile {
    std::string style;
    Address address;
    std::string output;
    CacheOption cache;
  };
  auto tile = std::make_shared<Tile>();
  auto* tileCommand = app.add_subcommand(
      "tile",
      "Download one tile. A tile where the service has no imagery is a failure and writes "
      "nothing; the file is written whole or not at all");
  tileCommand->add_option("STYLE", tile->style, StyleHelp())->required();
  addAddress(*tileCommand, tile->address);
  tileCommand->add_option("-o,--output", tile->output, "File to write, or - for standard output")
      ->required();
  AddCacheOption(*tileCommand, tile->cache);
  tileCommand->callback([tile, &global] {
    namespace at = kelvane::aerotile;
    // SIGINT and SIGTERM end the command with nothing written.
    const InterruptScope interrupts(false);
    const auto style = ParseStyle(tile->style);
    // Checked before any request is made, so the user does not wait for a download that could not
    // be shown.
    if (tile->output == "-" && AEROTILE_ISATTY(fileno(stdout)) != 0) {
      throw CLI::ValidationError("--output",
                                 "standard output is a terminal, and a tile is binary: redirect "
                                 "it (-o - > tile.jpg, or into a pipe) or give -o FILE");
    }
    const Address& a = tile->address;
    // Needs neither key nor cache, so a mistyped address is reported before either is looked at.
    if (const std::string problem = at::TilePositionProblem(a.level, a.x, a.y); !problem.empty()) {
      throw CLI::ValidationError("tile", problem);
    }
    ApplyServiceOptions(global);
    const auto cache = OpenCache(tile->cache);
    // Service errors reach main, which words them with what the user can do.
    std::stringstream bytes;
    // One style is used: only its metadata is asked for.
    at::TileClientOptions options;
    options.metadataOnFirstUse = true;
    const auto client = at::TileClient::Create(options);
    client->SetCache(cache);
    // The earlier check knew only level and position; this one also takes the style into account,
    // and it needs the client.
    if (const std::string problem = client->TileAddressProblem(style, a.level, a.x, a.y);
        !problem.empty()) {
      throw CLI::ValidationError("tile", problem);
    }
    (void)client->DownloadTile(style, a.level, a.x, a.y, bytes, at::TileDownloadOptions{});
    // The download has gone to memory, so a failure up to here leaves both standard output and the
    // file untouched. Standard output has no name to compare, so the format check is skipped for
    // it.
    if (tile->output == "-") {
      WriteToStandardOutput(bytes.str());
      return;
    }
    // This has to wait for the tile, because the format is read from its first bytes. It still
    // comes before the write, so a mismatch leaves no file behind.
    if (const std::string problem = FormatMismatch(bytes.str(), tile->output); !problem.empty()) {
      throw CLI::ValidationError("--output", problem);
    }
    try {
      at::WriteWholeFile(tile->output, bytes.str());
    } catch (const std::runtime_error& e) {
      // As a RuntimeFailure the text reaches the user with its context. A plain runtime_error
      // would end in main's general handler, where Unforeseen may replace the words.
      throw RuntimeFailure(std::string("the tile cannot be stored (") + e.what() + ")");
    }
  });
}

}  // namespace aerotile::cli
