#include "tools/terminal/term.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr int pipeBytes = 262144;
constexpr int commandDescriptor = 3;

// Reads one command line at a time from descriptor 3 and runs it at the shell's top level, so
// variables, functions, "declare" and "cd" last. The first stage moves the nonce out of the environment
// into a pipe and starts bash afresh, so not even /proc/<pid>/environ of the shell still holds it.
// The shell's own standard error stays /dev/null. Each command runs with its output and error joined
// on a fresh copy of descriptor 9, a copy of the script's output, and with 3 and 9 closed: it cannot
// read the commands after it, and whatever it does to its descriptors ends with it.
// A command's break and continue end the one-pass loop around it; a "break 5" that leaves the read
// loop too makes the script enter it again, and a "continue 5" is caught by the end line written at the
// top of the loop. Calling eval directly, in a list, switches errexit off inside the command, so
// "set -e" cannot end the shell. The script's own tools are builtins called through "builtin" and
// base64 by its path through "exec", so that no function, alias or PATH of a command reaches them.
const char* helperScript = R"TV(if [ -n "${TOVREX_TERMINAL_NONCE+x}" ]; then
  __tvN=$TOVREX_TERMINAL_NONCE
  unset TOVREX_TERMINAL_NONCE
  exec /bin/bash --noprofile --norc -c "$BASH_EXECUTION_STRING" tovrex-terminal 4<<<"$__tvN"
fi
IFS= read -r __tvN <&4
exec 4<&- 9>&1
unset HISTFILE
cd ~ 2>/dev/null
__tvAdm=0
[ "$(id -u)" = 0 ] && __tvAdm=1
printf '\036TVREADY%s %s %s|%s\n' "$__tvN" "$__tvAdm" "$PWD" "$(id -un)"
__tvS= __tvX=0 __tvEof=
__tvMain='while :; do
  if [[ -n $__tvS ]]; then
    builtin printf "\036TVEND%s %s %s %s\n" "$__tvN" "$__tvS" "$__tvX" "$PWD" || builtin exit
    __tvS=
  fi
  IFS= builtin read -r -u 3 __tvL || { __tvEof=1; builtin break; }
  [[ $__tvL == *" "* ]] || builtin continue
  __tvS=${__tvL%% *} __tvX=0
  __tvC=$(builtin printf "%s" "${__tvL#* }" | builtin exec /usr/bin/base64 -d 2>/dev/null) || __tvC=
  for __tvOnce in 1; do eval "$__tvC"; done 1>&9 2>&1 3<&- 9>&- || __tvX=$?
done
[[ -n $__tvEof ]] || builtin eval "$__tvMain"'
builtin eval "$__tvMain"
)TV";

// Root at the console is an administrator too.
bool isAdministrator(const UserAccount& user) {
    if (user.uid == 0) return true;
    for (const char* name : {"sudo", "admin", "wheel"}) {
        const group* entry = getgrnam(name);
        if (entry && std::find(user.groups.begin(), user.groups.end(), entry->gr_gid) != user.groups.end())
            return true;
    }
    return false;
}

// A fresh environment of the account's own, as a login would give it.
std::vector<std::string> freshEnvironment(const UserAccount& user) {
    const char* lang = std::getenv("LANG");
    return {"HOME=" + user.home,
            "USER=" + user.name,
            "LOGNAME=" + user.name,
            "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
            user.uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                          : "PATH=/usr/local/bin:/usr/bin:/bin",
            std::string("LANG=") + (lang && *lang ? lang : "C.UTF-8"),
            "TERM=dumb",
            "PAGER=cat"};
}

