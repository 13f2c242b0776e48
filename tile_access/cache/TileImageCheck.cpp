/*
 * Decides from the bytes alone whether a tile body is a complete JPEG, PNG, GIF or WebP, without
 * decoding pixels. IsWholeTileImage first has LooksLikeTileImage match the signature, then picks
 * one walker by the first byte. Each walker follows the format's own length fields from segment to
 * segment and accepts only when it reaches the proper end having met image data on the way.
 * Running out of bytes at any step means the body was cut short and gives false. The byte readers
 * do no bounds checks, so the walkers test the remaining size before they read.
 */
#include "tile_access/cache/TileImageCheck.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace kelvane::aerotile {

namespace {

using namespace std::string_view_literals;

// The cast keeps bytes from 0x80 up positive where char is signed; the index must already be in
// range.
std::uint8_t Byte(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

std::uint32_t BigEndian16(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{Byte(bytes, at)} << 8) | Byte(bytes, at + 1);
}

std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
  return (BigEndian16(bytes, at) << 16) | BigEndian16(bytes, at + 2);
}

std::uint32_t LittleEndian32(std::string_view bytes, std::size_t at) {
  return std::uint32_t{Byte(bytes, at)} | (std::uint32_t{Byte(bytes, at + 1)} << 8) |
         (std::uint32_t{Byte(bytes, at + 2)} << 16) | (std::uint32_t{Byte(bytes, at + 3)} << 24);
}

bool IsFrameMarker(std::uint8_t marker) {
  // SOF0 to SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The end of the entropy-coded data that starts at `at`: the position of the marker that
// ends it, or npos when the bytes end first.
std::size_t EndOfEntropyData(std::string_view bytes, std::size_t at) {
  while (true) {
    // The skip of two below can land exactly at the end, so the position is tested before memchr
    // gets a length.
    const void* found =
        at < bytes.size() ? std::memchr(bytes.data() + at, 0xFF, bytes.size() - at) : nullptr;
    if (found == nullptr) {
      return std::string_view::npos;
    }
    at = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    if (at + 1 >= bytes.size()) {
      return std::string_view::npos;
    }
    const std::uint8_t next = Byte(bytes, at + 1);
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      at += 2;  // a stuffed 0xFF, or a restart marker inside the scan
    } else if (next == 0xFF) {
      // Advances by one only, because the second 0xFF may itself be the one that introduces the
      // marker.
      ++at;  // fill bytes before a marker
    } else {
      return at;
    }
  }
}

bool IsWholeJpeg(std::string_view bytes) {
  std::size_t at = 2;
  bool frame = false;
  bool scan = false;
  while (at < bytes.size()) {
    if (Byte(bytes, at) != 0xFF) {
      return false;
    }
    while (at < bytes.size() && Byte(bytes, at) == 0xFF) {
      ++at;
    }
    if (at >= bytes.size()) {
      return false;
    }
    const std::uint8_t marker = Byte(bytes, at++);
    // Bytes after the end marker are not looked at.
    if (marker == 0xD9) {
      return frame && scan;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      continue;  // markers without a segment
    }
    if (marker == 0x00 || marker == 0xD8 || at + 2 > bytes.size()) {
      return false;
    }
    // The length counts its own two bytes, and `at` stays on the length field, so the offsets
    // below start there: width at 5, component count at 7. Three components need a length of 8 + 3
    // * 3 = 17.
    const std::size_t length = BigEndian16(bytes, at);
    if (length < 2 || at + length > bytes.size()) {
      return false;
    }
    if (IsFrameMarker(marker)) {
      // Precision, height, width, components: a frame of no pixels or no components is none.
      if (frame || length < 8 || BigEndian16(bytes, at + 5) == 0 || Byte(bytes, at + 7) == 0 ||
          length != 8 + 3 * std::size_t{Byte(bytes, at + 7)}) {
        return false;
      }
      frame = true;
    }
    at += length;
    if (marker == 0xDA) {
      if (!frame) {
        return false;
      }
      scan = true;
      // Scanning resumes at the 0xFF of the next marker, so a progressive file's further tables
      // and scans go through the same loop.
      at = EndOfEntropyData(bytes, at);
      if (at == std::string_view::npos) {
        return false;
      }
    }
  }
  return false;
}

// Built on the first call; initialisation of a function-local static is thread-safe.
const std::array<std::uint32_t, 256>& CrcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      entries[n] = c;
    }
    return entries;
  }();
  return table;
}

std::uint32_t Crc32(std::string_view bytes) {
  const auto& table = CrcTable();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char byte : bytes) {
    c = table[(c ^ static_cast<std::uint8_t>(byte)) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

bool IsWholePng(std::string_view bytes) {
  std::size_t at = 8;
  bool first = true;
  bool data = false;
  // A chunk takes 12 bytes besides its data: length, type and CRC, four each. This condition also
  // keeps the subtraction below from wrapping.
  while (at + 12 <= bytes.size()) {
    const std::uint32_t length = BigEndian32(bytes, at);
    if (length > 0x7FFFFFFFu || bytes.size() - at - 12 < length) {
      return false;
    }
    const std::string_view type = bytes.substr(at + 4, 4);
    for (const char c : type) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
        return false;
      }
    }
    // The CRC covers the type and the data but not the length field.
    if (Crc32(bytes.substr(at + 4, 4 + std::size_t{length})) !=
        BigEndian32(bytes, at + 8 + length)) {
      return false;
    }
    // One comparison refuses both a first chunk other than IHDR and a second IHDR later on.
    if (first != (type == "IHDR"sv) || (first && length != 13)) {
      return false;
    }
    first = false;
    if (type == "IDAT"sv) {
      data = true;
    } else if (type == "IEND"sv) {
      return data;
    }
    at += 12 + std::size_t{length};
  }
  return false;
}

