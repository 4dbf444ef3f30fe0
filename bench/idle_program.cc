// The baseline for resident-memory figures: a C++ program that waits, idle.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
