// Messages between the host and tovrex-fileop over a SOCK_SEQPACKET socket pair (one message each).
// Both ends are the same build on the same machine, so structures go as they are.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace fileop {

inline constexpr int socketNumber = 3; // the helper's end of the pair

enum class Operation : uint32_t { open = 1, makeFolder = 2, listFolder = 3 };

// The request: this header, then the path's bytes.
struct Request {
    Operation operation;
    int32_t flags;
    uint32_t mode;
};

// Every answer. open: one Reply (the descriptor attached when error is 0). makeFolder: one Reply.
// listFolder: one Reply with more = 1 per entry (info, then the name's bytes), then one with more = 0.
struct Reply {
    int32_t error;
    int32_t more;
    struct stat info;
};

inline constexpr std::size_t maxPath = 4096;
inline constexpr std::size_t maxMessage = sizeof(Reply) + 4096;

} // namespace fileop
