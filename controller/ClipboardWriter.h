#pragma once

#include <string>

// Puts text on the display's clipboard through the display's clipboard program (wl-copy under
// Wayland, xclip under X). Without a display or without the program it reports false. Blocks until
// the program has taken the text (at most a few seconds).
class ClipboardWriter {
public:
    // utf8Text goes to the clipboard byte for byte. True when the program accepted it.
    static bool Write(const std::string& utf8Text);
};
