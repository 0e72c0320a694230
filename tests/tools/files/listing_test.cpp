// Folder listings and the user's folders, seen with the console user's rights.
#include "tools/files/file_fixture.h"

#include <sys/time.h>

using namespace filetest;

namespace {

std::vector<json> entriesLabelled(const json& listing, const std::string& label) {
    std::vector<json> found;
    for (const json& entry : listing["entries"])
        if (entry.value("label", "") == label) found.push_back(entry);
    return found;
}

} // namespace

TEST(MountTable, RootFirstThenRemovableMountPoints) {
    char pattern[] = "/tmp/tovrex-mounts-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string table = std::string(pattern) + "/mounts";
    std::ofstream(table) << "/dev/vda / ext4 rw 0 0\n"
                            "proc /proc proc rw 0 0\n"
                            "/dev/sdb1 /media/tester/USB\\040STICK vfat rw 0 0\n"
                            "/dev/sdc1 /run/media/tester/disk ext4 rw 0 0\n"
                            "/dev/sdd1 /mnt/backup ext4 rw 0 0\n"
                            "/dev/sdd1 /mnt/backup ext4 rw 0 0\n"
                            "tmpfs /mntx tmpfs rw 0 0\n"
                            "/dev/sde1 /home ext4 rw 0 0\n"
                            "garbage\n";
    EXPECT_EQ(mountedFileSystems(table), (std::vector<std::string>{"/", "/media/tester/USB STICK",
                                                                   "/run/media/tester/disk", "/mnt/backup"}));
    EXPECT_EQ(mountedFileSystems(table + ".missing"), std::vector<std::string>{"/"});
    std::filesystem::remove_all(pattern);
}

TEST_F(FileTransfer, StartingPointsAreTheUsersFoldersThenTheFileSystems) {
    handleFileMessage({{"t", "file-ls"}});
    auto listing = reply();
    ASSERT_TRUE(listing);
    EXPECT_EQ((*listing)["path"], "");
    const json& entries = (*listing)["entries"];
    ASSERT_GE(entries.size(), 4u);
    EXPECT_EQ(entries[0], (json{{"n", desktop}, {"d", true}, {"label", "desktop"}}));
    EXPECT_EQ(entries[1], (json{{"n", user.home + "/Documents"}, {"d", true}, {"label", "documents"}}));
    EXPECT_EQ(entries[2], (json{{"n", user.home + "/Downloads"}, {"d", true}, {"label", "downloads"}}));
    EXPECT_EQ(entries[3], (json{{"n", "/"}, {"d", true}, {"label", "drive"}}));

    // A missing folder is left out; nobody at the console leaves the file systems alone.
    std::filesystem::remove_all(user.home + "/Documents");
    handleFileMessage({{"t", "file-ls"}, {"path", ""}});
    listing = reply();
    ASSERT_TRUE(listing);
    EXPECT_TRUE(entriesLabelled(*listing, "documents").empty());
    EXPECT_EQ(entriesLabelled(*listing, "desktop").size(), 1u);

    setConsoleUser(false);
    handleFileMessage({{"t", "file-ls"}});
    listing = reply();
    ASSERT_TRUE(listing);
    for (const json& entry : (*listing)["entries"])
        EXPECT_EQ(entry["label"], "drive") << entry.dump();
}

TEST_F(FileTransfer, UserDirsAreReadAsData) {
    makeUserFolder(user.home + "/.config");
    makeUserFolder(user.home + "/Schreibtisch");
    makeUserFolder(base + "/docs");
    makeUserFile(user.home + "/.config/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                                        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                        "XDG_DOCUMENTS_DIR=\"" +
                                                            base +
                                                            "/docs/\"\n"
                                                            "XDG_DOWNLOAD_DIR=\"$(touch " +
                                                            base + "/ran)\"\n");
    auto files = userFiles();
    ASSERT_TRUE(files);
    EXPECT_EQ(userKnownFolder(*files, "desktop"), user.home + "/Schreibtisch");
    EXPECT_EQ(userKnownFolder(*files, "anything"), user.home + "/Schreibtisch");
    EXPECT_EQ(userKnownFolder(*files, "documents"), base + "/docs");
    EXPECT_EQ(userKnownFolder(*files, "downloads"), user.home + "/Downloads") << "not a path: the default";
    EXPECT_FALSE(fs::exists(base + "/ran"));

    // Uploads follow the desktop the user named.
    EXPECT_EQ(upload(1, "a.txt", "a"), user.home + "/Schreibtisch/" + uploadFolderName + "/a.txt");
    std::filesystem::remove_all(user.home + "/Schreibtisch");
    std::filesystem::remove_all(user.home + "/.config");
    EXPECT_EQ(upload(2, "a.txt", "a"), uploads + "/a.txt") << "without the file, the default desktop";
}

