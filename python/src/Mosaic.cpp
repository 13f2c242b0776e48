// The mosaic of a box (<aerotile/Mosaic.h>, <aerotile/MosaicWriter.h>): built into a NumPy
// array or streamed into a file, with the GIL released while the tiles are fetched.
//
// A mosaic takes seconds to minutes, so the progress callback the library calls on this thread
// also runs Python's signal handlers: Ctrl-C cancels the mosaic and raises KeyboardInterrupt.
// Whatever the Python callback raises cancels it too and is raised in its place.
#include <aerotile/Mosaic.h>
#include <aerotile/MosaicWriter.h>
#include <aerotile/TileClient.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Bindings.h"

namespace aerotile::python {

namespace {

namespace at = kelvane::aerotile;

using Box = std::tuple<double, double, double, double>;
using Tiles = std::tuple<long long, long long, long long, long long, long long>;

// The way back from ParseStyle, for records and messages. A style that the library's table does
// not hold gives an empty string, so callers need no null check.
std::string StyleName(at::Bing_Imagery_Type style) {
  const at::ImageryStyle* entry = at::FindImageryStyle(style);
  return entry != nullptr ? std::string(entry->name) : std::string();
}

// The copyright text and the providers' attributions, one line for a caption.
std::string Attribution(const at::MosaicLayout& layout) {
  std::string text = layout.copyright;
  for (const std::string& attribution : layout.attributions) {
    text += (text.empty() ? "" : "; ") + attribution;
  }
  return text;
}

// Turns the Python arguments into a request and refuses contradictory ones with exceptions that
// BindErrors maps to InvalidArgument. mosaic, write_mosaic and plan_mosaic all come through here,
// so the three accept the same boxes, tiles, levels and sizes.
at::MosaicRequest RequestOf(const std::optional<Box>& bbox, const std::optional<Tiles>& tiles,
                            std::optional<long long> level, std::optional<long long> maxSize,
                            const std::string& style) {
  at::MosaicRequest request;
  request.style = ParseStyle(style);
  // Equal flags mean that both were given or neither was; either way there is not exactly one area
  // to build.
  if (bbox.has_value() == tiles.has_value()) {
    throw std::invalid_argument("give a bbox (west, south, east, north) or tiles, not both");
  }
  if (tiles) {
    if (level || maxSize) {
      throw std::invalid_argument("tiles carry their level; level and max_size go with a bbox");
    }
    // The names follow the order of the Tiles tuple: level, then the smallest column and row, then
    // the largest. Five plain integers convert in any order, so a swap here would go unnoticed by
    // the compiler.
    const auto& [l, minX, minY, maxX, maxY] = *tiles;
    // Unsigned32 refuses what does not fit instead of wrapping it: a column of -1 raises an error
    // that names the column, where a bare cast would ask for column 4294967295.
    request.tiles =
        at::TileRange{Unsigned32(l, "level"), Unsigned32(minX, "column"), Unsigned32(minY, "row"),
                      Unsigned32(maxX, "column"), Unsigned32(maxY, "row")};
    if (request.tiles.level == 0) {
      throw std::invalid_argument("the tiles' level must be 1 to 23");
    }
    return request;
  }
  const auto& [west, south, east, north] = *bbox;
  request.box = at::GeoBox{west, south, east, north};
  // The same test as for bbox and tiles: a box needs exactly one of the two, since the level fixes
  // the size of the picture and max_size leaves the level to be found.
  if (level.has_value() == maxSize.has_value()) {
    throw std::invalid_argument("give a bbox a level or a max_size (in pixels), one of them");
  }
  if (level) {
    request.level = Unsigned32(*level, "level");
    if (request.level == 0) {
      // Another exception type than its neighbours, but the translator in Errors.cpp turns
      // out_of_range and invalid_argument into the same InvalidArgument.
      throw std::out_of_range("level 0 is outside 1 to 23");
    }
  } else {
    request.maxSize = Unsigned32(*maxSize, "max_size");
    if (request.maxSize == 0) {
      throw std::invalid_argument("max_size must be at least 1 pixel");
    }
  }
  return request;
}

// The options of a mosaic, and the cancellation that a Python callback or Ctrl-C raises.
struct Run {
  // Holds a pointer to cancel and a function that captures this, both set in the constructor. A
  // Run must therefore stay where it was built and outlive the library call that uses these
  // options; the bindings keep it as a local variable around Call.
  at::MosaicOptions options;
  // Set by the progress function and read by the library through options.cancel, outside the GIL,
  // hence atomic.
  std::atomic<bool> cancel{false};
  // What Python raised in the progress callback or its signal handlers; raised in place of the
  // mosaic's own Cancelled.
  std::optional<py::error_already_set> pythonError;

