// The terminal that `sensorctl watch` draws on: whether standard output is
// one that takes control sequences, which ones (from the terminfo database,
// through ncurses' tinfo), and its size. Plain values and free functions;
// called by the one thread that draws.
//
// Absent means "write no control sequence": standard output is a pipe or a
// file, TERM is unset or "dumb", or terminfo does not know the terminal or
// gives it no way to clear the screen.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace sensor_helper {

struct TerminalControls {
  std::string clearScreen;     // homes the cursor and clears the screen; never empty
  std::string enterAlternate;  // switches to the alternate screen; empty when there is none
  std::string leaveAlternate;  // back to the screen as it was; empty when there is none
};

// The controls of the terminal on `fd`, read once from terminfo for $TERM.
std::optional<TerminalControls> terminalControls(int fd);

struct TerminalSize {
  std::size_t columns = 0;
  std::size_t rows = 0;
};

// The size of the terminal on `fd` as the kernel has it now (TIOCGWINSZ);
// absent when `fd` is no terminal or the size is not set (zero).
std::optional<TerminalSize> terminalSize(int fd);

}  // namespace sensor_helper