// The console user's shell: that user's desktop session too, so GUI programs and "systemctl --user"
// work; the session bus only when its socket is there.
std::vector<std::string> consoleUserEnvironment(const ConsoleSession& console) {
    std::vector<std::string> environment = sessionEnvironment(console);
    const auto has = [&](const std::string& name) {
        return std::any_of(environment.begin(), environment.end(),
                           [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
    };
    for (const auto& entry : freshEnvironment(console.user)) {
        const std::string name = entry.substr(0, entry.find('='));
        if (!has(name)) environment.push_back(entry);
    }
    for (const auto& entry : environment) {
        if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) continue;
        const std::string bus = entry.substr(16) + "/bus";
        struct stat st {};
        if (stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
            break;
        }
    }
    return environment;
}

std::vector<std::string> ownEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (std::string_view(*entry).rfind(std::string(nonceVariable) + "=", 0) != 0)
            environment.push_back(*entry);
    return environment;
}

// Who the shell runs as; none with refusal set when the mode cannot be had.
bool chooseIdentity(bool admin, SpawnRequest& request, std::string& refusal) {
    if (isLocalSystem()) {
        const auto console = consoleSession();
        if (!console) {
            refusal = "沒有人登入這台電腦的 Windows，無法開啟終端機";
            return false;
        }
        if (!admin) {
            request.identity = console->user;
            request.environment = consoleUserEnvironment(*console);
            return true;
        }
        const auto root = userAccount(uid_t{0});
        if (!isAdministrator(console->user) || !root) {
            refusal = "登入這台電腦的 Windows 帳號不是系統管理員，無法以系統管理員權限開啟終端機";
            return false;
        }
        request.identity = *root;
        // Root's own, with nothing of the user's runtime folder or session bus.
        request.environment = freshEnvironment(*root);
        return true;
    }
    const bool elevated = geteuid() == 0;
    if (admin && !elevated) {
        refusal = "以系統管理員開啟終端機，需要把 tovrex 安裝成服務（或以系統管理員身分執行 tovrex）";
        return false;
    }
    if (!admin && elevated) {
        refusal =
            "tovrex 目前以系統管理員權限執行，無法開一般權限的終端機；請改選「系統管理員」模式，或以一般方式"
            "執行 tovrex";
        return false;
    }
    request.environment = ownEnvironment();
    return true;
}

void closeBoth(int (&fds)[2]) {
    for (int& fd : fds)
        if (fd >= 0) close(std::exchange(fd, -1));
}

} // namespace

std::string shellStartFailure(int error) {
    return "無法啟動 PowerShell（錯誤 " + std::to_string(windowsErrorCode(error)) + "）";
}

std::string commandLine(int64_t seq, const std::string& command) {
    return std::to_string(seq) + " " + base64Encode(command) + "\n";
}

std::string startShell(Term& term) {
    SpawnRequest request;
    std::string refusal;
    if (!chooseIdentity(term.admin, request, refusal)) return refusal;
    request.environment.push_back(std::string(nonceVariable) + "=" + term.nonce);

    int commands[2] = {-1, -1}, output[2] = {-1, -1};
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        closeBoth(commands);
        closeBoth(output);
        return "無法建立管道";
    }
    fcntl(commands[1], F_SETPIPE_SZ, pipeBytes);
    fcntl(output[0], F_SETPIPE_SZ, pipeBytes);
    // A write to a shell that has gone fails instead of ending the host.
    signal(SIGPIPE, SIG_IGN);

    request.argv = {"/bin/bash", "--noprofile", "--norc", "-c", helperScript, "tovrex-terminal"};
    request.keep = {{output[1], STDOUT_FILENO}, {commands[0], commandDescriptor}};
    request.newProcessGroup = true;
    // Nothing the shell starts outlives it, whichever way the terminal or the host ends.
    request.watched = true;
    std::string error;
    auto child = spawnProcess(request, error);
    const int spawnErrno = errno;
    close(output[1]);
    close(commands[0]);
    if (!child) {
        close(output[0]);
        close(commands[1]);
        logTerminalEvent("start failed: " + error);
        return shellStartFailure(spawnErrno);
    }
    term.child = std::move(*child);
    term.commandPipe = commands[1];
    term.outputPipe = output[0];
    return {};
}
