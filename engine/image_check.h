// The check of an image before any bridge is touched, for a front end that starts
// several runs with one image and refuses it once for all of them.
#pragma once

#include <string>

#include "engine/result.h"

class LogView;

// Scans the image at `path` as the flashing job does (image_scan.h) and reports
// in `log` what makes it unusable, with the texts the job
// uses: a path that is not a readable regular file ("File not found: "), an empty file
// ("Image is empty: "), data past the end of the flash, and, unless `any_image`, an
// image whose look is not recognised. Returns RUN_OK (usable; nothing reported),
// RUN_NO_IMAGE (path is "empty") or RUN_FILE_ERROR. Touches no port.
tovrak::RunResult CheckImageForRuns(LogView& log, const std::string& path,
                                     bool any_image = false);
