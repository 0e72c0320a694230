// The display going away under the injector ends nothing; a new display is used once it exists.
// X error handlers of other parts of the process that chain to ours do not loop.
#include "input/input.h"
#include "input/x_test_display.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace {

void tapF12() {
    handleInputMessage(R"({"t":"kd","k":123})");
    handleInputMessage(R"({"t":"ku","k":123})");
}

bool sawF12(XTestDisplay& display, std::chrono::milliseconds timeout) {
    std::string line;
    return display.waitFor([](const std::string& l) { return l.find(" F12") != std::string::npos; }, line,
                           nullptr, timeout);
}

// Taps until the recorder sees it: the injector may first have to notice a display that went away.
bool tapUntilSeen(XTestDisplay& display) {
    for (int i = 0; i < 40; ++i) {
        tapF12();
        if (sawF12(display, std::chrono::milliseconds(100))) return true;
    }
    return false;
}

TEST(InputDisplayLoss, InjectionSurvivesTheServerEndingAndFindsTheNextOne) {
    auto first = std::make_unique<XTestDisplay>();
    ASSERT_TRUE(first->start());
    tapF12();
    ASSERT_TRUE(sawF12(*first, std::chrono::seconds(3)));
    handleInputMessage(R"({"t":"kd","k":65})");
    first->stop();

    // Every kind of event against the dead connection.
    for (const char* m : {R"({"t":"mm","x":0.5,"y":0.5})", R"({"t":"md"})", R"({"t":"wh","dy":1})",
                          R"({"t":"kd","k":66})", R"({"t":"txt","s":"é中"})"})
        handleInputMessage(m);
    releaseHeldInput();

    XTestDisplay second;
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(tapUntilSeen(second));
}

} // namespace

namespace {

// A handler of another part of the process that passes errors of connections it does not know on
// to the handler it replaced, the way a toolkit or the capture code does.
XErrorHandler foreignNext = nullptr;
int foreignCalls = 0;
int foreignHandler(Display* display, XErrorEvent* event) {
    ++foreignCalls;
    return foreignNext ? foreignNext(display, event) : 0;
}

TEST(InputXErrors, HandlersThatPassErrorsToEachOtherEndAndKeepTheProcess) {
    XTestDisplay display;
    ASSERT_TRUE(display.start());
    // Someone installs a handler first, the injector installs its own, then that someone again.
    XSetErrorHandler(foreignHandler);
    ASSERT_TRUE(tapUntilSeen(display));
    XErrorHandler replaced = XSetErrorHandler(foreignHandler);
    foreignNext = replaced == foreignHandler ? nullptr : replaced;

    // An error on a third connection goes round the chain once and ends.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XMapWindow(other, 0x1FFFFF);
    XSync(other, False);
    EXPECT_GE(foreignCalls, 1);
    XCloseDisplay(other);

    // The injector's own connection is unharmed.
    tapF12();
    EXPECT_TRUE(sawF12(display, std::chrono::seconds(3)));
}

} // namespace
