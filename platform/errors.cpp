// Windows error codes for the texts that carry them, from the Linux errno nearest in meaning.
#include "platform/platform.h"

#include <cerrno>

namespace {

struct Nearest {
    int error;
    unsigned long code;
};

constexpr Nearest nearest[] = {
    {0, 0},               // ERROR_SUCCESS
    {ENOENT, 2},          // ERROR_FILE_NOT_FOUND
    {ENOTDIR, 3},         // ERROR_PATH_NOT_FOUND
    {EMFILE, 4},          // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},          //
    {EACCES, 5},          // ERROR_ACCESS_DENIED
    {EPERM, 5},           //
    {EISDIR, 5},          // Windows refuses to open a folder as a file the same way
    {EBADF, 6},           // ERROR_INVALID_HANDLE
    {ENOMEM, 8},          // ERROR_NOT_ENOUGH_MEMORY
    {EXDEV, 17},          // ERROR_NOT_SAME_DEVICE
    {EROFS, 19},          // ERROR_WRITE_PROTECT
    {EBUSY, 32},          // ERROR_SHARING_VIOLATION
    {ETXTBSY, 32},        //
    {EAGAIN, 33},         // ERROR_LOCK_VIOLATION
    {ENOSYS, 50},         // ERROR_NOT_SUPPORTED
    {EOPNOTSUPP, 50},     //
    {EEXIST, 80},         // ERROR_FILE_EXISTS
    {EINVAL, 87},         // ERROR_INVALID_PARAMETER
    {EPIPE, 109},         // ERROR_BROKEN_PIPE
    {ENOSPC, 112},        // ERROR_DISK_FULL
    {EDQUOT, 112},        //
    {ENOTEMPTY, 145},     // ERROR_DIR_NOT_EMPTY
    {ENOEXEC, 193},       // ERROR_BAD_EXE_FORMAT
    {ENAMETOOLONG, 206},  // ERROR_FILENAME_EXCED_RANGE
    {EFBIG, 223},         // ERROR_FILE_TOO_LARGE
    {EINTR, 995},         // ERROR_OPERATION_ABORTED
    {ECANCELED, 995},     //
    {EIO, 1117},          // ERROR_IO_DEVICE
    {ECONNREFUSED, 1225}, // ERROR_CONNECTION_REFUSED
    {ETIMEDOUT, 1460},    // ERROR_TIMEOUT
    {ELOOP, 1921},        // ERROR_CANT_RESOLVE_FILENAME
};

constexpr unsigned long generalFailure = 31; // ERROR_GEN_FAILURE: nothing nearer

} // namespace

unsigned long windowsErrorCode(int error) {
    for (const Nearest& n : nearest)
        if (n.error == error) return n.code;
    return generalFailure;
}

std::string withWindowsError(const std::string& text, unsigned long code) {
    return text + " (Windows error " + std::to_string(code) + ")";
}
