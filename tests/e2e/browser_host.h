// The host's connect loop in this process against the browser rig and its Chromium, as an enrolled
// computer on the relay alone: what the browser tests of the host's tools share.
#pragma once

#include "app/settings.h"
#include "e2e/rig_client.h"
#include "signal/host_fixture.h"
#include "support/test_user.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The agent's context in a temporary root: TOVREX_ROOT, the console session's file naming the test
// account on a display, and the settings (chat.json with them) in a folder of the test's own, never
// the real account's.
class AgentRoot {
public:
    ~AgentRoot() { close(); }

    bool open(const std::string& display) {
        char pattern[] = "/tmp/tovrex-agent-root-XXXXXX";
        if (!mkdtemp(pattern)) return false;
        base = pattern;
        setenv("TOVREX_ROOT", base.c_str(), 1);
        setenv("TOVREX_SERVICE_CONTEXT", "1", 1);
        std::filesystem::create_directories(base + "/settings");
        setConfigDir(base + "/settings");
        std::filesystem::create_directories(base + "/run/tovrex");
        std::ofstream(base + "/run/tovrex/console-session")
            << "ID=c1\nUSER=" << testuser::name << "\nDISPLAY=" << display << "\nXAUTHORITY=\n";
        return true;
    }

    void close() {
        if (base.empty()) return;
        setConfigDir({});
        unsetenv("TOVREX_SERVICE_CONTEXT");
        unsetenv("TOVREX_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
        base.clear();
    }

    std::string base;
};

class BrowserHost {
public:
    ~BrowserHost() { stop(); }

    // Starts the rig (with rigArgs) and the host with this ID; true once the host has registered.
    bool start(const std::string& id, const std::vector<std::string>& rigArgs = {}) {
        hosttest::quietProcess();
        this->id = id;
        rig = std::make_unique<Rig>(true, rigArgs);
        options.server = rig->hostUrl();
        options.id = id;
        options.password = "654321";
        options.name = "e2e-pc";
        options.token = "test-token"; // an enrolled computer: the rig's authorized joins are its account's
        options.wsRelay = true;       // the tools need no video path
        SignalTimings timings;
        timings.retryDelay = std::chrono::milliseconds(200);
        setSignalTimings(timings);
        hostRunning = true;
        fatalStop = false;
        host = std::thread([this] { runHost(options); });
        return waitUntil([&] { return currentSession() == nullptr && registered(); }, 10s);
    }

    void stop() {
        if (!host.joinable()) return;
        hostRunning = false;
        rig->post("/control/drop-host");
        host.join();
    }

    // A joined page; an account viewer ("owner") comes in authorized from the device list. -1 when
    // the host did not take it as its viewer.
    int openViewer(bool account) {
        nlohmann::json join = {{"iceServers", nlohmann::json::array()}};
        if (account) join.update({{"authorized", true}, {"user", "owner"}});
        rig->post("/control/config", {{"join", join}});
        const int page = rig->openPage("id=" + id + "&password=654321&autojoin=1&rtcok=0&answer=0");
        const bool joined = waitUntil(
            [&] {
                auto session = currentSession();
                return session && session->user == (account ? "owner" : "");
            },
            20s);
        return joined ? page : -1;
    }

    nlohmann::json eval(int page, const std::string& js) { return rig->eval(page, js); }

    std::unique_ptr<Rig> rig;
    Options options;

private:
    bool registered() {
        for (const auto& entry : rig->log())
            if (entry.value("kind", "") == "text" &&
                nlohmann::json::parse(entry.value("text", ""), nullptr, false).value("type", "") ==
                    "register")
                return true;
        return false;
    }

    std::string id;
    std::thread host;
};

} // namespace e2e
