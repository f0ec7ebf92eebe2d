// The codes of the arrow keys: the PC-98's cursor-key codes 1Ch to 1Fh. The
// host's terminal makes them of the arrow keys' escape sequences, the
// machine's DOS passes each on as one byte (none is a byte that a text file
// or the Enter key gives), and the player acts on them.
#pragma once

namespace harlune {

constexpr int kKeyRight = 0x1C;
constexpr int kKeyLeft = 0x1D;
constexpr int kKeyUp = 0x1E;
constexpr int kKeyDown = 0x1F;

}  // namespace harlune
