// The line speed as a number, read with TCGETS2 so that rates without a
// B constant (450 baud) read back too. Kept apart: <asm/termbits.h> and
// <termios.h> cannot meet in one file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace vellomar::e2e {

unsigned line_speed(int fd) {
  struct termios2 modes {};
  if (ioctl(fd, TCGETS2, &modes) != 0) return 0;
  return modes.c_ospeed;
}

}  // namespace vellomar::e2e
