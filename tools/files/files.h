// File transfer for one viewer session: uploads into the console user's folders, and for the
// account's own viewer folder listings and downloads, always with the console user's rights. Every
// transfer belongs to the session that started it and ends with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

struct Session;

// A viewer message whose "t" begins with "file", from that session's viewer.
void handleFileMessage(const std::shared_ptr<Session>& session, const nlohmann::json& message);
// One binary payload from the session's viewer: kind 2, the transfer id (32-bit little-endian), data.
void writeUploadChunk(const std::shared_ptr<Session>& session, const uint8_t* data, std::size_t size);
