// Folder removal: only plain absolute paths, and a symbolic link is removed, never followed.
#include "platform/platform.h"
#include "platform/temp_env.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RefusesPathsThatAreNotPlainFolderNames) {
    TempEnv env;
    const std::string kept = env.path("kept");
    TempEnv::writeFile(kept + "/file", "data");
    const std::string paths[] = {
        "",
        "/",
        "//",
        "relative",
        "kept",
        kept + "/",
        kept + "/.",
        kept + "/../kept",
        kept + "//file",
        env.path("kept/./file"),
    };
    for (const std::string& path : paths) {
        EXPECT_FALSE(removeTree(path)) << path;
        EXPECT_FALSE(removeFolderIfEmpty(path)) << path;
    }
    EXPECT_TRUE(fs::exists(kept + "/file"));
}

TEST(RemoveTree, RemovesTheFolderAndNeverWhatALinkInItPointsTo) {
    TempEnv env;
    const std::string outside = env.path("outside");
    TempEnv::writeFile(outside + "/precious", "keep me");
    const std::string tree = env.path("tree");
    TempEnv::writeFile(tree + "/a/b/c/file", "x");
    TempEnv::writeFile(tree + "/top", "y");
    fs::create_directories(tree + "/empty");
    fs::create_symlink(outside, tree + "/a/to-outside");
    fs::create_symlink(outside + "/precious", tree + "/a/b/to-file");
    fs::create_symlink(tree + "/nowhere", tree + "/dangling");

    EXPECT_TRUE(removeTree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(TempEnv::readFile(outside + "/precious"), "keep me");
    // Already gone is gone.
    EXPECT_TRUE(removeTree(tree));
}

TEST(RemoveTree, AFolderThatIsALinkLosesOnlyTheLink) {
    TempEnv env;
    const std::string target = env.path("target");
    TempEnv::writeFile(target + "/precious", "keep me");
    const std::string link = env.path("link");
    fs::create_symlink(target, link);
    EXPECT_TRUE(removeTree(link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(TempEnv::readFile(target + "/precious"), "keep me");
    // removeFolderIfEmpty leaves a link alone, even one to an empty folder.
    fs::create_directories(env.path("empty"));
    fs::create_symlink(env.path("empty"), link);
    EXPECT_FALSE(removeFolderIfEmpty(link));
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(RemoveTree, AParentGoesOnlyWhenEmpty) {
    TempEnv env;
    const std::string parent = env.path("parent");
    TempEnv::writeFile(parent + "/sibling/file", "x");
    fs::create_directories(parent + "/ours");
    EXPECT_TRUE(removeTree(parent + "/ours"));
    EXPECT_FALSE(removeFolderIfEmpty(parent));
    EXPECT_TRUE(fs::exists(parent + "/sibling/file"));
    EXPECT_TRUE(removeTree(parent + "/sibling"));
    EXPECT_TRUE(removeFolderIfEmpty(parent));
    EXPECT_FALSE(fs::exists(parent));
}

} // namespace
