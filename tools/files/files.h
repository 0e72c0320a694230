// File transfer for the current viewer: uploads into the console user's folders, and for the
// account's own viewer folder listings and downloads, always with the console user's rights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

// A viewer message whose "t" begins with "file".
void handleFileMessage(const nlohmann::json& message);
// One binary payload from the current viewer: kind 2, the transfer id (32-bit little-endian), data.
void writeUploadChunk(const uint8_t* data, std::size_t size);
// The viewer session ended: partial uploads are deleted and downloads stop, nobody is told.
void abortAllTransfers();
