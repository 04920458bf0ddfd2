// Serial devices on POSIX termios. (to be written)
#include "engine/platform.h"
