#include "engine/port_list.h"
