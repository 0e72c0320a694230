// File operations as a real unprivileged account, through the helper program.
#include "platform/user_files.h"
#include "support/test_user.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Drives file operations carried out as an unprivileged account through a helper program, and
// checks the outcome from the test process, which runs as root. Setup resolves the account, names
// the helper to run, builds a scratch tree with one folder the account owns and one only root may
// write, then starts the helper session. Tests call that session and look at the same paths
// directly, so a result is compared with what is really on disk. Refusals are checked by exact
// errno, and teardown removes the whole tree.
class UserFileHelper : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here ends setup early, but TearDown still runs, with base still empty.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
        ASSERT_TRUE(testuser::ensure());
        auto account = userAccount(testuser::name);
        ASSERT_TRUE(account);
        user = *account;
        // The path has to be set before UserFiles::start below, which runs the helper found there.
        setUserFileHelper(testuser::reachableCopy(FILEOP_PROGRAM));
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tovrex-userfiles-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        base = pattern;
        // mkdtemp makes the folder 0700 for root. Without this chmod the account could not pass
        // through base, and even calls on its own folder would fail with EACCES.
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        // Only root may write in rootOnly; the account owns its own folder.
        rootOnly = base + "/root-only";
        own = base + "/own";
        ASSERT_EQ(mkdir(rootOnly.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
        // The folder is created by root, so until this chown the account could neither enter nor
        // write it.
        ASSERT_EQ(chown(own.c_str(), user.uid, user.gid), 0);
        std::string why;
        files = UserFiles::start(user, why);
        ASSERT_TRUE(files) << why;
    }
    void TearDown() override {
        // Passing an error_code keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        if (!base.empty()) std::filesystem::remove_all(base, ec);
    }

    static struct stat statOf(const std::string& path) {
        // Zeroed first, so a path that lstat cannot read gives mode 0, which matches no file type
        // check. lstat also means a link is described as itself and not as its target.
        struct stat st {};
        lstat(path.c_str(), &st);
        return st;
    }

    UserAccount user;
    std::string base, rootOnly, own;
    std::shared_ptr<UserFiles> files;
};

TEST_F(UserFileHelper, CreatedFileIsTheUsersAndTheDescriptorWorks) {
    // Starts at a value that is not success, so the later check for 0 proves that open wrote it.
    int error = -1;
    const std::string file = own + "/made.txt";
    const int fd = files->open(file, O_WRONLY | O_CREAT | O_EXCL, 0640, false, error);
    ASSERT_GE(fd, 0) << std::strerror(error);
    EXPECT_EQ(error, 0);
    // The descriptor belongs to this process once open returns, and without close-on-exec any
    // program started later would inherit it.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    const struct stat st = statOf(file);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_gid, user.gid);
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit
    // fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // And it opens again for reading, with what was written.
    const int again = files->open(file, O_RDONLY, 0, false, error);
    ASSERT_GE(again, 0) << std::strerror(error);
    // Eight zeroed bytes leave three NULs after the five that are read, which ends the string for
    // the comparison below.
    char text[8] = {};
    EXPECT_EQ(read(again, text, sizeof text), 5);
    EXPECT_STREQ(text, "hello");
    close(again);
}

