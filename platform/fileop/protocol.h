// Messages between the host and its file helper (`tovrex --fileop`) over a SOCK_SEQPACKET socket pair,
// one message each. The helper greets with its protocol number; a host of another number refuses it,
// so that structures sent as they are are never misread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace fileop {

inline constexpr int socketNumber = 3; // the helper's end of the pair
inline constexpr uint32_t protocolVersion = 2;
inline constexpr uint32_t helloMagic = 0x4f465654; // "TVFO"
inline constexpr const char* modeSwitch = "--fileop";

// The helper's first message.
struct Hello {
    uint32_t magic;
    uint32_t version;
};

enum class Operation : uint32_t {
    open = 1,         // path; flags, mode, options: a descriptor
    makeFolder = 2,   // path; mode
    listFolder = 3,   // path; limit, options: one Reply with more = 1 per entry, then one with more = 0
    createUpload = 4, // folder NUL name; mode: the name is reserved, the bytes go to a hidden file beside it
    writeUpload = 5,  // handle; the bytes to append
    finishUpload = 6, // handle: the hidden file takes the reserved name
    abortUpload = 7,  // handle: both files go
};

inline constexpr uint32_t followLink = 1; // open: the last part of the path may be a link
inline constexpr uint32_t skipHidden = 2; // listFolder: names beginning with "." are neither sent nor counted

// The request: this header, then its bytes.
struct Request {
    Operation operation;
    int32_t flags;
    uint32_t mode;
    uint32_t options;
    uint32_t handle;
    uint32_t limit; // listFolder: entries sent at most (0: all)
};

// Every answer. A listed link carries its target's stat too (targetError 0).
struct Reply {
    int32_t error;
    int32_t more;
    uint32_t handle;
    int32_t targetError;
    struct stat info;
    struct stat target;
};

inline constexpr std::size_t maxPath = 4096;
inline constexpr std::size_t maxData = 65536;                        // upload bytes per writeUpload
inline constexpr std::size_t maxRequest = sizeof(Request) + maxData; // more than any path pair
inline constexpr std::size_t maxMessage = sizeof(Reply) + 4096;

} // namespace fileop
