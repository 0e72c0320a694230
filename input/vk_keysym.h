// Windows virtual-key codes (what the viewer sends) to X keysyms, for a US layout.
#pragma once

#include <cstdint>

// 0 when the code has no key of ours.
unsigned long keysymForVirtualKey(uint16_t vk);
// The keysym that types one Unicode code point (Latin-1 directly, the rest in the Unicode keysym range);
// 0 for control characters that type nothing.
unsigned long keysymForCodePoint(char32_t cp);
