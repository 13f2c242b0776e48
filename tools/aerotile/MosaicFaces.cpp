/*
 * Turns text or a place name into a box, runs the library's mosaic, and tells a person how it goes
 * and what came of it. A command gets its box from ParseBox or GeocodeBox, puts the two printers'
 * callbacks into the mosaic's options, calls RunMosaic and hands the result to PrintMosaic. Each
 * printer keeps its state behind a shared pointer inside its callback, so copies of the callback
 * continue the same display. Errors leave as CLI11 validation errors for bad input and as
 * RuntimeFailure for the rest, except that the place lookup in the report swallows its own.
 */
#include "MosaicFaces.h"

#include <aerotile/LocationResponse.h>
#include <aerotile/RestRequest.h>
#include <aerotile/TileSystem.h>
#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "GlobalOptions.h"
#include "Interrupts.h"

#ifdef _WIN32
#include <io.h>
// The Windows runtime spells these two calls with a leading underscore; the macros let the
// terminal tests below be written once.
#define AEROTILE_ISATTY _isatty
#define AEROTILE_FILENO _fileno
#else
#include <unistd.h>
#define AEROTILE_ISATTY isatty
#define AEROTILE_FILENO fileno
#endif

namespace aerotile::cli {

using namespace kelvane::aerotile;

GeoBox ParseBox(const std::string& text) {
  std::istringstream in(text);
  double values[4] = {};
  char comma = 0;
  in >> values[0];
  // Extraction skips blanks, so "1, 2, 3, 4" is accepted. A separator other than a comma sets
  // failbit, which ends the loop and fails the test below, as a missing number does.
  for (int i = 1; i < 4 && in; ++i) {
    in >> comma >> values[i];
    if (comma != ',') {
      in.setstate(std::ios::failbit);
    }
  }
  // Only blanks may follow the fourth number: "1,2,3,4x" leaves the x unread, so the end is not
  // reached and the text is refused.
  if (!in || !(in >> std::ws).eof()) {
    throw CLI::ValidationError("--bbox",
                               "expected WEST,SOUTH,EAST,NORTH in degrees, got '" + text + "'");
  }
  const GeoBox box{values[0], values[1], values[2], values[3]};
  try {
    // The library's check throws std::invalid_argument; it is turned into a usage error that
    // quotes the text as typed.
    CheckGeoBox(box);
  } catch (const std::invalid_argument& e) {
    throw CLI::ValidationError("--bbox", std::string(e.what()) + " in '" + text + "'");
  }
  // Equal edges get their own test after the library's check, since a box without width or height
  // has nothing to stitch.
  if (box.west == box.east || box.south == box.north) {
    throw CLI::ValidationError("--bbox", "the box '" + text +
                                             "' has no area: its west and east, and its south "
                                             "and north, must differ");
  }
  return box;
}

std::pair<GeoBox, std::string> GeocodeBox(const std::string& query) {
  LocationQueryRequest request(ktxt::twiden(query));
  const boost::shared_ptr<LocationResponse> response = request.SendRequestToServer();
  // A missing response and an empty list get the same message. After this test the first resource
  // can be read, and `place` refers into the response, which lives until the return.
  if (!response || response->resources.empty()) {
    throw RuntimeFailure("no place found for '" + query + "'");
  }
  const LocationResponse::LocationType& place = *response->resources.front();
  return {GeoBox{place.west, place.south, place.east, place.north}, ktxt::narrow(place.name)};
}

namespace {

// The tiles done without a picture, said apart from the fetched ones (a tile without imagery
// is missing too): "", or ", 3 failed, 1 without imagery".
std::string Unfetched(const MosaicProgress& progress) {
  // The test keeps the unsigned subtraction from wrapping to a huge count if noImagery is the
  // larger; 5 missing with 2 of them without imagery gives 3 failed.
  const std::uint64_t failed =
      progress.missing > progress.noImagery ? progress.missing - progress.noImagery : 0;
  std::string words;
  if (failed > 0) {
    words += ", " + std::to_string(failed) + " failed";
  }
  if (progress.noImagery > 0) {
    words += ", " + std::to_string(progress.noImagery) + " without imagery";
  }
  return words;
}

// Draws the tile progress as one redrawn line or as a line per tenth. It takes no lock, so calls
// to Update must not overlap.
class ProgressDrawing {
 public:
  ProgressDrawing(std::ostream& out, ProgressMode mode)
      : out_(out), mode_(mode), start_(std::chrono::steady_clock::now()) {
    if (mode_ == ProgressMode::Auto) {
      // Only std::cerr can be matched to the descriptor of stderr, so a different stream gets
      // Lines even when it ends at a terminal.
      const bool terminal = &out == &std::cerr && AEROTILE_ISATTY(AEROTILE_FILENO(stderr)) != 0;
      mode_ = terminal ? ProgressMode::Bar : ProgressMode::Lines;
    }
  }

