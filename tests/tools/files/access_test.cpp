// A host that is not root acts as itself with the same rules the helper keeps for another account:
// checked in a child that has become the unprivileged test account, against the helper's answers.
#include "support/test_user.h"
#include "tools/files/access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

// Crosses the pipe as raw bytes from the child to the parent, so it must stay trivially copyable:
// a string or pointer member would mean nothing on the other side.
struct Answer {
    bool opened;
    // -1 is ask()'s own mark that no UserFiles could be started; otherwise it is what open()
    // reported, 0 if it set nothing.
    int error;
    bool folder;
};

class FileAccess : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to become the test account";
        ASSERT_TRUE(testuser::ensure());
        user = *userAccount(testuser::name);
        setUserFileHelper(testuser::reachableCopy(FILEOP_PROGRAM));
        char pattern[] = "/tmp/tovrex-access-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        base = pattern;
        // mkdtemp makes the folder 0700 for root; without this the account could not reach
        // anything below it.
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        own = base + "/own";
        ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
        std::ofstream(own + "/file") << "x";
        ASSERT_EQ(mkdir((own + "/folder").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo((own + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(symlink((own + "/file").c_str(), (own + "/link").c_str()), 0);
        ASSERT_EQ(symlink((own + "/folder").c_str(), (own + "/folder-link").c_str()), 0);
        std::filesystem::create_directories(base + "/root-only");
        ASSERT_EQ(chmod((base + "/root-only").c_str(), 0700), 0);
        // lchown gives the account the links themselves instead of following them. The iterator
        // does not yield own itself, so that folder is handed over separately afterwards.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(own))
            ASSERT_EQ(lchown(entry.path().c_str(), user.uid, user.gid), 0);
        ASSERT_EQ(chown(own.c_str(), user.uid, user.gid), 0);
    }
    void TearDown() override {
        std::error_code ec;
        if (!base.empty()) std::filesystem::remove_all(base, ec);
    }

    // The folder question is asked whether or not the open succeeded, so a refused open still
    // yields a full answer to compare.
    static Answer ask(const UserAccount& user, const std::string& path, int flags) {
        std::string why;
        auto files = UserFiles::start(user, why);
        if (!files) return {false, -1, false};
        int error = 0;
        const int fd = files->open(path, flags, 0644, false, error);
        if (fd >= 0) close(fd);
        return {fd >= 0, error, isFolderAs(*files, path)};
    }

    // The same question asked by a child that has become the account itself.
    Answer askAsTheAccount(const std::string& path, int flags) {
        int pipe[2];
        // The local array hides the function's name, hence the leading colons.
        EXPECT_EQ(::pipe(pipe), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(pipe[0]);
            // The groups must go before the user id: after setuid the process no longer has the
            // right to change them.
            if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(2);
            const Answer answer = ask(user, path, flags);
            // _exit leaves the state copied from the test process alone: no exit handlers run
            // twice. Code 2 means the identity change failed, 3 a short write.
            _exit(write(pipe[1], &answer, sizeof answer) == sizeof answer ? 0 : 3);
        }
        // With the parent's own write end still open, a child that died early would leave the read
        // below waiting forever.
        close(pipe[1]);
        Answer answer{};
        EXPECT_EQ(read(pipe[0], &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
        close(pipe[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return answer;
    }

    UserAccount user;
    std::string base, own;
};

TEST_F(FileAccess, TheHostAsItselfAnswersAsTheHelperDoes) {
    const struct {
        const char* name;
        std::string path;
        int flags;
    } cases[] = {
        {"a file", own + "/file", O_RDONLY},
        {"a folder", own + "/folder", O_RDONLY},
        {"a link to a folder", own + "/folder-link", O_RDONLY},
        {"a link", own + "/link", O_RDONLY},
        {"a FIFO", own + "/fifo", O_RDONLY},
        {"missing", own + "/missing", O_RDONLY},
        {"root's folder", base + "/root-only/x", O_WRONLY | O_CREAT | O_EXCL},
        {"exclusive on an existing file", own + "/file", O_WRONLY | O_CREAT | O_EXCL},
        {"exclusive through a link", own + "/link", O_WRONLY | O_CREAT | O_EXCL},
        {"NUL in the path", std::string("a\0b", 3), O_RDONLY},
    };
    for (const auto& c : cases) {
        const Answer helper = ask(user, c.path, c.flags);
        const Answer itself = askAsTheAccount(c.path, c.flags);
        EXPECT_EQ(itself.opened, helper.opened) << c.name;
        EXPECT_EQ(itself.error, helper.error) << c.name;
        EXPECT_EQ(itself.folder, helper.folder) << c.name;
    }
    // Equal answers alone would also pass if neither side could start at all, both giving {false,
    // -1, false}. These two checks pin real results.
    EXPECT_TRUE(ask(user, own + "/folder-link", O_RDONLY).folder);
    EXPECT_FALSE(ask(user, own + "/fifo", O_RDONLY).opened);
}

} // namespace
