#include "tovraktoolSettings.h"
