#include "core/errnomap.h"

#include "vplat/errors.h"

#include <cerrno>

namespace vplat {

Win32Error win32FromErrno(int error)
{
    switch (error) {
    case 0:
        return ErrorSuccess;
    case ENOENT:
        return ErrorFileNotFound;
    case ENOTDIR:
        return ErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return ErrorAccessDenied;
    case EBADF:
        return ErrorInvalidHandle;
    case EIO:
        return ErrorIoDevice;
    case ENOMEM:
        return ErrorNotEnoughMemory;
    case EEXIST:
        return ErrorFileExists;
    case EINVAL:
    case ENAMETOOLONG:
        return ErrorInvalidParameter;
    // A full disk, a spent quota and a file held to a size limit: each a full disk to the
    // writer, as Windows reports them.
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ErrorDiskFull;
    default:
        return ErrorAccessDenied;
    }
}

bool failFromErrno(int error)
{
    setLastError(win32FromErrno(error));
    return false;
}

}  // namespace vplat
