#include "e2e/rig_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[v & 63] : '=';
    }
    return out;
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string Rig::sourceDir() {
    if (const char* dir = std::getenv("TOVREX_SOURCE_DIR"); dir && *dir) return dir;
    return TOVREX_E2E_SOURCE_DIR;
}

Rig::Rig(bool browser, const std::vector<std::string>& extraArgs) {
    const std::string script = sourceDir() + "/tests/e2e/rig.js";
    std::vector<std::string> args = {"node", script, "--exit-with-stdin"};
    if (browser) args.push_back("--browser");
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("rig: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&pid, "node", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    stdinFd = in[1];
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("rig: cannot start node");
    }

    // The first line names the ports; Chromium's start can take a few seconds.
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, std::size_t(n));
    }
    ::close(out[0]);
    auto ports = nlohmann::json::parse(line, nullptr, false);
    if (!ports.is_object() || !ports.contains("signal") || !ports.contains("control")) {
        stop();
        throw std::runtime_error("rig: did not start (" + line + ")");
    }
    signal = ports["signal"].get<uint16_t>();
    control = ports["control"].get<uint16_t>();
}

Rig::~Rig() {
    stop();
}

void Rig::stop() {
    if (pid <= 0) return;
    if (control) {
        try {
            post("/control/shutdown");
        } catch (...) {
        }
    }
    if (stdinFd >= 0) ::close(stdinFd);
    stdinFd = -1;
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 250 && !reaped; ++i) {
        reaped = waitpid(pid, &status, WNOHANG) == pid;
        if (!reaped) std::this_thread::sleep_for(20ms);
    }
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pid = -1;
}

std::string Rig::hostUrl() const {
    return "ws://127.0.0.1:" + std::to_string(signal) + "/host";
}

namespace {

size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

nlohmann::json request(uint16_t port, const std::string& path, const std::string* body) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("rig: curl");
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_slist* headers = nullptr;
    if (body) {
        headers = curl_slist_append(headers, "content-type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body->size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) throw std::runtime_error("rig: control request failed: " + path);
    return nlohmann::json::parse(reply, nullptr, false);
}

} // namespace

nlohmann::json Rig::get(const std::string& path) {
    return request(control, path, nullptr);
}

nlohmann::json Rig::post(const std::string& path, const nlohmann::json& body) {
    const std::string text = body.dump();
    return request(control, path, &text);
}

nlohmann::json Rig::log(std::size_t from) {
    auto reply = get("/control/log?from=" + std::to_string(from));
    return reply.is_object() && reply.contains("messages") ? reply["messages"] : nlohmann::json::array();
}

bool Rig::injectText(const std::string& text) {
    auto r = post("/control/inject", {{"text", text}});
    return r.is_object() && r.value("ok", false);
}

bool Rig::injectBinary(const std::vector<uint8_t>& data) {
    const std::string b64 = base64(std::string(data.begin(), data.end()));
    auto r = post("/control/inject", {{"base64", b64}});
    return r.is_object() && r.value("ok", false);
}

int Rig::openPage(const std::string& query) {
    auto r = post("/control/browser/open", {{"query", query}});
    if (!r.is_object() || !r.contains("page"))
        throw std::runtime_error("rig: cannot open the viewer page: " + r.dump());
    return r["page"].get<int>();
}

nlohmann::json Rig::eval(int page, const std::string& js) {
    auto r = post("/control/browser/eval", {{"page", page}, {"js", js}});
    return r.is_object() && r.contains("result") ? r["result"] : nlohmann::json();
}

nlohmann::json Rig::act(int page, nlohmann::json action) {
    action["page"] = page;
    auto r = post("/control/browser/act", action);
    if (!r.is_object() || !r.contains("result"))
        throw std::runtime_error("rig: the page did not do " + action.value("do", "") + ": " + r.dump());
    return r["result"];
}

nlohmann::json Rig::stats(int page) {
    auto r = get("/control/browser/stats?page=" + std::to_string(page));
    return r.is_object() && r.contains("stats") ? r["stats"] : nlohmann::json::object();
}

// ---- TestSocket

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TestSocket::Impl {
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws{io};
    std::mutex writeMutex;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<nlohmann::json> texts;
    std::atomic<bool> open{false};
    std::thread reader;
};

TestSocket::TestSocket(uint16_t port, const std::string& path) : impl(std::make_shared<Impl>()) {
    tcp::resolver resolver(impl->io);
    asio::connect(impl->ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    impl->ws.handshake("127.0.0.1:" + std::to_string(port), path);
    impl->open = true;
    auto state = impl;
    impl->reader = std::thread([state] {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        for (;;) {
            state->ws.read(buffer, ec);
            if (ec) break;
            if (state->ws.got_text()) {
                auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
                std::lock_guard lock(state->mutex);
                state->texts.push_back(std::move(message));
                state->arrived.notify_all();
            }
            buffer.consume(buffer.size());
        }
        state->open = false;
        state->arrived.notify_all();
    });
}

TestSocket::~TestSocket() {
    close();
    if (impl->reader.joinable()) impl->reader.join();
}

bool TestSocket::send(const std::string& text) {
    std::lock_guard lock(impl->writeMutex);
    boost::system::error_code ec;
    impl->ws.text(true);
    impl->ws.write(asio::buffer(text), ec);
    return !ec;
}

bool TestSocket::sendBinary(const std::vector<uint8_t>& data) {
    std::lock_guard lock(impl->writeMutex);
    boost::system::error_code ec;
    impl->ws.binary(true);
    impl->ws.write(asio::buffer(data), ec);
    return !ec;
}

void TestSocket::close() {
    boost::system::error_code ec;
    impl->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
}

bool TestSocket::isOpen() const {
    return impl->open;
}

std::optional<nlohmann::json> TestSocket::waitFor(const std::string& type,
                                                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl->mutex);
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto it = impl->texts.begin(); it != impl->texts.end(); ++it) {
            if (it->is_object() && it->contains("type") && (*it)["type"].is_string() &&
                (*it)["type"] == type) {
                auto message = *it;
                impl->texts.erase(it);
                return message;
            }
        }
        if (!impl->open || impl->arrived.wait_until(lock, end) == std::cv_status::timeout)
            return std::nullopt;
    }
}

} // namespace e2e
