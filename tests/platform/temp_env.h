// A private root for one test: TOVREX_ROOT, HOME and the XDG folders point into a fresh temp folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>

class TempEnv {
public:
    TempEnv() {
        char pattern[] = "/tmp/tovrex-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        base = made ? made : "";
        set("TOVREX_ROOT", base + "/root");
        set("HOME", base + "/home");
        set("XDG_DATA_HOME", base + "/home/.local/share");
        set("XDG_RUNTIME_DIR", base + "/run");
        set("TOVREX_SERVICE_CONTEXT", std::nullopt);
        set("SUDO_UID", std::nullopt);
        set("PKEXEC_UID", std::nullopt);
        std::filesystem::create_directories(base + "/root");
        std::filesystem::create_directories(base + "/home");
        std::filesystem::create_directories(base + "/run");
        chmod((base + "/run").c_str(), 0700);
    }
    ~TempEnv() {
        for (auto& [name, value] : saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ec;
        if (!base.empty()) std::filesystem::remove_all(base, ec);
    }
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

    std::string path(const std::string& relative) const { return base + "/" + relative; }

    static void writeFile(const std::string& file, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    static std::string readFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static unsigned modeOf(const std::string& file) {
        struct stat st {};
        return stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
    }

    std::string base;

private:
    std::map<std::string, std::optional<std::string>> saved;
};
