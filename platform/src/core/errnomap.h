#pragma once

#include "vplat/codes.h"

namespace vplat {

// The Win32 code a caller of the Windows call would have seen for an errno value.
Win32Error win32FromErrno(int error);

// Sets the last error from errno and returns false, for the layer's failure paths.
bool failFromErrno(int error);

}  // namespace vplat
