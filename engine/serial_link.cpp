#include "engine/serial_link.h"
