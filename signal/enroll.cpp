// Enrolment: one request and one reply on a short-lived socket of its own.
#include "app/console.h"
#include "app/json.h"
#include "platform/platform.h"
#include "signal/signal.h"

#include <cstdio>
#include <future>
#include <mutex>

using nlohmann::json;

namespace {

json enrollFailed(const std::string& message) {
    return {{"type", "enroll-failed"}, {"message", message}};
}

// An "enrolled" that lacks its ID or token would leave the computer half enrolled: a failed try.
json checkedReply(const json& reply) {
    if (stringOr(reply, "type") == "enrolled" &&
        (stringOr(reply, "id").empty() || stringOr(reply, "token").empty()))
        return enrollFailed("伺服器的回覆不完整（缺少裝置 ID 或權杖）");
    return reply;
}

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

json requestEnroll(const Options& options, const std::string& server, const json& request) {
    Options target = options;
    target.server = server;
    auto text = dumpCompact(request);
    if (!text) return enrollFailed("無法連到伺服器：invalid request text");

    auto socket = std::make_shared<rtc::WebSocket>(makeWebSocketConfig(target));
    auto slot = std::make_shared<std::promise<json>>();
    auto once = std::make_shared<std::once_flag>();
    auto put = [slot, once](json reply) {
        std::call_once(*once, [&] { slot->set_value(std::move(reply)); });
    };
    std::weak_ptr<rtc::WebSocket> weak = socket;

    socket->onOpen([weak, requestText = *text] {
        guarded("[enroll]", [&] {
            if (auto s = weak.lock()) s->send(requestText);
        });
    });
    socket->onMessage([put](rtc::Message message) {
        guarded("[enroll]", [&] {
            auto* body = std::get_if<std::string>(&message);
            if (!body) return;
            json reply = parseOutsideJson(*body);
            if (reply.is_discarded() || !reply.is_object()) return;
            const std::string type = stringOr(reply, "type");
            if (type == "enrolled" || type == "enroll-failed") put(checkedReply(reply));
        });
    });
    socket->onError([put](std::string error) {
        guarded("[enroll]", [&] { put(enrollFailed("無法連到伺服器：" + error)); });
    });
    socket->onClosed([put] { guarded("[enroll]", [&] { put(enrollFailed("伺服器關閉了連線")); }); });

    std::future<json> reply = slot->get_future();
    socket->open(server);
    json result = reply.wait_for(signalTimings().enrollTimeout) == std::future_status::ready
                      ? reply.get()
                      : enrollFailed("逾時，伺服器沒有回應");
    socket->close();
    return result;
}

bool enrollInConsole(Options& options, Settings& settings) {
    writeOut("\n把這台電腦加入你的帳號（之後在網頁登入就能從清單直接連線）\n");
    std::string defaultName = computerName();
    std::string name = promptLine("  電腦名稱 [" + defaultName + "]：");
    if (name.empty()) name = defaultName;

    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string account = promptLine("  帳號：");
        std::string password = promptHidden("  密碼：");
        if (account.empty()) return false;
        json reply =
            requestEnroll(options, options.server,
                          {{"type", "enroll"}, {"user", account}, {"password", password}, {"name", name}});
        if (stringOr(reply, "type") == "enrolled") {
            // checkedReply made sure that id and token are non-empty strings.
            settings.id = stringOr(reply, "id");
            settings.token = stringOr(reply, "token");
            settings.name = stringOr(reply, "name", name);
            writeOut("  完成！這台電腦已加入帳號「" + account + "」，名稱：" + settings.name + "\n\n");
            return true;
        }
        writeOut("  失敗：" + stringOr(reply, "message", "unknown error") + "\n");
    }
    return false;
}

json enrollFromOptions(Options& options, const std::string& server, const json& request) {
    return requestEnroll(options, server, request);
}
