#include "tools/terminal/output.h"
#include "tools/terminal/term.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t viewerBacklogBytes = 2u << 20;
constexpr std::size_t readBytes = 65536;

void handleEvent(const TermPtr& term, const ShellEvent& event) {
    switch (event.kind) {
    case ShellEvent::Text:
        sendToOwner(*term, {{"t", "term-out"}, {"seq", term->runningSeq.load()}, {"text", event.text}});
        break;
    case ShellEvent::Ready: {
        {
            std::lock_guard lock(term->mutex);
            term->cwd = event.cwd;
        }
        logTerminalEvent("ready as " + event.user + (event.admin ? " (ADMIN)" : ""));
        writeTerminalAudit(term->account, "open",
                           "windows-user=" + event.user + (event.admin ? " elevated" : " standard"));
        sendToOwner(*term, {{"t", "term-opened"},
                            {"user", event.user},
                            {"admin", event.admin},
                            {"cwd", event.cwd},
                            {"idle", term->idleMinutes},
                            {"shell", "bash"}});
        break;
    }
    case ShellEvent::End: {
        std::string cwd;
        {
            std::lock_guard lock(term->mutex);
            if (event.hasCwd) term->cwd = event.cwd;
            cwd = term->cwd;
        }
        const int64_t ms =
            (std::chrono::steady_clock::now().time_since_epoch().count() - term->runStartNs) / 1000000;
        term->runningSeq = -1;
        term->lastActivityMs = steadyNowMs();
        writeTerminalAudit(term->account, "done",
                           "seq=" + std::to_string(event.seq) + " exit=" + std::to_string(event.exit) +
                               " ms=" + std::to_string(ms));
        sendToOwner(*term,
                    {{"t", "term-done"}, {"seq", event.seq}, {"exit", event.exit}, {"cwd", cwd}, {"ms", ms}});
        break;
    }
    }
}

void handleEvents(const TermPtr& term, ShellOutput& output) {
    for (const auto& event : output.take())
        handleEvent(term, event);
}

bool shellGone(Term& term) {
    std::lock_guard lock(term.mutex);
    return term.child && term.child->waitFor(0ms).has_value();
}

} // namespace

void terminalReaderThread(TermPtr term) {
    ShellOutput output(term->nonce);
    std::string buffer(readBytes, '\0');
    while (!term->closed) {
        if (ownerBacklog(*term) > viewerBacklogBytes) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        pollfd ready{term->outputPipe, POLLIN, 0};
        const int polled = poll(&ready, 1, 30);
        if (term->closed) break;
        ssize_t got = 0;
        if (polled > 0 && (ready.revents & POLLIN))
            got = read(term->outputPipe, buffer.data(), buffer.size());
        if (got > 0) {
            output.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), steadyNowMs());
            handleEvents(term, output);
            continue;
        }
        // The end: no writer is left (POLLHUP, or a read of nothing), or bash has ended while a
        // background job it left still holds the pipe.
        const bool hungUp = polled > 0 && (got == 0 || (ready.revents & (POLLHUP | POLLERR)));
        if (hungUp || shellGone(*term)) {
            output.finish();
            handleEvents(term, output);
            const int64_t seq = term->runningSeq.exchange(-1);
            if (seq >= 0) {
                std::string cwd;
                {
                    std::lock_guard lock(term->mutex);
                    cwd = term->cwd;
                }
                sendToOwner(*term, {{"t", "term-done"}, {"seq", seq}, {"exit", -1}, {"cwd", cwd}, {"ms", 0}});
            }
            closeTerminal(term, "exited", true);
            break;
        }
        output.idle(steadyNowMs());
        handleEvents(term, output);
        if (term->runningSeq < 0 && term->idleMinutes > 0 &&
            steadyNowMs() - term->lastActivityMs > int64_t{term->idleMinutes} * terminalMinuteMs()) {
            closeTerminal(term, "idle", true);
            break;
        }
    }
    closeTerminalHandles(*term);
}
