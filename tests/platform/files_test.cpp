#include "platform/platform.h"
#include "support/test_user.h"
#include "temp_env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace {

TEST(PlatformFolders, FollowTheEnvironmentAndTheRoot) {
    TempEnv env;
    EXPECT_EQ(rootPrefix(), env.path("root"));
    EXPECT_EQ(machineProgramDataDir(), env.path("root/var/lib"));
    EXPECT_EQ(userDataDir(), env.path("home/.local/share"));
    env.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(userDataDir(), env.path("home/.local/share"));
    env.set("XDG_DATA_HOME", env.path("data"));
    EXPECT_EQ(userDataDir(), env.path("data"));
    env.set("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(userDataDir(), env.path("home/.local/share"));
}

TEST(PlatformFolders, PrivateTempDirIsMadeWithMode0700AndNeverTheSharedTmp) {
    TempEnv env;
    const std::string dir = privateTempDir();
    EXPECT_EQ(dir, env.path("run/vemka"));
    EXPECT_EQ(TempEnv::modeOf(dir), 0700u);

    // Without a runtime folder it falls back to the user's cache.
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    const std::string cache = privateTempDir();
    EXPECT_EQ(cache, env.path("home/.cache/vemka/tmp"));
    EXPECT_EQ(TempEnv::modeOf(cache), 0700u);

    // A loosened folder is tightened again; a link in its place is refused.
    chmod(cache.c_str(), 0755);
    EXPECT_EQ(privateTempDir(), cache);
    EXPECT_EQ(TempEnv::modeOf(cache), 0700u);
    std::filesystem::remove_all(cache);
    std::filesystem::create_directories(env.path("elsewhere"));
    std::filesystem::create_directory_symlink(env.path("elsewhere"), cache);
    EXPECT_EQ(privateTempDir(), "");
}

TEST(PlatformFolders, UnderSudoTheInvokingUsersFoldersAreUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no unprivileged account";
    TempEnv env;
    env.set("SUDO_UID", std::to_string(nobody->pw_uid));
    const std::string home = env.path("root") + nobody->pw_dir;
    EXPECT_EQ(userDataDir(), home + "/.local/share");
    const std::string tmp = privateTempDir();
    EXPECT_EQ(tmp, home + "/.cache/vemka/tmp");
    struct stat st {};
    ASSERT_EQ(stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A key made under sudo belongs to the user, so the user's own runs can open the token later.
    ASSERT_FALSE(protectData("token", false).empty());
    ASSERT_EQ(stat((home + "/.local/share/vemka-keys/user.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((home + "/.local/share/vemka-keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

// sudo and pkexec name the person who asked in SUDO_UID and PKEXEC_UID; only a plain number of an
// account other than root's counts, sudo's first.
TEST(PlatformFolders, AnElevatedRunUsesTheInvokingUsersFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no unprivileged account";
    const std::string nobodyUid = std::to_string(nobody->pw_uid);
    const std::string nobodyHome = nobody->pw_dir;
    ASSERT_TRUE(testuser::ensure());
    const passwd* tester = getpwnam(testuser::name);
    ASSERT_NE(tester, nullptr);
    const std::string testerUid = std::to_string(tester->pw_uid);
    const std::string testerHome = tester->pw_dir;
    struct Case {
        std::optional<std::string> sudo;
        std::optional<std::string> pkexec;
        std::optional<std::string> home; // none: the process's own folders
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {nobodyUid, std::nullopt, nobodyHome},
        {std::nullopt, testerUid, testerHome},
        {nobodyUid, testerUid, nobodyHome},
        {"abc", testerUid, testerHome},
        {"0", testerUid, testerHome},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "0", std::nullopt},
        {std::nullopt, "-" + testerUid, std::nullopt},
        {std::nullopt, "+" + testerUid, std::nullopt},
        {std::nullopt, testerUid + " ", std::nullopt},
        {std::nullopt, " " + testerUid, std::nullopt},
        {std::nullopt, testerUid + "x", std::nullopt},
        {std::nullopt, "99999999999", std::nullopt},
        {std::nullopt, "4294967295", std::nullopt},
        {std::nullopt, "4000000000", std::nullopt}, // no such account
    };
    for (const Case& c : cases) {
        TempEnv env;
        env.set("SUDO_UID", c.sudo);
        env.set("PKEXEC_UID", c.pkexec);
        const std::string expected =
            c.home ? env.path("root") + *c.home + "/.local/share" : env.path("home/.local/share");
        EXPECT_EQ(userDataDir(), expected)
            << "SUDO_UID " << c.sudo.value_or("unset") << ", PKEXEC_UID " << c.pkexec.value_or("unset");
    }
}

TEST(PlatformFolders, CreateDirectoriesMakesEveryMissingParent) {
    TempEnv env;
    const std::string deep = env.path("a/b/c");
    EXPECT_TRUE(createDirectories(deep, 0700));
    EXPECT_EQ(TempEnv::modeOf(env.path("a/b")), 0700u);
    EXPECT_TRUE(createDirectories(deep)); // exists already
    TempEnv::writeFile(env.path("file"), "x");
    EXPECT_FALSE(createDirectories(env.path("file/sub")));
    EXPECT_FALSE(createDirectories(""));
}

TEST(PlatformDesktop, OneDefaultDesktopThatNeverSwitches) {
    EXPECT_EQ(desktopName(nullptr), u"");
    int handle = 0;
    EXPECT_EQ(desktopName(&handle), u"Default");
    EXPECT_FALSE(followInputDesktop());
    EXPECT_FALSE(followInputDesktop());
}

TEST(PlatformIdentity, LocalSystemNeedsRootAndTheServiceContext) {
    TempEnv env;
    EXPECT_FALSE(isLocalSystem());
    env.set("TOVREX_SERVICE_CONTEXT", "1");
    EXPECT_EQ(isLocalSystem(), geteuid() == 0);
    env.set("TOVREX_SERVICE_CONTEXT", "yes");
    EXPECT_FALSE(isLocalSystem());
}

TEST(PlatformExecutable, PathIsTheRunningProgram) {
    const std::string self = ownExecutablePath();
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(std::filesystem::equivalent(self, "/proc/self/exe"));
    EXPECT_EQ(pathBesideExecutable(), std::filesystem::path(self).parent_path().string());
}

TEST(PlatformProtect, RoundTripsWithoutTheClearTextInTheBlob) {
    TempEnv env;
    const std::string token = "device-token-0123456789abcdef";
    const std::string blob = protectData(token, false);
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(blob.find(token), std::string::npos);
    EXPECT_NE(protectData(token, false), blob); // fresh nonce each time
    std::string plain;
    ASSERT_TRUE(unprotectData(blob, false, plain));
    EXPECT_EQ(plain, token);

    const std::string keyFile = env.path("home/.local/share/vemka-keys/user.key");
    EXPECT_EQ(TempEnv::modeOf(keyFile), 0600u);
    EXPECT_EQ(TempEnv::modeOf(env.path("home/.local/share/vemka-keys")), 0700u);
    EXPECT_EQ(std::filesystem::file_size(keyFile), 32u);
}

TEST(PlatformProtect, ABlobFromAnotherAccountOrDamagedDoesNotOpen) {
    std::string blob;
    {
        TempEnv first;
        blob = protectData("secret", false);
        ASSERT_FALSE(blob.empty());
    }
    TempEnv second; // another account: its own key, made on its first use
    ASSERT_FALSE(protectData("other", false).empty());
    std::string plain = "untouched";
    EXPECT_FALSE(unprotectData(blob, false, plain));
    EXPECT_EQ(plain, "untouched");

    const std::string own = protectData("secret", false);
    for (std::size_t i : {std::size_t(0), std::size_t(5), own.size() - 1}) {
        std::string damaged = own;
        damaged[i] ^= 0x01;
        EXPECT_FALSE(unprotectData(damaged, false, plain)) << i;
    }
    EXPECT_FALSE(unprotectData(own.substr(0, 20), false, plain));
    EXPECT_FALSE(unprotectData("", false, plain));
}

TEST(PlatformProtect, UnprotectNeverMakesAKey) {
    TempEnv env;
    std::string plain;
    EXPECT_FALSE(unprotectData(std::string(64, '\x01'), false, plain));
    EXPECT_FALSE(std::filesystem::exists(env.path("home/.local/share/vemka-keys/user.key")));
}

TEST(PlatformProtect, MachineScopeUsesItsOwnKeyBelowTheRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "the machine key is root's";
    TempEnv env;
    const std::string blob = protectData("machine secret", true);
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(TempEnv::modeOf(env.path("root/var/lib/vemka-keys/machine.key")), 0600u);
    std::string plain;
    EXPECT_TRUE(unprotectData(blob, true, plain));
    EXPECT_EQ(plain, "machine secret");
    EXPECT_FALSE(unprotectData(blob, false, plain));
}

TEST(PlatformProtect, ConcurrentFirstUseAgreesOnOneKey) {
    TempEnv env;
    constexpr int children = 8;
    pid_t pids[children];
    for (int i = 0; i < children; ++i) {
        pids[i] = fork();
        if (pids[i] == 0) {
            const std::string blob = protectData("same", false);
            TempEnv::writeFile(env.path("blob" + std::to_string(i)), blob);
            _exit(blob.empty() ? 1 : 0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < children; ++i) {
        std::string plain;
        EXPECT_TRUE(unprotectData(TempEnv::readFile(env.path("blob" + std::to_string(i))), false, plain))
            << i;
        EXPECT_EQ(plain, "same");
    }
}

TEST(PlatformSha256OfFile, LeavesAValidPresetTrailerOut) {
    TempEnv env;
    const std::string program = "\x7f"
                                "ELF program bytes";
    const std::string json = "{\"server\":\"wss://example.test\"}";
    const auto trailer = [](const std::string& body, uint32_t n) {
        std::string t = body;
        for (int i = 0; i < 4; ++i)
            t += static_cast<char>((n >> (8 * i)) & 0xFF);
        return t + "VEMKACFG";
    };
    const std::string plainHash = sha256Hex(reinterpret_cast<const uint8_t*>(program.data()), program.size());
    struct Case {
        const char* name;
        std::string content;
        bool sameAsPlain;
    };
    const Case cases[] = {
        {"no trailer", program, true},
        {"valid trailer", program + trailer(json, json.size()), true},
        {"empty json", program + trailer("", 0), true},
        {"length over 4096", program + trailer(json, 4097), false},
        {"length beyond the file", program + trailer(json, 100000), false},
        {"wrong magic", program + json + std::string("\x20\0\0\0VEMKACFX", 12), false},
    };
    for (const auto& c : cases) {
        const std::string file = env.path(std::string("prog-") + c.name);
        TempEnv::writeFile(file, c.content);
        const std::string whole =
            sha256Hex(reinterpret_cast<const uint8_t*>(c.content.data()), c.content.size());
        EXPECT_EQ(sha256OfFile(file), c.sameAsPlain ? plainHash : whole) << c.name;
    }
    EXPECT_EQ(sha256OfFile(env.path("missing")), "");
    EXPECT_EQ(sha256OfFile(env.path("home")), "");
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PlatformWriteFileAtomically, WritesReplacesAndLeavesNoTemporaryFile) {
    TempEnv env;
    const std::string folder = env.path("state");
    ASSERT_TRUE(createDirectories(folder));
    const std::string file = folder + "/state.json";
    ASSERT_TRUE(writeFileAtomically(file, "first", 0640));
    EXPECT_EQ(TempEnv::readFile(file), "first");
    EXPECT_EQ(TempEnv::modeOf(file), 0640u);
    ASSERT_TRUE(writeFileAtomically(file, std::string("second\0with zero", 16)));
    EXPECT_EQ(TempEnv::readFile(file), std::string("second\0with zero", 16));
    EXPECT_EQ(TempEnv::modeOf(file), 0600u);
    ASSERT_TRUE(writeFileAtomically(file, ""));
    EXPECT_EQ(TempEnv::readFile(file), "");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"state.json"});
}

TEST(PlatformWriteFileAtomically, AFailedStepReportsAndKeepsTheOldState) {
    TempEnv env;
    const std::string folder = env.path("state");
    ASSERT_TRUE(createDirectories(folder + "/taken"));
    TempEnv::writeFile(folder + "/keep", "old");
    // The folder is missing; the name is a folder; the name ends in a slash.
    EXPECT_FALSE(writeFileAtomically(env.path("missing/file"), "x"));
    EXPECT_FALSE(writeFileAtomically(folder + "/taken", "x"));
    EXPECT_FALSE(writeFileAtomically(folder + "/", "x"));
    EXPECT_FALSE(writeFileAtomically("", "x"));
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/taken"));
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"keep", "taken"}));
    EXPECT_EQ(TempEnv::readFile(folder + "/keep"), "old");
}

TEST(PlatformWriteFileAtomically, RootWritingInAnotherAccountsFolderGivesTheFileToIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempEnv env;
    const std::string folder = env.path("theirs");
    ASSERT_TRUE(createDirectories(folder));
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(writeFileAtomically(folder + "/f", "data"));
    struct stat st {};
    ASSERT_EQ(stat((folder + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    ASSERT_TRUE(writeFileAtomically(env.path("ours"), "data"));
    ASSERT_EQ(stat(env.path("ours").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(PlatformConfigTrailer, OneReaderForTheAppendedConfiguration) {
    TempEnv env;
    const auto le32 = [](uint32_t n) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i)
            s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
        return s;
    };
    const std::string json = "{\"server\":\"wss://a\"}";
    const auto n = static_cast<uint32_t>(json.size());
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> json;
    };
    const Case cases[] = {
        {"valid", "ELF" + json + le32(n) + "VEMKACFG", json},
        {"empty", "ELF" + le32(0) + "VEMKACFG", ""},
        {"only the trailer", json + le32(n) + "VEMKACFG", json},
        {"4096 bytes", std::string(4096, 'j') + le32(4096) + "VEMKACFG", std::string(4096, 'j')},
        {"4097 bytes", std::string(4097, 'j') + le32(4097) + "VEMKACFG", std::nullopt},
        {"longer than the file", json + le32(n + 1) + "VEMKACFG", std::nullopt},
        {"huge length", json + le32(0xFFFFFFFF) + "VEMKACFG", std::nullopt},
        {"wrong magic", json + le32(n) + "VEMKACFX", std::nullopt},
        {"too short", "VEMKACFG", std::nullopt},
        {"none", "ELF program", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string file = env.path(std::string("p-") + c.name);
        TempEnv::writeFile(file, c.content);
        const auto trailer = readConfigTrailer(file);
        ASSERT_EQ(trailer.has_value(), c.json.has_value()) << c.name;
        if (!trailer) continue;
        EXPECT_EQ(trailer->json, *c.json) << c.name;
        EXPECT_EQ(trailer->size, c.json->size() + 12) << c.name;
    }
    EXPECT_FALSE(readConfigTrailer(env.path("missing")));
    EXPECT_FALSE(readConfigTrailer(env.path("home")));
}

} // namespace
