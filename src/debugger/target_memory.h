// Reading the target's memory for the debug events: names and strings whose
// length is not known, read up to a limit without crossing into a page that
// cannot be read.
#pragma once

#include <windows.h>

// Reads up to `size` bytes of the target at `address`; when the whole range
// is not readable, the part up to the end of its first page. Returns the
// number of bytes read (0 on failure).
SIZE_T ReadTargetBounded(HANDLE process, ULONG_PTR address, void* buffer, SIZE_T size);
