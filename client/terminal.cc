#include "client/terminal.h"

#include <sys/ioctl.h>
#include <term.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace sensor_helper {

// <term.h> defines a macro for every capability (`lines`, `columns`, ...):
// nothing below may use those names.

namespace {

// A string capability of the terminal set up last, or empty when it has none.
std::string capability(const char* name) {
  // tigetstr gives (char*)-1 for a name that is not a string capability.
  const char* value = ::tigetstr(name);
  if (value == nullptr || reinterpret_cast<std::intptr_t>(value) == -1) return {};
  return value;
}

}  // namespace

std::optional<TerminalControls> terminalControls(int fd) {
  if (::isatty(fd) == 0) return std::nullopt;
  const char* type = std::getenv("TERM");
  if (type == nullptr || *type == '\0' || std::string_view(type) == "dumb") return std::nullopt;
  int error = 0;
  if (::setupterm(type, fd, &error) != 0) return std::nullopt;  // 0 is OK
  TerminalControls controls{capability("clear"), capability("smcup"), capability("rmcup")};
  const bool generic = ::tigetflag("gn") > 0 || ::tigetflag("hc") > 0;
  ::del_curterm(cur_term);
  if (controls.clearScreen.empty() || generic) return std::nullopt;
  if (controls.enterAlternate.empty() || controls.leaveAlternate.empty()) {
    controls.enterAlternate.clear();
    controls.leaveAlternate.clear();
  }
  return controls;
}

std::optional<TerminalSize> terminalSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
    return std::nullopt;
  }
  return TerminalSize{size.ws_col, size.ws_row};
}

}  // namespace sensor_helper