  // The Python callback. The library may copy the progress function on threads without the
  // GIL, so that function holds only `this`, never a Python object.
  py::object progress;

  // Runs with the GIL held, as it takes over the Python callback and may raise through RequireKey.
  // The checks come first, so a wrong number of jobs is reported before a key is asked for.
  Run(unsigned int jobs, unsigned int retries, unsigned int backoffMs, unsigned int maxWaitMs,
      bool allowMissing, unsigned long long maxTiles, const py::object& client, py::object callback)
      : progress(std::move(callback)) {
    if (jobs < 1 || jobs > kelvane::aerotile::kMaxMosaicJobs) {
      throw std::invalid_argument("jobs must be 1 to " +
                                  std::to_string(kelvane::aerotile::kMaxMosaicJobs) +
                                  " parallel downloads");
    }
    options.jobs = jobs;
    options.retry.retries = retries;
    options.retry.backoffMs = backoffMs;
    options.retry.maxWaitMs = maxWaitMs;
    options.allowMissing = allowMissing;
    options.maxTiles = maxTiles;
    options.client = ClientOf(client);
    if (!options.client) {
      RequireKey();  // the mosaic makes its own client, which asks the service first
    }
    // The library sees the flag itself and not a copy, so setting it in the progress function
    // reaches a mosaic that is already running.
    options.cancel = &cancel;
    options.progress = [this](const at::MosaicProgress& state) {
      // After a cancellation the library may still report progress. Returning here keeps the first
      // Python error from being overwritten, does not call the script's callback again and spares
      // a wait for the GIL.
      if (cancel.load()) {
        return;
      }
      // Call has released the GIL for the whole mosaic, so it must be taken back before the signal
      // check, the Record and the callback. It is dropped again when this function returns.
      py::gil_scoped_acquire acquire;
      try {
        // Python only notes a signal when it arrives and runs the handler later, between bytecodes
        // or here. While the library works no bytecode runs on this thread, so without this call
        // Ctrl-C would wait for the end of the mosaic. A non-zero result means that a handler
        // raised, and error_already_set picks that exception up.
        if (PyErr_CheckSignals() != 0) {
          throw py::error_already_set();
        }
        // The signal check above runs even without a callback, which is why the progress function
        // is installed in either case.
        if (!progress.is_none()) {
          progress(Record("MosaicProgress", state.total, state.done, state.fetched, state.missing,
                          state.noImagery));
        }
      } catch (py::error_already_set& error) {
        // The Python error is kept here instead of being thrown through the library's code. It is
        // stored before the flag is set, so whoever sees the cancellation finds the error in
        // place; the library then ends with Cancelled, and Call puts this error in its stead.
        pythonError = std::move(error);
        cancel = true;
      }
    };
  }

  // Runs `work` without the GIL; a cancellation that Python asked for raises Python's error.
  template <typename Work>
  auto Call(Work&& work) {
    // The release object lives inside the try block, so unwinding takes the GIL back before the
    // handler below runs, which needs it to handle a Python exception. The result of work is made
    // while the GIL is still released, so work must neither touch nor return Python objects.
    try {
      py::gil_scoped_release release;
      return work();
    } catch (const at::MosaicError& error) {
      // Both conditions count: another kind of failure, such as MissingTiles, keeps its own
      // exception, and a Cancelled with no stored Python error passes on as Cancelled.
      if (error.Kind() == at::MosaicErrorKind::Cancelled && pythonError) {
        throw std::move(*pythonError);
      }
      // Goes on to the translator of Errors.cpp, which picks the Python class by the error's kind
      // and adds the tile counts.
      throw;
    }
  }
};

// A mosaic built in memory, as Python sees it.
class Mosaic {
 public:
  explicit Mosaic(at::MosaicResult result) : result_(std::move(result)) {}

