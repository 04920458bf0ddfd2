#include "engine/flash_job.h"
