#include "engine/frames.h"