// Skips the data sub-blocks at `at`, through their zero-length terminator; npos when the bytes
// end first.
std::size_t AfterSubBlocks(std::string_view bytes, std::size_t at) {
  while (at < bytes.size()) {
    const std::size_t size = Byte(bytes, at);
    ++at;
    if (size == 0) {
      return at;
    }
    // A size that runs past the end simply ends the loop and gives npos. From 0, the bytes 02 AA
    // BB 00 give 4.
    at += size;
  }
  return std::string_view::npos;
}

bool IsWholeGif(std::string_view bytes) {
  if (bytes.size() < 13) {
    return false;
  }
  const std::uint8_t screen = Byte(bytes, 10);
  std::size_t at = 13;
  if ((screen & 0x80) != 0) {
    // The low three bits give the colour table's size: 7 means 2^8 = 256 entries, or 768 bytes. A
    // table longer than the body is caught by the next bounds test.
    at += 3 * (std::size_t{1} << ((screen & 7) + 1));
  }
  bool image = false;
  while (at < bytes.size()) {
    const std::uint8_t block = Byte(bytes, at++);
    if (block == 0x3B) {
      return image;
    }
    if (block == 0x21) {
      if (at >= bytes.size()) {
        return false;
      }
      // The extra one steps over the extension's label byte.
      at = AfterSubBlocks(bytes, at + 1);
    } else if (block == 0x2C) {
      if (at + 9 >= bytes.size()) {
        return false;
      }
      const std::uint8_t local = Byte(bytes, at + 8);
      at += 9;
      if ((local & 0x80) != 0) {
        at += 3 * (std::size_t{1} << ((local & 7) + 1));
      }
      // The LZW minimum code size, then the image data.
      if (at >= bytes.size() || Byte(bytes, at) < 1 || Byte(bytes, at) > 11) {
        return false;
      }
      at = AfterSubBlocks(bytes, at + 1);
      image = true;
    } else {
      return false;
    }
    if (at == std::string_view::npos) {
      return false;
    }
  }
  return false;
}

bool IsWholeWebp(std::string_view bytes) {
  if (bytes.size() < 12) {
    return false;
  }
  // Held in 64 bits so that adding 8 cannot wrap. The size counts from byte 8 and so includes the
  // four bytes of "WEBP".
  const std::uint64_t riff = LittleEndian32(bytes, 4);
  if (riff < 4 || riff + 8 > bytes.size()) {
    return false;
  }
  const std::size_t end = static_cast<std::size_t>(riff) + 8;
  std::size_t at = 12;
  bool image = false;
  while (at < end) {
    if (end - at < 8) {
      return false;
    }
    const std::string_view type = bytes.substr(at, 4);
    const std::uint64_t size = LittleEndian32(bytes, at + 4);
    if (size > end - at - 8) {
      return false;
    }
    const std::string_view data = bytes.substr(at + 8, static_cast<std::size_t>(size));
    if (type == "VP8 "sv) {
      // The key frame's start code.
      if (data.size() < 10 || data.substr(3, 3) != "\x9D\x01\x2A"sv) {
        return false;
      }
      image = true;
    } else if (type == "VP8L"sv) {
      if (data.size() < 5 || Byte(data, 0) != 0x2F) {
        return false;
      }
      image = true;
    } else if (type == "ANMF"sv) {
      // An animation frame counts by its chunk type alone; its contents are not examined.
      image = true;
    }
    // Chunks are padded to an even length: a size of 5 advances 8 + 5 + 1 = 14. If the pad byte is
    // missing, `at` passes `end` and the final comparison fails.
    at += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
  return image && at == end;
}

}  // namespace

bool LooksLikeTileImage(std::string_view body) {
  const auto startsWith = [&](std::string_view magic) {
    // substr shortens to what is there, so a short body compares unequal instead of throwing.
    return body.substr(0, magic.size()) == magic;
  };
  return startsWith("\xFF\xD8\xFF"sv) || startsWith("\x89PNG\r\n\x1A\n"sv) ||
         startsWith("GIF87a"sv) || startsWith("GIF89a"sv) ||
         (body.size() >= 12 && startsWith("RIFF"sv) && body.substr(8, 4) == "WEBP"sv);
}

bool IsWholeTileImage(std::string_view body) {
  // Must come first: it ensures that body[0] exists and that the JPEG and PNG walkers may start
  // past their signatures. It also leaves only RIFF for the default case.
  if (!LooksLikeTileImage(body)) {
    return false;
  }
  switch (body[0]) {
    case '\xFF':
      return IsWholeJpeg(body);
    case '\x89':
      return IsWholePng(body);
    case 'G':
      return IsWholeGif(body);
    default:
      return IsWholeWebp(body);
  }
}

}  // namespace kelvane::aerotile
