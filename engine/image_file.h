// Image files, read as consecutive 256-byte pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/file_stream.h"

using ImageStream = FileStream;

// Opens `path` for reading in binary mode when it is a regular file. Anything else
// (missing, no right, a directory, a device, a FIFO) gives nullptr; a FIFO never
// holds the open. An image read to its end must end: that is why only files qualify.
ImageStream OpenImageFile(const std::string& path);

// Reads the next page of `image` into `page` (PAGE_BYTES bytes). A last page that the
// file leaves short is filled up with 0xFF, as the flash holds it after an erase.
// Returns false when not one byte of a further page is there (end or read error:
// tell them apart with std::ferror). The count of bytes the file gave goes to *got
// when given.
bool ReadImagePage(std::FILE* image, std::uint8_t* page, std::size_t* got = nullptr);
