#include "app/options.h"
#include "app/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct Parsed {
    int code;
    Options options;
    std::string output;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tovrex");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p;
    p.code = parseCommandLine(static_cast<int>(args.size()), argv.data(), p.options, p.output);
    return p;
}

} // namespace

TEST(Options, Defaults) {
    const Parsed p = parse({});
    EXPECT_EQ(p.code, -1);
    EXPECT_EQ(p.options.fps, 30);
    EXPECT_EQ(p.options.bitrate, 4000);
    EXPECT_EQ(p.options.bench, 0);
    EXPECT_EQ(p.options.enableTerminal, -1);
    EXPECT_EQ(p.options.enableTerminalAdmin, -1);
    EXPECT_TRUE(p.options.server.empty());
}

TEST(Options, ValidTable) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const Options&)> check;
    };
    const std::vector<Case> cases = {
        {{"--server", "https://example.test/"}, [](auto& o) { return o.server == "wss://example.test"; }},
        {{"--server", "http://10.0.0.1:8080//"}, [](auto& o) { return o.server == "ws://10.0.0.1:8080"; }},
        {{"--server", "  host.test  "}, [](auto& o) { return o.server == "wss://host.test"; }},
        {{"--server", "a", "--server"}, [](auto& o) { return o.server.empty(); }},
        {{"--id", "--fps"}, [](auto& o) { return o.id == "--fps" && o.fps == 30; }},
        {{"--password", "654321", "--id", "123456789"},
         [](auto& o) { return o.password == "654321" && o.id == "123456789"; }},
        {{"--log-file", "/x/y.log"}, [](auto& o) { return o.logFile == "/x/y.log"; }},
        {{"--fps", "0"}, [](auto& o) { return o.fps == 1; }},
        {{"--fps", "-5"}, [](auto& o) { return o.fps == 1; }},
        {{"--fps", "12abc"}, [](auto& o) { return o.fps == 12; }},
        {{"--fps", "0x10"}, [](auto& o) { return o.fps == 1; }}, // 0, then raised to 1
        {{"--bitrate", "0x10"}, [](auto& o) { return o.bitrate == 0; }},
        {{"--bitrate", "0"}, [](auto& o) { return o.bitrate == 0; }},
        {{"--bitrate", "  +2500"}, [](auto& o) { return o.bitrate == 2500; }},
        {{"--bitrate", "2147483647"}, [](auto& o) { return o.bitrate == 2147483647; }},
        {{"--bitrate", "-2147483648"}, [](auto& o) { return o.bitrate == INT32_MIN; }},
        {{"--bench", "5"}, [](auto& o) { return o.bench == 5; }},
        {{"--fps", "10", "--fps", "20"}, [](auto& o) { return o.fps == 20; }},
        {{"--enable-terminal", "--disable-terminal"}, [](auto& o) { return o.enableTerminal == 0; }},
        {{"--enable-terminal-admin"},
         [](auto& o) { return o.enableTerminalAdmin == 1 && o.enableTerminal == -1; }},
        {{"--disable-terminal-admin"}, [](auto& o) { return o.enableTerminalAdmin == 0; }},
        {{"--test-pattern", "--relay-only", "--insecure", "--ws-relay"},
         [](auto& o) { return o.testPattern && o.relayOnly && o.insecure && o.wsRelay; }},
        {{"--adhoc", "--setup", "--forget", "--ask"},
         [](auto& o) { return o.adhoc && o.setup && o.forget && o.ask; }},
        {{"--install-service", "--uninstall-service", "--service", "--agent"},
         [](auto& o) { return o.installService && o.uninstallService && o.service && o.agent; }},
        {{"--gui", "--adhoc-gui", "--install-gui", "--uninstall-gui", "--check-update"},
         [](auto& o) { return o.gui && o.adhocGui && o.installGui && o.uninstallGui && o.checkUpdate; }},
        {{"--dry-input"}, [](auto& o) { return o.dryInput; }},
        {{"--config-dir", "/some/folder"}, [](auto& o) { return o.configDir == "/some/folder"; }},
        {{"--config-dir", "/a", "--config-dir"}, [](auto& o) { return o.configDir.empty(); }},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        std::string joined;
        for (auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(p.code, -1) << joined << p.output;
        EXPECT_TRUE(c.check(p.options)) << joined;
    }
}

TEST(Options, ParsingOnlyFillsTheRecord) {
    setConfigDir("");
    const Parsed p = parse({"--config-dir", "/some/folder", "--dry-input"});
    EXPECT_EQ(p.code, -1);
    EXPECT_FALSE(hasConfigDir()) << "the entry applies the folder, not the parser";
}

TEST(Options, EndingTable) {
    struct Case {
        std::vector<std::string> args;
        int code;
        bool usage;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"--SERVER", "x"}, 1, true},
        {{"--server=x"}, 1, true},
        {{"-s"}, 1, true},
        {{"--chat-ui", "x"}, 1, true}, // only as the first of exactly two parameters, before parsing
        {{"--fps", "abc"}, 1, false},
        {{"--fps"}, 1, false}, // a trailing value option has an empty value
        {{"--bench", "2147483648"}, 1, false},
        {{"--bitrate", "-2147483649"}, 1, false},
        {{"--fps", "99999999999999999999"}, 1, false},
        {{"--bitrate", "+-1"}, 1, false},
        {{"--adhoc", "--bogus", "--version"}, 1, true}, // nothing after the unknown option is looked at
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.code, c.code) << c.args[0];
        EXPECT_EQ(p.output == usageMessage(), c.usage) << c.args[0] << ": " << p.output;
        if (!c.usage) {
            EXPECT_NE(p.output.find("無效的數字"), std::string::npos);
        }
    }
}

TEST(Options, VersionStopsParsing) {
    const Parsed p = parse({"--version", "--bogus"});
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.output, "tovrex 0.12.3\n");
}

TEST(Options, UsageHas25Lines) {
    const std::string& text = usageMessage();
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, 25);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
    for (const char* option : {"--setup",
                               "--forget",
                               "--install-service",
                               "--uninstall-service",
                               "--adhoc",
                               "--server",
                               "--id",
                               "--password",
                               "--gui",
                               "--install-gui",
                               "--uninstall-gui",
                               "--adhoc-gui",
                               "--enable-terminal",
                               "--disable-terminal",
                               "--enable-terminal-admin",
                               "--disable-terminal-admin",
                               "--config-dir",
                               "--version",
                               "--check-update",
                               "--ask",
                               "--fps",
                               "--bitrate",
                               "--test-pattern",
                               "--bench",
                               "--relay-only",
                               "--ws-relay",
                               "--insecure",
                               "--dry-input"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}
