// decode_jpeg and decode_tile: tile bytes to a NumPy array of shape (height, width, 3), through
// DecodeJPEG and DecodeTile, with the GIL released while they run.
#include <aerotile/JPEGDecoder.h>
#include <aerotile/TileDecoder.h>
#include <gdal.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "Bindings.h"

namespace aerotile::python {

namespace {

namespace at = kelvane::aerotile;

// The bytes of a Python object with the buffer protocol (bytes, bytearray, memoryview, a NumPy
// array), held for as long as this lives: a bytearray cannot be resized meanwhile.
class Bytes {
 public:
  explicit Bytes(const py::object& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
      throw py::error_already_set();
    }
  }
  ~Bytes() { PyBuffer_Release(&view_); }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  const unsigned char* Data() const { return static_cast<const unsigned char*>(view_.buf); }
  std::size_t Size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// A read-only, seekable stream buffer over memory that someone else owns.
class MemoryStreamBuffer : public std::streambuf {
 public:
  MemoryStreamBuffer(const unsigned char* data, std::size_t size) {
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(begin, begin, begin + size);
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override {
    if ((which & std::ios_base::in) == 0) {
      return pos_type(off_type(-1));
    }
    const off_type base = direction == std::ios_base::beg   ? 0
                          : direction == std::ios_base::cur ? gptr() - eback()
                                                            : egptr() - eback();
    const off_type target = base + offset;
    if (target < 0 || target > egptr() - eback()) {
      return pos_type(off_type(-1));
    }
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }

  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
};

[[noreturn]] void RaiseDecodeError(const std::string& message) {
  py::object type = py::module_::import("aerotile._errors").attr("DecodeError");
  PyErr_SetObject(type.ptr(), type(message).ptr());
  throw py::error_already_set();
}

[[noreturn]] void RefuseJpeg(const std::string& why) {
  RaiseDecodeError("cannot decode the JPEG: " + why);
}

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  // The frame's marker: 0xC0 for baseline, 0xC1 to 0xCF for the other processes.
  int marker = 0;
};

// What the frame marker `code` says about the coding process, for a message.
std::string FrameKind(int code) {
  switch (code) {
    case 0xC0:
      return "baseline";
    case 0xC1:
      return "extended sequential";
    case 0xC2:
      return "progressive";
    case 0xC3:
      return "lossless";
    case 0xC9:
    case 0xCA:
    case 0xCB:
      return "arithmetic-coded";
    default:
      return "hierarchical";
  }
}

std::string MarkerName(int code) {
  char name[8];
  std::snprintf(name, sizeof(name), "0x%02X", code);
  return name;
}

// The size of the image, read from the first frame header, so that the layers can be made
// before DecodeJPEG runs; DecodeJPEG itself decides what it takes. Throws a DecodeError when
// the stream has no frame header that can be read.
FrameSize ReadFrameSize(const unsigned char* data, std::size_t size) {
  if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) {
    RefuseJpeg("not a JPEG (no start-of-image marker)");
  }
  std::size_t at = 2;
  while (true) {
    if (size - at < 2) {
      RefuseJpeg("the data ends before the frame header");
    }
    if (data[at] != 0xFF) {
      RefuseJpeg("damaged data before the frame header");
    }
    const int code = data[at + 1];
    if (code == 0xFF) {  // a fill byte
      at += 1;
      continue;
    }
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {  // markers without a segment
      at += 2;
      continue;
    }
    if (code == 0xD9) {
      RefuseJpeg("the image ends before its frame header");
    }
    if (code == 0xDA) {
      RefuseJpeg("no frame header before the scan");
    }
    if (size - at < 4) {
      RefuseJpeg("the data ends before the frame header");
    }
    const std::size_t length = (std::size_t{data[at + 2]} << 8) | data[at + 3];
    if (length < 2 || length > size - at - 2) {
      RefuseJpeg("a marker segment runs past the end of the data");
    }
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      if (length < 8) {
        RefuseJpeg("a truncated frame header");
      }
      FrameSize frame;
      frame.height = (std::uint32_t{data[at + 5]} << 8) | data[at + 6];
      frame.width = (std::uint32_t{data[at + 7]} << 8) | data[at + 8];
      frame.components = data[at + 9];
      frame.marker = code;
      return frame;
    }
    at += 2 + length;
  }
}

// Planes of red, green and blue as the decoders write them, interleaved into `out`.
void Interleave(const unsigned char* planes, std::size_t pixels, unsigned char* out) {
  const unsigned char* r = planes;
  const unsigned char* g = planes + pixels;
  const unsigned char* b = planes + 2 * pixels;
  for (std::size_t i = 0; i < pixels; ++i) {
    out[3 * i] = r[i];
    out[3 * i + 1] = g[i];
    out[3 * i + 2] = b[i];
  }
}