TEST_F(FileTransfer, AFolderListsItsVisibleEntries) {
    const std::string folder = base + "/listed";
    makeUserFolder(folder);
    makeUserFile(folder + "/a.txt", "12345");
    timeval times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(utimes((folder + "/a.txt").c_str(), times), 0);
    makeUserFolder(folder + "/sub");
    makeUserFile(folder + "/.hidden", "x");
    ASSERT_EQ(symlink((folder + "/sub").c_str(), (folder + "/to-sub").c_str()), 0);
    makeUserFile(folder + "/bad\xff.txt", "");

    handleFileMessage({{"t", "file-ls"}, {"path", folder}});
    auto listing = reply();
    ASSERT_TRUE(listing);
    EXPECT_EQ((*listing)["path"], folder + "/");
    std::map<std::string, json> byName;
    for (const json& entry : (*listing)["entries"])
        byName[entry["n"]] = entry;
    ASSERT_EQ(byName.size(), 4u) << listing->dump();
    EXPECT_EQ(byName["a.txt"], (json{{"n", "a.txt"}, {"d", false}, {"s", 5}, {"m", 1000}}));
    EXPECT_EQ(byName["sub"]["d"], true);
    EXPECT_EQ(byName["sub"]["s"], 0);
    EXPECT_EQ(byName["to-sub"]["d"], true) << "a link to a folder is a folder";
    EXPECT_EQ(byName.count("bad\xef\xbf\xbd.txt"), 1u) << "names are repaired to UTF-8";

    handleFileMessage({{"t", "file-ls"}, {"path", "/"}});
    listing = reply();
    ASSERT_TRUE(listing);
    EXPECT_EQ((*listing)["path"], "/");
    EXPECT_TRUE((*listing).contains("entries"));
}

TEST_F(FileTransfer, AFolderOfManyEntriesGivesTwoThousand) {
    const std::string folder = base + "/many";
    makeUserFolder(folder);
    for (int i = 0; i < 2500; ++i) {
        std::ofstream(folder + "/f" + std::to_string(i));
        std::ofstream(folder + "/.h" + std::to_string(i));
    }
    handleFileMessage({{"t", "file-ls"}, {"path", folder + "/"}});
    auto listing = reply();
    ASSERT_TRUE(listing);
    EXPECT_EQ((*listing)["path"], folder + "/");
    ASSERT_EQ((*listing)["entries"].size(), 2000u);
    for (const json& entry : (*listing)["entries"])
        EXPECT_NE(entry["n"].get<std::string>().front(), '.');
}

TEST_F(FileTransfer, FoldersThatCannotBeListed) {
    makeUserFile(desktop + "/file.txt", "x");
    fs::create_directories(base + "/root-only");
    ASSERT_EQ(chmod((base + "/root-only").c_str(), 0700), 0);
    const struct {
        std::string path, answered;
    } cases[] = {
        {desktop + "/file.txt", desktop + "/file.txt/"},
        {base + "/missing", base + "/missing/"},
        {base + "/root-only", base + "/root-only/"}, // root may, the console user may not
        {"relative", "relative/"},
    };
    for (const auto& c : cases) {
        handleFileMessage({{"t", "file-ls"}, {"path", c.path}});
        EXPECT_EQ(reply(), (json{{"t", "file-ls"}, {"path", c.answered}, {"error", "無法開啟資料夾"}}))
            << c.path;
    }
}
