#include "platform/temp_env.h"
#include "service/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

TEST(ServicePaths, FoldersHangBelowTheRoot) {
    TempEnv env;
    EXPECT_EQ(machineDataDir(), env.path("root/var/lib/vemka/host"));
    EXPECT_EQ(installTargetPath(), env.path("root/opt/vemka/host/tovrex"));
    EXPECT_EQ(isProcessElevated(), geteuid() == 0);
}

TEST(ServicePaths, InstalledWhenEitherRegistrationExists) {
    TempEnv env;
    EXPECT_FALSE(isServiceInstalled());
    std::filesystem::create_directories(env.path("root/etc/systemd/system/VemkaHost.service.d"));
    EXPECT_FALSE(isServiceInstalled()); // a drop-in folder is no unit
    TempEnv::writeFile(env.path("root/etc/systemd/system/VemkaHost.service"), "[Unit]\n");
    EXPECT_TRUE(isServiceInstalled());
    std::filesystem::remove(env.path("root/etc/systemd/system/VemkaHost.service"));
    EXPECT_FALSE(isServiceInstalled());
    std::filesystem::create_directories(env.path("root/etc/sv/VemkaHost"));
    EXPECT_TRUE(isServiceInstalled());
}

} // namespace