  const at::MosaicResult& Result() const { return result_; }
  // Not const, as the pixels property hands this memory to NumPy as a writable array. The pointer
  // holds as long as the Mosaic does and its pixels are not reallocated.
  unsigned char* Pixels() { return result_.pixels.data(); }

 private:
  // Owns the samples that every array from the pixels property looks into. Nothing in this class
  // may resize or replace them once Python holds the object.
  at::MosaicResult result_;
};

// Creates Python objects, so the GIL must be held; the callers come here after their release block
// or Call has ended. PixelWindow, TileRange and MercatorBox are filled by position, so the order
// of the values has to match the fields of those records.
py::object LayoutRecord(const at::MosaicLayout& layout) {
  const auto& t = layout.tiles;
  const auto& g = layout.geoTransform;
  return Record(
      "MosaicLayout", py::arg("style") = StyleName(layout.style), py::arg("level") = layout.level,
      py::arg("window") = Record("PixelWindow", layout.window.left, layout.window.top,
                                 layout.window.width, layout.window.height),
      py::arg("tiles") = Record("TileRange", t.level, t.minX, t.minY, t.maxX, t.maxY),
      py::arg("tile_count") = layout.tileCount,
      py::arg("geotransform") = py::make_tuple(g[0], g[1], g[2], g[3], g[4], g[5]),
      py::arg("epsg") = 3857,
      py::arg("extent") = Record("MercatorBox", layout.extent.minX, layout.extent.minY,
                                 layout.extent.maxX, layout.extent.maxY),
      py::arg("copyright") = layout.copyright, py::arg("attributions") = layout.attributions,
      py::arg("attribution") = Attribution(layout));
}

// The names of a table's entries, for messages: "a, b and c".
template <typename Table>
std::string NamesOf(const Table& table) {
  std::string names;
  const std::size_t count = std::size(table);
  for (std::size_t i = 0; i < count; ++i) {
    // The last entry gets " and ", the ones between get ", " and the first gets nothing: two names
    // give "a and b", a single one just "a".
    names += (i == 0 ? "" : i + 1 == count ? " and " : ", ") + std::string(table[i].name);
  }
  return names;
}

// The tool's names, from the library's tables; the checks of levels and of formats against
// extensions are the library's (ResolveMosaicFormat).
at::MosaicWriteOptions WriteOptionsOf(const std::optional<std::string>& format,
                                      const std::string& compression, int level, int jpegQuality,
                                      long long compressionThreads) {
  // The count arrives as a long long so that -1 or a very large number gets this message, with the
  // permitted range, and the cast to unsigned int below cannot change the value.
  if (compressionThreads < 1 || compressionThreads > at::kMaxCompressionThreads) {
    throw std::invalid_argument("compression_threads must be 1 to " +
                                std::to_string(at::kMaxCompressionThreads));
  }
  at::MosaicWriteOptions options;
  options.compressionThreads = static_cast<unsigned int>(compressionThreads);
  // None and "auto" take the same path, so the table lookup also covers a call without a format.
  const at::MosaicFormatInfo* formatInfo = at::FindMosaicFormat(format ? *format : "auto");
  if (formatInfo == nullptr) {
    // Reading *format here counts on "auto" being a name the library knows, so that None does not
    // get this far.
    throw std::invalid_argument("unknown format '" + *format + "'; the formats are " +
                                NamesOf(at::kMosaicFormats) +
                                " (or None: by the file's extension, .tif, .tiff or .png)");
  }
  options.format = formatInfo->format;
  const at::MosaicCompressionInfo* compressionInfo = at::FindMosaicCompression(compression);
  if (compressionInfo == nullptr) {
    throw std::invalid_argument("unknown compression '" + compression + "'; the compressions are " +
                                NamesOf(at::kMosaicCompressions));
  }
  options.compression = compressionInfo->compression;
  options.level = level;
  options.jpegQuality = jpegQuality;
  return options;
}

}  // namespace

void BindMosaic(py::module_& module) {
  py::class_<Mosaic>(module, "Mosaic", R"(The picture of a box, built in memory by mosaic().

pixels: a uint8 array (height, width, 4) of red, green, blue and alpha; alpha is 0 where a
    tile is missing (allow_missing) and 255 elsewhere. A view of the mosaic's own memory:
    changes to it are what write() writes.
geotransform: GDAL's six numbers in EPSG:3857 metres (left x, pixel width, 0, top y, 0,
    minus the pixel height); epsg: 3857.
attribution: the copyright and the imagery providers' attributions, which the service's
    terms ask to be shown with the picture; also apart as copyright and attributions.)")
      .def_property_readonly("pixels",
                             [](py::object self) {
                               // The getter takes the Python object and not a Mosaic&, because the
                               // array needs that object as its base.
                               Mosaic& mosaic = self.cast<Mosaic&>();
                               const auto& window = mosaic.Result().layout.window;
                               const py::ssize_t width = window.width;
                               const py::ssize_t height = window.height;
                               // Shape and strides describe rows without padding, four bytes to a
                               // pixel: a width of 300 gives strides of 1200, 4 and 1. Passing
                               // self as the base makes pybind11 refer to the memory instead of
                               // copying it and keeps the Mosaic alive as long as the array, even
                               // when the script has dropped its own reference.
                               return py::array_t<std::uint8_t>(
                                   {height, width, py::ssize_t{4}},
                                   {width * 4, py::ssize_t{4}, py::ssize_t{1}}, mosaic.Pixels(),
                                   self);
                             })
      .def_property_readonly(
          "layout", [](const Mosaic& m) { return LayoutRecord(m.Result().layout); },
          "The MosaicLayout: style, level, window, tiles, geotransform, extent, attribution.")
      .def_property_readonly("geotransform",
                             [](const Mosaic& m) {
                               const auto& g = m.Result().layout.geoTransform;
                               return py::make_tuple(g[0], g[1], g[2], g[3], g[4], g[5]);
                             })
      .def_property_readonly("epsg", [](const Mosaic&) { return 3857; })
      .def_property_readonly("attribution",
                             [](const Mosaic& m) { return Attribution(m.Result().layout); })
      .def_property_readonly("copyright",
                             [](const Mosaic& m) { return m.Result().layout.copyright; })
      .def_property_readonly("attributions",
                             [](const Mosaic& m) { return m.Result().layout.attributions; })
      .def_property_readonly("level", [](const Mosaic& m) { return m.Result().layout.level; })
      .def_property_readonly("style",
                             [](const Mosaic& m) { return StyleName(m.Result().layout.style); })
      .def_property_readonly("width",
                             [](const Mosaic& m) { return m.Result().layout.window.width; })
      .def_property_readonly("height",
                             [](const Mosaic& m) { return m.Result().layout.window.height; })
      .def_property_readonly("fetched_tiles",
                             [](const Mosaic& m) { return m.Result().counts.fetchedTiles; })
      .def_property_readonly("missing_tiles",
                             [](const Mosaic& m) { return m.Result().counts.missingTiles; })
      .def_property_readonly("no_imagery_tiles",
                             [](const Mosaic& m) { return m.Result().counts.noImageryTiles; })
      .def(
          "write",
          [](const Mosaic& mosaic, const std::filesystem::path& path,
             const std::optional<std::string>& format, const std::string& compression, int level,
             int jpegQuality, long long compressionThreads) {
            // Names and thread count are checked while the GIL is held and before any file is
            // touched, so a misspelt compression leaves the disk as it was.
            const at::MosaicWriteOptions options =
                WriteOptionsOf(format, compression, level, jpegQuality, compressionThreads);
            // Declared outside the block so that it outlives the release: pybind11 turns it into a
            // Python list after the GIL is back.
            std::vector<std::string> files;
            {
              py::gil_scoped_release release;
              files = at::WriteMosaicImage(mosaic.Result(), path.string(), options);
            }
            return files;
          },
          py::arg("path"), py::kw_only(), py::arg("format") = py::none(),
          py::arg("compression") = "deflate", py::arg("compression_level") = 0,
          py::arg("jpeg_quality") = 85, py::arg("compression_threads") = 1,
          R"(Writes the mosaic as a georeferenced image, whole or not at all.

format: None or "auto" (by the extension: .tif/.tiff a tiled GeoTIFF, .png a PNG with a .pgw
    world file and an .aux.xml holding the projection), "gtiff", "cog" or "png". A file
    whose extension names another format is refused (InvalidMosaic).
compression: "deflate" (lossless, the default), "zstd" (lossless, faster), "jpeg" or "none",
    for the GeoTIFFs; a PNG takes only "deflate".
compression_level: DEFLATE 1 to 12 (a PNG 1 to 9), ZSTD 1 to 22; 0 the default (6 and 9).
jpeg_quality: 1 to 100.
compression_threads: threads that compress a GeoTIFF's or COG's blocks, 1 to 64; the file is
    the same with any number, only the time changes. 1 (the default) compresses on the
    calling thread; the aerotile tool uses 8. JPEG blocks and a COG's copy use GDAL's thread
    pool, which stays, idle, until the process ends.
Returns the files written, the image first. An alpha band is added when tiles are missing.)")
      .def("__repr__", [](const Mosaic& m) {
        // Gives, for example, "<aerotile.Mosaic 512 x 256 aerial, level 12, 2 tiles>".
        const auto& layout = m.Result().layout;
        return "<aerotile.Mosaic " + std::to_string(layout.window.width) + " x " +
               std::to_string(layout.window.height) + " " + StyleName(layout.style) + ", level " +
               std::to_string(layout.level) + ", " + std::to_string(layout.tileCount) + " tiles>";
      });

