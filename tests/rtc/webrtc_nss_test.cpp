// The engine keeps NSS initialised for the whole process: the NSS contexts that libsrtp opens and
// closes for each cipher, on several engine threads at once, then never set NSS up or tear it down
// (two threads doing that side by side crash the process).
#include "rtc/rtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <thread>
#include <vector>

namespace {

using InitContext = void* (*)(const char*, const char*, const char*, const char*, void*, unsigned);
using ShutdownContext = int (*)(void*);
using IsInitialized = int (*)();

// As libsrtp asks for them: read only, no databases, no module list, forced open, small.
constexpr unsigned contextFlags = 0x1 | 0x2 | 0x4 | 0x8 | 0x20;

TEST(WebRtcNss, ContextsFromManyThreadsNeverShutNssDown) {
    rtc::initEngine();
    void* nss = dlopen("libnss3.so", RTLD_NOW);
    if (!nss) GTEST_SKIP() << "no NSS here: libsrtp is built on another crypto library";
    auto initContext = reinterpret_cast<InitContext>(dlsym(nss, "NSS_InitContext"));
    auto shutdownContext = reinterpret_cast<ShutdownContext>(dlsym(nss, "NSS_ShutdownContext"));
    auto isInitialized = reinterpret_cast<IsInitialized>(dlsym(nss, "NSS_IsInitialized"));
    ASSERT_TRUE(initContext && shutdownContext && isInitialized);
    ASSERT_TRUE(isInitialized());

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                void* context = initContext("", "", "", "", nullptr, contextFlags);
                if (!context || shutdownContext(context) != 0) failures += 1;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(isInitialized());
}

} // namespace
