#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

void handleFileMessage(const nlohmann::json& message);
void writeUploadChunk(const uint8_t* data, std::size_t size);
void abortAllTransfers();
