// What the file helper does for each request, with the rights of whoever runs it: in the helper
// process for another account, in the host itself for its own.
#pragma once

#include "platform/fileop/protocol.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

namespace fileop {

// One answer: the reply, the bytes after it, and a descriptor the sink takes over (-1: none). False
// when the answer could not be delivered.
using ReplySink = std::function<bool(const Reply& reply, const std::string& name, int fd)>;

class Worker {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Uploads still open are removed: their hidden files and the names they reserved.
    ~Worker();

    // False when an answer could not be delivered.
    bool handle(const Request& request, const char* data, std::size_t size, const ReplySink& sink);

private:
    struct Upload {
        int folder = -1; // the target folder, where both names live
        int file = -1;   // the hidden file the bytes go to
        std::string hidden, reserved;
        dev_t device = 0; // of the reserved name's empty file, removed only while it is still ours
        ino_t inode = 0;
    };

    bool open(const Request& request, const std::string& path, const ReplySink& sink);
    bool list(const Request& request, const std::string& path, const ReplySink& sink);
    int createUpload(const std::string& folder, const std::string& name, mode_t mode, uint32_t& handle);
    int finishUpload(uint32_t handle);
    void removeUpload(Upload& upload);

    std::map<uint32_t, Upload> uploads_;
    uint32_t nextHandle_ = 1;
};

// The helper mode's main: serves the host over descriptor socketNumber until it closes.
int runFileHelper();

} // namespace fileop
