// What the mosaic and demo commands share: parsing a box, finding a place's box, showing
// progress and telling what a mosaic became. The mosaic itself is the library's
// (<aerotile/Mosaic.h>, <aerotile/MosaicWriter.h>).
#pragma once

#include <aerotile/Mosaic.h>
#include <aerotile/MosaicWriter.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace aerotile::cli {

// "WEST,SOUTH,EAST,NORTH" in degrees, checked (CheckGeoBox). Throws CLI::ValidationError
// naming the fault (a usage error, exit 2).
kelvane::aerotile::GeoBox ParseBox(const std::string& text);

// The box of the first place the service finds for `query`, and the place's name. Throws
// RuntimeFailure when the service finds nothing.
std::pair<kelvane::aerotile::GeoBox, std::string> GeocodeBox(const std::string& query);

enum class ProgressMode {
  Auto,   // a bar when the progress stream is standard error on a terminal, else Lines
  Bar,    // one line redrawn: tiles done / total, rate, time left
  Lines,  // a line at every 10 %
  Quiet   // nothing
};

// A MosaicOptions::progress callback that draws on `out`.
std::function<void(const kelvane::aerotile::MosaicProgress&)> ProgressPrinter(std::ostream& out,
                                                                              ProgressMode mode);

// A MosaicWriteOptions::phaseProgress callback that draws on `out`: the phases after the tiles
// (a COG's overviews, the copy into a COG or PNG), by percent.
std::function<void(std::string_view, double)> PhasePrinter(std::ostream& out, ProgressMode mode);

// The tool's compression threads for GeoTIFF and COG mosaics (MosaicWriteOptions, whose
// default of 1 suits a library in a host): the tool is a process of its own, and compression is
// most of a mosaic's time.
constexpr unsigned int kToolCompressionThreads = 8;

// "1 tile", "2 tiles".
std::string TileCount(std::uint64_t count);

// What a mosaic became, in a few lines for a person: size, level, tiles, extent in metres and
// in degrees with the name of the place at its centre (the service's reverse lookup; a box
// given latitude first lands elsewhere, which the name shows), files, copyright and
// attribution.
void PrintMosaic(const kelvane::aerotile::MosaicWritten& mosaic, double seconds, std::ostream& out);

// Runs WriteMosaic, cancelled by SIGINT/SIGTERM, and maps its failures to the tool's:
// a request it refuses is a usage error (exit 2), missing tiles and write failures exit 1,
// cancellation exits 130 with nothing written.
kelvane::aerotile::MosaicWritten RunMosaic(const kelvane::aerotile::MosaicRequest& request,
                                           kelvane::aerotile::MosaicOptions options,
                                           const std::string& path,
                                           const kelvane::aerotile::MosaicWriteOptions& write);

}  // namespace aerotile::cli
