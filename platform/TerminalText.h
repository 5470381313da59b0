#pragma once

#include <string>
#include <string_view>

namespace ondabar {

// Text from outside (a radio service's names, a stream's title, a URL) made safe to print on a
// terminal, as one line. A terminal acts on control characters: an escape sequence can set its
// title, clear or recolour the screen, move the cursor or, on some terminals, answer with text
// typed into the shell; a line break splits a line the program meant as one.
//
// - Each escape sequence (ESC followed by a CSI, OSC, DCS, SOS, PM or APC string up to its end,
//   or by one final character) and each C1 control sequence becomes one U+FFFD.
// - Every other control character (C0, DEL, C1) becomes U+FFFD.
// - Line breaks (CR, LF, VT, FF, NEL, U+2028, U+2029) and tabs become one blank per run.
// - Bytes that are not UTF-8 become U+FFFD each (a lone 0x9B is CSI to a terminal in 8-bit
//   mode).
//
// Everything else, UTF-8 text of any script included, stays as it is. Any thread.
std::string printableOnTerminal(std::string_view text);

} // namespace ondabar