  module.def(
      "mosaic",
      [](const std::optional<Box>& bbox, const std::optional<Tiles>& tiles,
         std::optional<long long> level, std::optional<long long> maxSize, const std::string& style,
         unsigned int jobs, unsigned int retries, unsigned int backoffMs, unsigned int maxWaitMs,
         bool allowMissing, unsigned long long maxTiles, const py::object& client,
         const py::object& progress) {
        // The request is checked before the Run is built, so a wrong box or style is reported as
        // such even when no application key is set.
        const at::MosaicRequest request = RequestOf(bbox, tiles, level, maxSize, style);
        Run run(jobs, retries, backoffMs, maxWaitMs, allowMissing, maxTiles, client, progress);
        // BuildMosaic runs inside Call without the GIL. Its result is plain C++ data that moves
        // into the Mosaic once the GIL is held again, so the samples are not copied on their way
        // to Python.
        return Mosaic(run.Call([&] { return at::BuildMosaic(request, run.options); }));
      },
      py::arg("bbox") = py::none(), py::kw_only(), py::arg("tiles") = py::none(),
      py::arg("level") = py::none(), py::arg("max_size") = py::none(), py::arg("style") = "aerial",
      py::arg("jobs") = 8, py::arg("retries") = 3, py::arg("backoff_ms") = 100,
      py::arg("max_wait_ms") = 10000, py::arg("allow_missing") = false, py::arg("max_tiles") = 4096,
      py::arg("client") = py::none(), py::arg("progress") = py::none(),
      R"(The picture of a box, every tile that covers it downloaded, decoded and stitched.

bbox: (west, south, east, north) in degrees, with level (1 to 23) or max_size (the largest
    width and height in pixels: the deepest level that fits); or tiles: a TileRange (level,
    min_x, min_y, max_x, max_y) of whole tiles.
style: "aerial", "aerial-labels", "road" or the service's names.
jobs: parallel downloads (1 to 64). retries, backoff_ms, max_wait_ms: how a failed tile is
    tried again (only failures another attempt can mend). allow_missing: missing tiles stay
    transparent instead of raising MissingTiles. max_tiles: larger mosaics are refused
    (TooManyTiles) before any download.
client: a TileClient to download through (default: a new one, with the settings).
progress: called on this thread with a MosaicProgress (total, done, fetched, missing,
    no_imagery) after tiles arrive; what it raises cancels the mosaic and is raised.
Returns a Mosaic. Ctrl-C cancels it (KeyboardInterrupt).)");

