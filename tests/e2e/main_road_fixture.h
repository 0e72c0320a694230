// The whole main road in one process tree: an Xvfb screen split into two monitors with the X event
// recorder on it, the browser rig with headless Chromium, and the tovrex binary as a temporary host.
#pragma once

#include "e2e/rig_client.h"
#include "input/x_test_display.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class MainRoad {
public:
    static constexpr int screenWidth = 1280, screenHeight = 480;
    static constexpr int monitorWidth = screenWidth / 2;

    ~MainRoad();
    // Everything up to a joined viewer page; false with error set otherwise.
    bool start(std::string& error, bool recorderClock = false);

    XTestDisplay display;
    std::unique_ptr<e2e::Rig> rig;
    ChildProcess host;
    int page = -1;
    std::string id, password;
    std::string hostLogPath;

    nlohmann::json stats();
    nlohmann::json eval(const std::string& js);
    // Polls the page's statistics until pred holds.
    bool waitForStats(const std::function<bool(const nlohmann::json&)>& pred,
                      std::chrono::milliseconds timeout, nlohmann::json* last = nullptr);
    std::string hostLog() const;

private:
    std::string workDir;
};

// JavaScript that dispatches DOM events on the viewer's screen element, the way a person's mouse and
// keyboard would reach the page's own handlers.
std::string jsMouse(const std::string& type, double fx, double fy, int button = 0);
std::string jsKey(const std::string& type, int keyCode);
std::string jsWheel(double deltaY);
std::string jsPaste(const std::string& text);
