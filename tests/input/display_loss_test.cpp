// The display going away under the injector ends nothing; a new display is used once it exists.
#include "input/input.h"
#include "input/x_test_display.h"

#include <gtest/gtest.h>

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
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {
        tapF12();
        seen = sawF12(second, std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen);
}

} // namespace
