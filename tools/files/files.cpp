// Stand-ins until file transfer is built.
#include "tools/files/files.h"

void handleFileMessage(const nlohmann::json&) {}
void writeUploadChunk(const uint8_t*, std::size_t) {}
void abortAllTransfers() {}
