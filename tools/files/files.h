// File transfer for the current viewer: uploads into the console user's folders, and for the
// account's own viewer folder listings and downloads, always with the console user's rights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

struct Session;

// A viewer message whose "t" begins with "file", from that session's viewer.
void handleFileMessage(const std::shared_ptr<Session>& session, const nlohmann::json& message);
void handleFileMessage(const nlohmann::json& message); // the current session's
// One binary payload from the session's viewer: kind 2, the transfer id (32-bit little-endian), data.
void writeUploadChunk(const std::shared_ptr<Session>& session, const uint8_t* data, std::size_t size);
void writeUploadChunk(const uint8_t* data, std::size_t size); // the current session's
// The viewer session ended: partial uploads are deleted and downloads stop, nobody is told.
void abortAllTransfers();