TEST_F(UserFileHelper, RefusalsCarryTheReason) {
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the mode changes.
    std::ofstream(rootOnly + "/secret") << "root's";
    chmod((rootOnly + "/secret").c_str(), 0600);
    std::ofstream(own + "/exists") << "x";
    ASSERT_EQ(symlink((rootOnly + "/secret").c_str(), (own + "/link").c_str()), 0);
    ASSERT_EQ(symlink((own + "/new-target").c_str(), (own + "/dangling").c_str()), 0);
    // A plain read-only open of a FIFO blocks until a writer appears, and none ever does here.
    ASSERT_EQ(mkfifo((own + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((own + "/folder").c_str(), 0700), 0);
    // Root made these, so they are handed to the account. Otherwise the FIFO and the folder,
    // closed to others by their modes, would fail with EACCES and hide the errors expected for
    // their kind.
    for (const char* mine : {"/exists", "/fifo", "/folder"})
        ASSERT_EQ(chown((own + mine).c_str(), user.uid, user.gid), 0);
    struct Case {
        const char* name;
        // A std::string keeps its length, so the path holding a NUL arrives as three bytes; a C
        // string would end after the "a".
        std::string path;
        int flags;
        int error;
    };
    const Case cases[] = {
        {"create where only root writes", rootOnly + "/new", O_WRONLY | O_CREAT, EACCES},
        {"read root's private file", rootOnly + "/secret", O_RDONLY, EACCES},
        {"a link is not followed", own + "/link", O_RDONLY, ELOOP},
        {"nor created through", own + "/dangling", O_WRONLY | O_CREAT, ELOOP},
        {"exclusive on an existing file", own + "/exists", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {"missing", own + "/missing", O_RDONLY, ENOENT},
        {"a folder is no file", own + "/folder", O_RDONLY, EISDIR},
        {"a FIFO is no file and does not hang", own + "/fifo", O_RDONLY, EINVAL},
        {"unknown flags", own + "/exists", O_RDONLY | O_DIRECTORY, EINVAL},
        {"empty path", "", O_RDONLY, EINVAL},
        {"NUL in the path", std::string("a\0b", 3), O_RDONLY, EINVAL},
    };
    for (const Case& c : cases) {
        // Reset for each case, so an error left by the previous one cannot satisfy the check.
        int error = 0;
        const int fd = files->open(c.path, c.flags, 0600, false, error);
        EXPECT_EQ(fd, -1) << c.name;
        // EXPECT does not stop the test, so a descriptor that should not have been given is closed
        // here.
        if (fd >= 0) close(fd);
        EXPECT_EQ(error, c.error) << c.name << ": " << std::strerror(error);
    }
    // A refusal must also leave nothing behind: neither the file in root's folder nor the target
    // the dangling link points to.
    EXPECT_FALSE(std::filesystem::exists(rootOnly + "/new"));
    EXPECT_FALSE(std::filesystem::exists(own + "/new-target"));
}

TEST_F(UserFileHelper, MakeFolder) {
    int error = -1;
    EXPECT_TRUE(files->makeFolder(own + "/sub", 0750, error)) << std::strerror(error);
    const struct stat st = statOf(own + "/sub");
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_FALSE(files->makeFolder(own + "/sub", 0750, error));
    EXPECT_EQ(error, EEXIST);
    // rootOnly is 0755 here, so the account can reach it but not write in it, and the refusal is
    // about creating the entry.
    EXPECT_FALSE(files->makeFolder(rootOnly + "/sub", 0750, error));
    EXPECT_EQ(error, EACCES);
}

TEST_F(UserFileHelper, ListingGivesNamesAndTheirOwnStat) {
    std::ofstream(own + "/a") << "abc";
    // This folder stays root's with mode 0700. It can still be described, because stat needs
    // search permission on the parent only.
    mkdir((own + "/sub").c_str(), 0700);
    symlink("/etc", (own + "/l").c_str());
    // The byte 0xff never occurs in valid UTF-8, so any conversion of the name on the way would
    // change it.
    const std::string odd = "bad\xff name";
    std::ofstream(own + "/" + odd) << "";
    int error = -1;
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(files->listFolder(own, 0, false, entries, error)) << std::strerror(error);
    // Directory order is unspecified; sorting gives a, the odd name, l, sub, which the indexes
    // below rely on.
    std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
    // Four means that "." and ".." are left out. The assertion is fatal because indexing follows.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_TRUE(S_ISREG(entries[0].info.st_mode));
    EXPECT_EQ(entries[0].info.st_size, 3);
    EXPECT_EQ(entries[1].name, odd); // names are bytes; repairing them is the caller's business
    EXPECT_EQ(entries[2].name, "l");
    EXPECT_TRUE(S_ISLNK(entries[2].info.st_mode));
    EXPECT_EQ(entries[2].targetError, 0) << "a link comes with its target, seen with the account's rights";
    EXPECT_TRUE(S_ISDIR(entries[2].target.st_mode));
    EXPECT_EQ(entries[3].name, "sub");
    EXPECT_TRUE(S_ISDIR(entries[3].info.st_mode));

    // Root's private folder is closed to the account; a link to a folder is not listed through.
    ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
    EXPECT_FALSE(files->listFolder(rootOnly, 0, false, entries, error));
    EXPECT_EQ(error, EACCES);
    // The vector still held the four entries of the earlier call, so a failed listing has to clear
    // it.
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(files->listFolder(own + "/l", 0, false, entries, error));
    EXPECT_EQ(error, ELOOP);
    EXPECT_FALSE(files->listFolder(own + "/a", 0, false, entries, error));
    EXPECT_EQ(error, ENOTDIR);
}

TEST_F(UserFileHelper, ListingStopsAtTheLimitAndSkipsHiddenNames) {
    // Makes 50 visible and 50 hidden names, so both the limit of 20 and the filter have something
    // to cut.
    for (int i = 0; i < 50; ++i) {
        std::ofstream(own + "/f" + std::to_string(i)) << "";
        std::ofstream(own + "/.h" + std::to_string(i)) << "";
    }
    int error = -1;
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(files->listFolder(own, 20, true, entries, error)) << std::strerror(error);
    // All 20 places must go to visible names, so a skipped hidden name may not use up the limit.
    ASSERT_EQ(entries.size(), 20u);
    for (const FolderEntry& entry : entries)
        EXPECT_EQ(entry.name.front(), 'f') << entry.name;
    // A limit of 0 means no limit, and with hidden names let in the count is 50 + 50 = 100.
    ASSERT_TRUE(files->listFolder(own, 0, false, entries, error));
    EXPECT_EQ(entries.size(), 100u);
}

TEST_F(UserFileHelper, AnUploadIsWholeOnlyOnceFinishedAndGoesWithTheHelper) {
    // Lists the folder straight from disk as root. The iterator leaves out only "." and "..", so
    // hidden working files would show up as well.
    auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(own))
            found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    };
    int error = -1;
    uint32_t kept = 0, left = 0;
    ASSERT_TRUE(files->createUpload(own, "kept.txt", 0640, kept, error)) << std::strerror(error);
    ASSERT_TRUE(files->writeUpload(kept, reinterpret_cast<const uint8_t*>("whole"), 5, error));
    // The first upload is not finished yet, so its name is taken from creation on and not only
    // from completion.
    EXPECT_FALSE(files->createUpload(own, "kept.txt", 0640, left, error)) << "the name is reserved";
    EXPECT_EQ(error, EEXIST);
    EXPECT_FALSE(files->createUpload(own, "../escape", 0640, left, error)) << "a plain name only";
    EXPECT_EQ(error, EINVAL);
    ASSERT_TRUE(files->finishUpload(kept, error)) << std::strerror(error);
    EXPECT_EQ(statOf(own + "/kept.txt").st_size, 5);
    EXPECT_EQ(statOf(own + "/kept.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(own + "/kept.txt").st_uid, user.uid);

    // One still open when the host goes (its end of the socket closes) leaves nothing behind.
    ASSERT_TRUE(files->createUpload(own, "left.txt", 0640, left, error));
    ASSERT_TRUE(files->writeUpload(left, reinterpret_cast<const uint8_t*>("part"), 4, error));
    // One entry is the finished kept.txt, so the open upload accounts for the other two.
    EXPECT_EQ(names().size(), 3u);
    files.reset();
    // Read at once, with no wait, so the cleanup has to be complete by the time reset returns.
    EXPECT_EQ(names(), std::vector<std::string>{"kept.txt"});
}

TEST_F(UserFileHelper, AMissingHelperIsAnError) {
    // Setup has already started its own session, and it sets the path again for each test, so this
    // value does not carry over.
    setUserFileHelper(base + "/no-helper");
    std::string why;
    EXPECT_FALSE(UserFiles::start(user, why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

} // namespace
