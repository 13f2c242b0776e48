// decode_jpeg and decode_tile: tile bytes to a NumPy array of shape (height, width, 3), through
// DecodeJpegRgb (the decoder of DecodeJPEG, writing into the array) and DecodeTile, with the GIL
// released while they run.
#include <aerotile/JPEGDecoder.h>
#include <aerotile/JpegImage.h>
#include <aerotile/TileDecoder.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <new>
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
  // PyBUF_SIMPLE asks for one contiguous run of plain bytes, which is what Data and Size hand out.
  // An object that cannot give that, such as a strided NumPy view, leaves Python's own error set,
  // and it is passed on unchanged. Because the throw happens in the constructor, the destructor
  // does not run for a view that was not obtained.
  explicit Bytes(const py::object& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
      throw py::error_already_set();
    }
  }
  // Releasing a buffer needs the GIL. Both decoders therefore declare their Bytes before the block
  // that gives the GIL up, so that it is destroyed after the GIL is back.
  ~Bytes() { PyBuffer_Release(&view_); }
  // A copy would release the same view a second time.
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
    // setg takes non-const pointers, hence the cast; the class sets up no put area, so the stream
    // has nowhere to write. The get area spans the whole memory, and the inherited underflow
    // reports the end of the stream once it is used up.
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(begin, begin, begin + size);
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override {
    if ((which & std::ios_base::in) == 0) {
      return pos_type(off_type(-1));
    }
    // The offset counts from the start, the read position or the end. With 100 bytes, an offset of
    // -4 from the end gives 100 - 4 = 96.
    const off_type base = direction == std::ios_base::beg   ? 0
                          : direction == std::ios_base::cur ? gptr() - eback()
                                                            : egptr() - eback();
    const off_type target = base + offset;
    // The position just past the last byte is allowed, so seeking to the end works and a caller
    // can learn the size from it. Anything beyond fails and leaves the read position where it was.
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

// Sets Python's error and then throws error_already_set, which picks that error up; the translator
// in BindErrors lets this type through untouched. It creates Python objects, so it must be called
// with the GIL held, which is why the decoders carry a flag out of their released block and raise
// afterwards.
[[noreturn]] void RaiseDecodeError(const std::string& message) {
  py::object type = py::module_::import("aerotile._errors").attr("DecodeError");
  PyErr_SetObject(type.ptr(), type(message).ptr());
  throw py::error_already_set();
}

[[noreturn]] void RefuseJpeg(const std::string& why) {
  RaiseDecodeError("cannot decode the JPEG: " + why);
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
  // The library decodes straight into the array's memory, which it asks for once it has read
  // the frame header; the array then takes the memory over.
  std::unique_ptr<unsigned char[]> samples;
  int width = 0;
  int height = 0;
  bool tooLarge = false;
  std::string reason;
  bool decoded = false;
  {
    py::gil_scoped_release release;
    decoded = at::DecodeJpegRgb(
        bytes.Data(), bytes.Size(),
        [&](int w, int h) -> unsigned char* {
          width = w;
          height = h;
          const std::uint64_t pixels =
              static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
          if (maxPixels && pixels > static_cast<std::uint64_t>(std::max(0LL, *maxPixels))) {
            tooLarge = true;
            return nullptr;
          }
          samples.reset(new (std::nothrow) unsigned char[pixels * 3]);
          return samples.get();
        },
        reason, ~std::uint64_t{0});
  }
  if (tooLarge) {
    RaiseDecodeError("the JPEG is " + std::to_string(width) + " x " + std::to_string(height) +
                     " pixels, more than max_pixels=" + std::to_string(*maxPixels));
  }
  if (!decoded) {
    RefuseJpeg(reason);
  }
  unsigned char* image = samples.release();
  const py::capsule owner(image, [](void* p) { delete[] static_cast<unsigned char*>(p); });
  return py::array_t<std::uint8_t>(
      {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), py::ssize_t{3}}, image,
      owner);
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
             py::arg("max_pixels") = py::int_(kelvane::aerotile::kDefaultPixelLimit),
             R"(Decodes a baseline colour JPEG with the library's own decoder (DecodeJPEG).

data: bytes, bytearray, memoryview or any buffer of the JPEG's bytes.
max_pixels: larger images are refused before any memory is taken for them (default
    178956970, the tool's and the library's, e.g. 13377 x 13377); None for no limit.
Returns a uint8 array of shape (height, width, 3), red, green, blue. Raises DecodeError for
anything else (not a JPEG, progressive or another frame type, damaged data, a grey image).)");
  module.def("decode_tile", &DecodeTile, py::arg("data"),
             R"(Decodes a tile through GDAL (DecodeTile): JPEG, PNG, GIF or WebP.

Returns a uint8 array of shape (256, 256, 3); a paletted image is expanded through its colour
table, a one-band image becomes grey. Raises DecodeError when GDAL cannot open the bytes.)");
  module.def("release_thread_decoder_memory", &kelvane::aerotile::ReleaseThreadDecoderMemory,
             R"(Frees the memory the calling thread's decoders keep between calls
(ReleaseThreadDecoderMemory).

decode_jpeg and decode_tile keep, per thread, what one tile needs (at most 512 KiB) so that
decoding tile after tile takes no fresh memory; it is freed when the thread ends. Call this on
a pool thread that will decode no more for a while; its next decode takes fresh memory.)");
}

}  // namespace aerotile::python