  module.def(
      "write_mosaic",
      [](const std::filesystem::path& path, const std::optional<Box>& bbox,
         const std::optional<Tiles>& tiles, std::optional<long long> level,
         std::optional<long long> maxSize, const std::string& style, unsigned int jobs,
         unsigned int retries, unsigned int backoffMs, unsigned int maxWaitMs, bool allowMissing,
         unsigned long long maxTiles, const py::object& client, const py::object& progress,
         const std::optional<std::string>& format, const std::string& compression,
         int compressionLevel, int jpegQuality, long long compressionThreads, bool wholeTiles) {
        at::MosaicRequest request = RequestOf(bbox, tiles, level, maxSize, style);
        // One argument sets two things: here it widens the area to whole tiles, and through
        // keepTileJpeg below it lets the writer store the tiles' own JPEG data. Such a block
        // covers a full tile, so the two belong together.
        request.wholeTiles = wholeTiles;
        at::MosaicWriteOptions write =
            WriteOptionsOf(format, compression, compressionLevel, jpegQuality, compressionThreads);
        write.keepTileJpeg = wholeTiles;
        Run run(jobs, retries, backoffMs, maxWaitMs, allowMissing, maxTiles, client, progress);
        // The write options are captured by reference, which is sound because Call returns only
        // when WriteMosaic has finished. Ctrl-C and errors from the callback end it as they do for
        // mosaic().
        const at::MosaicWritten written =
            run.Call([&] { return at::WriteMosaic(request, run.options, path.string(), write); });
        // Built after Call has returned, with the GIL held. Unlike mosaic(), this returns no
        // pixels, only the names of the files, the layout and the counts.
        return Record("MosaicWritten", py::arg("files") = written.files,
                      py::arg("layout") = LayoutRecord(written.layout),
                      py::arg("fetched_tiles") = written.counts.fetchedTiles,
                      py::arg("missing_tiles") = written.counts.missingTiles,
                      py::arg("no_imagery_tiles") = written.counts.noImageryTiles);
      },
      py::arg("path"), py::arg("bbox") = py::none(), py::kw_only(), py::arg("tiles") = py::none(),
      py::arg("level") = py::none(), py::arg("max_size") = py::none(), py::arg("style") = "aerial",
      py::arg("jobs") = 8, py::arg("retries") = 3, py::arg("backoff_ms") = 100,
      py::arg("max_wait_ms") = 10000, py::arg("allow_missing") = false, py::arg("max_tiles") = 4096,
      py::arg("client") = py::none(), py::arg("progress") = py::none(),
      py::arg("format") = py::none(), py::arg("compression") = "deflate",
      py::arg("compression_level") = 0, py::arg("jpeg_quality") = 85,
      py::arg("compression_threads") = 1, py::arg("whole_tiles") = false,
      R"(The mosaic of a box streamed into a file as its tiles arrive, in bounded memory, for
boxes too large to hold: the arguments of mosaic() and of Mosaic.write(). The file is whole
or absent. whole_tiles: the box widened to the whole tiles under it, and with
compression="jpeg" each service JPEG tile stored as a block as it came (the tool's
--whole-tiles). Returns a MosaicWritten (files, layout and the tile counts).)");

