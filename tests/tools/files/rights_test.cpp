// Uploads are written with the console user's rights all the way: the disk space an ext4 file system
// keeps for root is not the user's. The file system is an image mounted in a private mount namespace,
// which the test enters by running its inner case again under unshare.
#include "tools/files/file_fixture.h"

#include <sys/statvfs.h>

#include <cstdio>

using namespace filetest;

namespace {

const char* const innerCase = "FileTransfer.DISABLED_AnUploadIntoADiskTheUserFilledFails";

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(FileRights, TheDiskSpaceKeptForRootIsNotTheUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a loop device";
    const std::string self = fs::read_symlink("/proc/self/exe");
    const std::string command = "/usr/bin/unshare -m --propagation private " + self +
                                " --gtest_also_run_disabled_tests --gtest_filter=" + innerCase + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = pclose(pipe);
    if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Only run by the case above, inside its own mount namespace.
TEST_F(FileTransfer, DISABLED_AnUploadIntoADiskTheUserFilledFails) {
    const std::string image = base + "/disk.img", mountPoint = base + "/disk";
    fs::create_directories(mountPoint);
    // 16 MiB with a fifth kept for root.
    ASSERT_EQ(run("truncate -s 16M " + image + " && mkfs.ext4 -q -F -m 20 " + image + " >/dev/null 2>&1"), 0);
    if (run("mount -o loop " + image + " " + mountPoint + " >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no loop device to mount an image on";
    struct Unmount {
        std::string point;
        ~Unmount() { run("umount " + point + " >/dev/null 2>&1"); }
    } unmount{mountPoint};
    ASSERT_EQ(chown(mountPoint.c_str(), user.uid, user.gid), 0);

    // The user fills what is theirs.
    SpawnRequest fill;
    fill.argv = {"/bin/dd", "if=/dev/zero", "of=" + mountPoint + "/fill", "bs=64k"};
    fill.identity = user;
    std::string why;
    auto filler = spawnProcess(fill, why);
    ASSERT_TRUE(filler) << why;
    filler->wait();
    struct statvfs space {};
    ASSERT_EQ(statvfs(mountPoint.c_str(), &space), 0);
    ASSERT_LT(space.f_bavail * space.f_frsize, 256u * 1024u) << "the user's share is full";
    ASSERT_GT(space.f_bfree * space.f_frsize, 1024u * 1024u) << "root still has room";

    json failure;
    EXPECT_EQ(upload(1, "big.bin", std::string(1024 * 1024, 'x'), mountPoint, &failure), "");
    EXPECT_EQ(failure, errorFor(1, "寫入失敗"));
    EXPECT_FALSE(fs::exists(mountPoint + "/big.bin"));
    for (const auto& entry : fs::directory_iterator(mountPoint))
        EXPECT_TRUE(entry.path().filename() == "fill" || entry.path().filename() == "lost+found")
            << entry.path();
}