py::array_t<std::uint8_t> DecodeJpeg(const py::object& data, std::optional<long long> maxPixels) {
  const Bytes bytes(data);
  const FrameSize frame = ReadFrameSize(bytes.Data(), bytes.Size());
  if (frame.width == 0 || frame.height == 0) {
    RaiseDecodeError("cannot decode the JPEG: its frame header gives no size");
  }
  if (frame.components != 3) {
    RefuseJpeg("it has " + std::to_string(frame.components) +
               (frame.components == 1 ? " component" : " components") +
               "; decode_jpeg takes colour images of three");
  }
  const std::size_t pixels = std::size_t{frame.width} * frame.height;
  if (maxPixels && static_cast<long long>(pixels) > *maxPixels) {
    RaiseDecodeError("the JPEG is " + std::to_string(frame.width) + " x " +
                     std::to_string(frame.height) +
                     " pixels, more than max_pixels=" + std::to_string(*maxPixels));
  }
  py::array_t<std::uint8_t> image({static_cast<py::ssize_t>(frame.height),
                                   static_cast<py::ssize_t>(frame.width), py::ssize_t{3}});
  unsigned char* out = image.mutable_data();
  bool decoded = false;
  {
    py::gil_scoped_release release;
    const std::unique_ptr<unsigned char[]> planes(new unsigned char[3 * pixels]);
    KpxmPixelRectStack stack;
    for (std::size_t layer = 0; layer < 3; ++layer) {
      stack.AddLayer(planes.get() + layer * pixels, static_cast<int>(frame.width),
                     static_cast<int>(frame.height));
    }
    MemoryStreamBuffer buffer(bytes.Data(), bytes.Size());
    std::istream in(&buffer);
    decoded = at::DecodeJPEG(in, stack);
    if (decoded) {
      Interleave(planes.get(), pixels, out);
    }
  }
  if (!decoded) {
    if (frame.marker != 0xC0) {
      RefuseJpeg("its frame (marker " + MarkerName(frame.marker) + ", " + FrameKind(frame.marker) +
                 ") is outside baseline JPEG");
    }
    RefuseJpeg("damaged data, or a feature outside baseline JPEG");
  }
  return image;
}

py::array_t<std::uint8_t> DecodeTile(const py::object& data) {
  constexpr int kSide = 256;
  constexpr std::size_t kPixels = std::size_t{kSide} * kSide;
  const Bytes bytes(data);
  py::array_t<std::uint8_t> image({py::ssize_t{kSide}, py::ssize_t{kSide}, py::ssize_t{3}});
  unsigned char* out = image.mutable_data();
  bool decoded = false;
  {
    py::gil_scoped_release release;
    // DecodeTile needs GDAL's drivers, which only TileClient::Create registers otherwise.
    static std::once_flag registered;
    std::call_once(registered, [] { GDALAllRegister(); });
    const std::unique_ptr<unsigned char[]> planes(new unsigned char[3 * kPixels]);
    KpxmPixelRectStack stack;
    for (std::size_t layer = 0; layer < 3; ++layer) {
      stack.AddLayer(planes.get() + layer * kPixels, kSide, kSide);
    }
    MemoryStreamBuffer buffer(bytes.Data(), bytes.Size());
    std::istream in(&buffer);
    decoded = at::DecodeTile(in, stack);
    if (decoded) {
      Interleave(planes.get(), kPixels, out);
    }
  }
  if (!decoded) {
    RaiseDecodeError("GDAL cannot read the bytes as a tile (JPEG, PNG, GIF or WebP)");
  }
  return image;
}

}  // namespace

void BindDecode(py::module_& module) {
  // pybind11 finds NumPy's C API in a function-local static whose initialiser imports NumPy.
  // An import can hand the GIL to another thread, and a thread that then meets the static
  // waits for its guard while holding the GIL: twenty threads making their first decode at once
  // hung for ever. So the static is made here, while the module is imported, and every later
  // call finds it ready.
  py::array_t<std::uint8_t> ready(py::ssize_t{0});
  static_cast<void>(ready);
  module.def("decode_jpeg", &DecodeJpeg, py::arg("data"), py::kw_only(),
             py::arg("max_pixels") = py::int_(1LL << 27),
             R"(Decodes a baseline colour JPEG with the library's own decoder (DecodeJPEG).

data: bytes, bytearray, memoryview or any buffer of the JPEG's bytes.
max_pixels: larger images are refused before any memory is taken for them (default 2**27,
    e.g. 11585 x 11585); None for no limit.
Returns a uint8 array of shape (height, width, 3), red, green, blue. Raises DecodeError for
anything else (not a JPEG, progressive or another frame type, damaged data, a grey image).)");
  module.def("decode_tile", &DecodeTile, py::arg("data"),
             R"(Decodes a tile through GDAL (DecodeTile): JPEG, PNG, GIF or WebP.

Returns a uint8 array of shape (256, 256, 3); a paletted image is expanded through its colour
table, a one-band image becomes grey. Raises DecodeError when GDAL cannot open the bytes.)");
}

}  // namespace aerotile::python
