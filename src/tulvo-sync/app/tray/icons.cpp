/*
 * Draws the tray's pictures in code and packs them as image files, so no picture has to be
 * installed. Picture runs the chain: Pixels paints RGBA rows, EncodePng turns them into a PNG, and
 * WrapIco puts an icon header before it. The PNG side writes its chunk numbers with the high byte
 * first through Be32, the icon header with the low byte first through Le16 and Le32. Each accessor
 * builds its picture on the first call and then returns a reference to that same string.
 */
#include "tulvo-sync/app/tray/icons.h"

#include <array>
#include <cmath>

namespace tulvo::agent::tray {

namespace {

void Be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
// Bits above the low sixteen are dropped, which Le32 and the block headers rely on.
void Le16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void Le32(std::string& out, uint32_t v) {
  Le16(out, v & 0xffff);
  Le16(out, v >> 16);
}

// Table-driven CRC-32 as PNG requires it, with the register inverted at start and end. Empty input
// gives 0.
uint32_t Crc32(const std::string& data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// The length counts the body only, while the checksum covers the type and the body.
void Chunk(std::string& out, const char* type, const std::string& body) {
  Be32(out, static_cast<uint32_t>(body.size()));
  std::string tb = std::string(type) + body;
  out += tb;
  Be32(out, Crc32(tb));
}

enum class Shape { Disc, Ring, Pause, Cross };

// A filled disc (or ring, or disc with a mark) of one colour on transparency,
// as RGBA rows.
std::string Pixels(uint32_t size, uint32_t rgb, Shape shape) {
  std::string rgba;
  rgba.reserve(size * size * 4);
  // For size 32, c is 15.5 and r is 14.4: the centre lies between two pixels and the leftmost
  // painted column is 2.
  double c = (size - 1) / 2.0, r = size * 0.45;
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      double dx = x - c, dy = y - c, d = std::sqrt(dx * dx + dy * dy);
      bool on = d <= r;
      if (shape == Shape::Ring) on = on && d >= r * 0.55;
      bool mark = false;
      // Two upright bars. At size 32 they cover columns 10 to 12 and 19 to 21.
      if (shape == Shape::Pause) mark = std::abs(dy) < r * 0.5 && std::abs(std::abs(dx) - r * 0.3) < r * 0.12;
      if (shape == Shape::Cross) mark = (std::abs(dx - dy) < r * 0.15 || std::abs(dx + dy) < r * 0.15) && d < r * 0.6;
      uint32_t px = mark ? 0xffffff : rgb;
      rgba += static_cast<char>((px >> 16) & 0xff);
      rgba += static_cast<char>((px >> 8) & 0xff);
      rgba += static_cast<char>(px & 0xff);
      rgba += static_cast<char>(on ? 0xff : 0);
    }
  }
  return rgba;
}

std::string Picture(uint32_t size, uint32_t rgb, Shape shape) { return WrapIco(size, size, EncodePng(size, size, Pixels(size, rgb, shape))); }

}  // namespace

std::string EncodePng(uint32_t width, uint32_t height, const std::string& rgba) {
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    raw.append(rgba, static_cast<size_t>(y) * width * 4, static_cast<size_t>(width) * 4);
  }
  // A zlib stream of stored blocks: no compressor needed for a few KiB.
  std::string z = "\x78\x01";
  // A stored block's length has 16 bits, hence the cap of 65535. The test for 0 makes an empty
  // image still write its one final block.
  for (size_t at = 0; at < raw.size() || at == 0;) {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    bool last = at + n >= raw.size();
    z += static_cast<char>(last ? 1 : 0);
    Le16(z, static_cast<uint32_t>(n));
    // The format wants the length repeated with its bits inverted: 0x4040 is followed by 0xbfbf.
    Le16(z, static_cast<uint32_t>(~n & 0xffff));
    z.append(raw, at, n);
    at += n;
    if (last) break;
  }
  // Adler-32 of the unpacked bytes, which ends a zlib stream.
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  Be32(z, (b << 16) | a);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  Be32(ihdr, width);
  Be32(ihdr, height);
  // The explicit length keeps the zero bytes, where a plain literal would end.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  Chunk(out, "IHDR", ihdr);
  Chunk(out, "IDAT", z);
  Chunk(out, "IEND", "");
  return out;
}

std::string WrapIco(uint32_t width, uint32_t height, const std::string& png) {
  std::string out;
  Le16(out, 0);
  Le16(out, 1);  // icon
  Le16(out, 1);  // one image
  // One byte cannot hold 256, so the format writes it as 0.
  out += static_cast<char>(width >= 256 ? 0 : width);
  out += static_cast<char>(height >= 256 ? 0 : height);
  out += '\0';  // no palette
  out += '\0';
  Le16(out, 1);   // planes
  Le16(out, 32);  // bits per pixel
  Le32(out, static_cast<uint32_t>(png.size()));
  // Offset of the PNG: 6 bytes of header plus 16 of the single entry.
  Le32(out, 22);
  return out + png;
}

const std::string& IconData() {
  static const std::string d = Picture(32, kIdleColor, Shape::Disc);
  return d;
}
const std::string& WindowIconPng() {
  static const std::string d = EncodePng(64, 64, Pixels(64, kIdleColor, Shape::Disc));
  return d;
}
const std::string& IconActiveData() {
  static const std::string d = Picture(32, kActiveColor, Shape::Disc);
  return d;
}
const std::string& IconActive2Data() {
  static const std::string d = Picture(32, kActiveColor, Shape::Ring);
  return d;
}
const std::string& IconErrorData() {
  static const std::string d = Picture(64, kErrorColor, Shape::Cross);
  return d;
}
const std::string& IconPauseData() {
  static const std::string d = Picture(32, kPauseColor, Shape::Pause);
  return d;
}

}  // namespace tulvo::agent::tray