  void Update(const MosaicProgress& progress) {
    const std::uint64_t done = progress.done;
    const std::uint64_t total = progress.total;
    // A total of 0 would divide by zero below, and `finished_` keeps a repeated last update from
    // printing a second final line.
    if (mode_ == ProgressMode::Quiet || total == 0 || finished_) {
      return;
    }
    if (mode_ == ProgressMode::Lines) {
      // Whole tenths: 7 of 32 tiles give 70 / 32 = 2, printed as 20%. As the last decile starts at
      // 0, no 0% line appears, and tenths passed in one jump share one line.
      const std::uint64_t decile = done * 10 / total;
      if (decile > lastDecile_) {
        lastDecile_ = decile;
        out_ << "mosaic: " << decile * 10 << "% (" << done << "/" << total << " tiles"
             << Unfetched(progress) << ")" << std::endl;
      }
      finished_ = done == total;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // At most about ten draws a second; the update that completes the total is exempt, so the bar
    // ends full.
    if (done < total && now - lastDraw_ < std::chrono::milliseconds(100)) {
      return;
    }
    lastDraw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
    constexpr std::uint64_t kBarWidth = 30;
    // Rounded down, so the bar fills only at the end: 100 of 400 tiles give 100 * 30 / 400 = 7
    // marks. If they took 5 s, the rate is 20 tiles/s and 300 / 20 = 15 s are left.
    const std::uint64_t filled = done * kBarWidth / total;
    std::ostringstream line;
    line << "\r[" << std::string(filled, '=') << std::string(kBarWidth - filled, ' ') << "] "
         << done << "/" << total << " tiles  " << std::fixed << std::setprecision(1) << rate
         << " tiles/s";
    // substr(1) drops the leading comma but keeps the blank after it, so the words stand two
    // blanks from the rate.
    if (const std::string unfetched = Unfetched(progress); !unfetched.empty()) {
      line << " " << unfetched.substr(1);
    }
    if (rate > 0.0 && done < total) {
      line << "  " << std::setprecision(0) << static_cast<double>(total - done) / rate << " s left";
    } else {
      // A carriage return erases nothing, so blanks are written over the time-left words of the
      // draw before.
      line << "          ";
    }
    out_ << line.str() << std::flush;
    if (done == total) {
      out_ << '\n' << std::flush;
      finished_ = true;
    }
  }

 private:
  // Held by reference, so the stream must outlive each copy of the callback.
  std::ostream& out_;
  ProgressMode mode_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::uint64_t lastDecile_ = 0;
  bool finished_ = false;
};

}  // namespace

std::function<void(const MosaicProgress&)> ProgressPrinter(std::ostream& out, ProgressMode mode) {
  if (mode == ProgressMode::Quiet) {
    return {};
  }
  // std::function copies what it holds; the shared pointer makes those copies use one drawing with
  // one start time.
  auto drawing = std::make_shared<ProgressDrawing>(out, mode);
  return [drawing](const MosaicProgress& progress) { drawing->Update(progress); };
}

std::function<void(std::string_view, double)> PhasePrinter(std::ostream& out, ProgressMode mode) {
  if (mode == ProgressMode::Auto) {
    const bool terminal = &out == &std::cerr && AEROTILE_ISATTY(AEROTILE_FILENO(stderr)) != 0;
    mode = terminal ? ProgressMode::Bar : ProgressMode::Lines;
  }
  if (mode == ProgressMode::Quiet) {
    return {};
  }
  struct State {
    std::string phase;
    int shown = -1;
  };
  auto state = std::make_shared<State>();
  return [&out, mode, state](std::string_view phase, double done) {
    // Rounded to the nearest percent: 0.456 becomes 46, and 0.996 already shows as 100.
    const int percent = static_cast<int>(done * 100.0 + 0.5);
    if (phase != state->phase) {
      // A bar that stopped short of 100 has not ended its line, so the next phase would draw over
      // it. At 100 the newline was already written.
      if (mode == ProgressMode::Bar && !state->phase.empty() && state->shown < 100) {
        out << '\n';
      }
      state->phase = std::string(phase);
      state->shown = -1;
    }
    const std::string name = phase == "overviews"
                                 ? "overviews"
                                 : "writing the " + std::string(phase == "cog" ? "COG" : "PNG");
    if (mode == ProgressMode::Lines) {
      // A line for each new tenth, and one for an exact 0 at the start of a phase. With `shown` at
      // -1, -1 / 10 is 0, so a phase that starts at 5% prints nothing until it reaches 10%.
      if (percent / 10 > state->shown / 10 || (state->shown < 0 && percent == 0)) {
        state->shown = percent;
        out << "mosaic: " << name << " " << percent << "%" << std::endl;
      }
      return;
    }
    // Fractions that round to the percent already shown draw nothing, which also keeps the newline
    // at 100 from being repeated.
    if (percent != state->shown) {
      state->shown = percent;
      out << "\r" << name << ": " << percent << "%" << (percent == 100 ? "\n" : "") << std::flush;
    }
  };
}

std::string TileCount(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " tile" : " tiles");
}

namespace {

// The name of the place at the point, by the service's reverse lookup; empty when it finds
// none or cannot be asked. Only a hint beside a mosaic already written, so it never fails.
std::string PlaceAt(const LatLon& point) {
  try {
    // This request takes the longitude first, the reverse of the order in LatLon.
    LocationPointRequest request(point.longitude, point.latitude);
    const boost::shared_ptr<LocationResponse> response = request.SendRequestToServer();
    if (response && !response->resources.empty()) {
      return Printable(response->resources.front()->name);
    }
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

// Sends a request of its own, the lookup of the centre, part-way through the printing. It also
// leaves its precision set on `out`.
void PrintMosaic(const MosaicWritten& mosaic, double seconds, std::ostream& out) {
  const MosaicLayout& layout = mosaic.layout;
  const ImageryStyle* style = FindImageryStyle(layout.style);
  out << "Mosaic: " << layout.window.width << " x " << layout.window.height << " pixels, style "
      << (style != nullptr ? style->setName : "?") << ", level " << layout.level << ", "
      << TileCount(layout.tileCount) << " (columns " << layout.tiles.minX << "-"
      << layout.tiles.maxX << ", rows " << layout.tiles.minY << "-" << layout.tiles.maxY << ")";
  // The missing tiles include those without imagery, so the second count is given inside the first
  // and not added to it.
  if (mosaic.counts.missingTiles > 0) {
    out << ", " << mosaic.counts.missingTiles << " missing (transparent";
    if (mosaic.counts.noImageryTiles > 0) {
      out << "; " << mosaic.counts.noImageryTiles << " without imagery";
    }
    out << ")";
  }
  out << ", " << std::fixed << std::setprecision(2) << seconds << " s\n";
  out << "Extent: EPSG:3857 " << layout.extent.minX << ", " << layout.extent.minY << " to "
      << layout.extent.maxX << ", " << layout.extent.maxY << " m\n";
  // Back from fixed notation, so the precision of 6 below counts significant digits: -122.332071
  // prints as -122.332.
  out.unsetf(std::ios::floatfield);
  // The same box in degrees, and what lies at its centre: latitude and longitude given the
  // wrong way round put a mosaic in another part of the world, which metres do not show.
  const PixelWindow& w = layout.window;
  const LatLon northWest = PixelToLatLon(w.left, w.top, layout.level);
  // Left plus width is the window's right edge, one past its last column: 100 and 50 give 150,
  // while the last column is 149. The sum is made in double, so it cannot overflow the pixel type.
  const LatLon southEast = PixelToLatLon(static_cast<double>(w.left) + w.width,
                                         static_cast<double>(w.top) + w.height, layout.level);
  // The mean of the degrees, which in a Mercator picture is not exactly the middle row; it is near
  // enough to name a place.
  const LatLon centre{(northWest.latitude + southEast.latitude) / 2.0,
                      (northWest.longitude + southEast.longitude) / 2.0};
  out << std::setprecision(6) << "Box: west " << northWest.longitude << ", south "
      << southEast.latitude << ", east " << southEast.longitude << ", north " << northWest.latitude
      << " degrees; at its centre (latitude " << centre.latitude << ", longitude "
      << centre.longitude << "): ";
  const std::string place = PlaceAt(centre);
  out << (place.empty() ? std::string("no place the service knows") : place) << '\n';
  out << "Wrote:";
  for (const std::string& file : mosaic.files) {
    out << ' ' << file;
  }
  out << '\n';
  out << "Imagery: "
      << (layout.copyright.empty() ? "(no copyright text)"
                                   : Printable(ktxt::twiden(layout.copyright)))
      << '\n';
  for (const std::string& attribution : layout.attributions) {
    out << "Attribution: " << Printable(ktxt::twiden(attribution)) << '\n';
  }
}

MosaicWritten RunMosaic(const MosaicRequest& request, MosaicOptions options,
                        const std::string& path, const MosaicWriteOptions& write) {
  // Must live for the whole of WriteMosaic, which watches the flag set on the next line. `options`
  // is taken by value, so the caller's copy never gets that pointer.
  InterruptScope interrupts(true);
  options.cancel = &InterruptFlag();
  try {
    return WriteMosaic(request, options, path, write);
  } catch (const MosaicError& e) {
    switch (e.Kind()) {
      case MosaicErrorKind::Cancelled:
        // There is no break because ExitInterrupted must not return; if it did, control would run
        // on into the usage error.
        ExitInterrupted();
      case MosaicErrorKind::BadRequest:
        throw CLI::ValidationError("mosaic", e.what());
      case MosaicErrorKind::TooManyTiles:
        throw RuntimeFailure(std::string(e.what()) + " (--max-tiles)");
      case MosaicErrorKind::MissingTiles:
        throw RuntimeFailure(std::string(e.what()) +
                             "; nothing written (--allow-missing writes the image with them "
                             "transparent)");
      // Leaves the switch for the plain RuntimeFailure below, which also catches a kind without a
      // case here.
      case MosaicErrorKind::WriteFailed:
        break;
    }
    throw RuntimeFailure(e.what());
  }
}

}  // namespace aerotile::cli