  module.def(
      "plan_mosaic",
      [](const std::optional<Box>& bbox, const std::optional<Tiles>& tiles,
         std::optional<long long> level, std::optional<long long> maxSize, const std::string& style,
         unsigned long long maxTiles, const py::object& client) {
        // The same checks as for mosaic(), so arguments that fail here would fail there with the
        // same message.
        const at::MosaicRequest request = RequestOf(bbox, tiles, level, maxSize, style);
        at::MosaicOptions options;
        // Only the tile limit and the client are set; jobs, retries and the rest keep the
        // library's defaults. No progress function is installed either, so a Ctrl-C takes effect
        // only after this call has returned.
        options.maxTiles = maxTiles;
        options.client = ClientOf(client);
        if (!options.client) {
          // Has to come before the release below, since it creates and raises Python objects.
          RequireKey();
        }
        at::MosaicLayout layout;
        {
          py::gil_scoped_release release;
          if (!options.client) {
            // The client is made here, with the GIL released, because creating one asks the
            // service first and other Python threads can run during that wait. With a client
            // passed in, this step is skipped.
            options.client = at::TileClient::Create();
          }
          layout = at::PlanMosaic(request, options);
        }
        // The layout was declared outside the block so that it can be turned into Python records
        // here, where the GIL is held again.
        return LayoutRecord(layout);
      },
      py::arg("bbox") = py::none(), py::kw_only(), py::arg("tiles") = py::none(),
      py::arg("level") = py::none(), py::arg("max_size") = py::none(), py::arg("style") = "aerial",
      py::arg("max_tiles") = 4096, py::arg("client") = py::none(),
      "What mosaic() would make of the same arguments (level, window, tiles, geotransform, "
      "attribution), without downloading a tile.");
}

}  // namespace aerotile::python
