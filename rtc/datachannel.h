#pragma once

#include "rtc/common.h"

#include <cstddef>
#include <functional>
#include <string>

namespace rtc {

class DataChannel {
public:
    virtual ~DataChannel() = default;

    virtual std::string label() const = 0;
    virtual bool isOpen() const = 0;
    virtual bool send(const std::string& text) = 0;
    virtual bool send(const Binary& data) = 0;
    virtual std::size_t bufferedAmount() const = 0;
    virtual void close() = 0;

    // Callbacks run on engine threads.
    virtual void onOpen(std::function<void()> callback) = 0;
    virtual void onClosed(std::function<void()> callback) = 0;
    virtual void onError(std::function<void(std::string)> callback) = 0;
    virtual void onMessage(std::function<void(Message)> callback) = 0;
};

} // namespace rtc
