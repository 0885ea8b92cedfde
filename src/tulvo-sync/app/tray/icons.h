// The tray's five pictures, as ICO files holding one 32-bit PNG each.
#pragma once

#include <cstdint>
#include <string>

namespace tulvo::agent::tray {

const std::string& IconData();         // idle, 32 x 32
const std::string& IconActiveData();   // active, 32 x 32
const std::string& IconActive2Data();  // second active frame, 32 x 32
const std::string& IconErrorData();    // error, 64 x 64
const std::string& IconPauseData();    // paused, 32 x 32
// The idle picture as a plain PNG, 64 x 64, for the web window: the image
// loader of its toolkit reads no PNG inside an ICO.
const std::string& WindowIconPng();

// The main colour of each picture (0xRRGGBB), for checks of what is shown.
inline constexpr uint32_t kIdleColor = 0x2f7fd8;
inline constexpr uint32_t kActiveColor = 0x2fb34a;
inline constexpr uint32_t kErrorColor = 0xd83a2f;
inline constexpr uint32_t kPauseColor = 0x8a8a8a;

// An RGBA image (rows top first) as PNG bytes (uncompressed deflate blocks).
std::string EncodePng(uint32_t width, uint32_t height, const std::string& rgba);
// One PNG wrapped as a one-image ICO.
std::string WrapIco(uint32_t width, uint32_t height, const std::string& png);

}  // namespace tulvo::agent::tray
