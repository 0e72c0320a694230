// The host's view of the operating system. Linux facilities stand behind these plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Text: strict UTF-8 inside the program; UTF-16 only at the few interfaces that take it.
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);
// Invalid sequences replaced by U+FFFD (every name sent to the viewer goes through this).
std::string repairUtf8(const std::string& text);
// Code points, each malformed sequence as one U+FFFD (the same decoding as the above).
std::u32string utf8ToCodePoints(const std::string& text);
bool isValidUtf8(const std::string& text);

std::string computerName(); // "PC" when it cannot be read

// Base64 without line breaks.
std::string base64Encode(const uint8_t* data, std::size_t size);
std::string base64Encode(const std::string& bytes);
std::vector<uint8_t> base64Decode(const std::string& text); // empty on failure

// Hashing.
std::string sha256Hex(const uint8_t* data, std::size_t size);
std::string sha256OfFile(const std::string& path); // without its configuration trailer; empty on failure

// Replaces path's content through a temporary file in the same folder: written, flushed, renamed over
// path, and the folder flushed. Every step is checked; when one fails the old file stays as it was.
bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode = 0600);
// Whether fileName is a temporary file writeFileAtomically makes for a file named target in the same
// folder (".target." and six letters or digits).
bool isAtomicWriteTemporary(const std::string& fileName, const std::string& target);
// Root making a file in someone's own folder (sudo, pkexec, --config-dir): the file is theirs too, so
// their own runs can open it later. False only when that change failed.
bool giveToFolderOwner(int fd, const std::string& folder);
// Every byte to the descriptor, past short writes and interruptions; false when a write fails.
bool writeAll(int fd, const void* data, std::size_t size);

// The configuration appended to a program file: JSON text, its length (32 bits, little endian) and
// "VEMKACFG". size is how many bytes the trailer takes at the file's end.
struct ConfigTrailer {
    std::string json;
    std::size_t size = 0;
};
std::optional<ConfigTrailer> readConfigTrailer(int fd);
std::optional<ConfigTrailer> readConfigTrailer(const std::string& path);

// The Windows error code nearest to an errno value, for texts that carry "(Windows error N)".
unsigned long windowsErrorCode(int error);
// text + " (Windows error N)".
std::string withWindowsError(const std::string& text, unsigned long code);

// HTTP(S) GET into body with a size cap. False with an error text otherwise.
bool httpGet(const std::string& url, std::vector<uint8_t>& body, std::size_t cap, std::string& error);
std::string httpBaseUrl(const std::string& serverUrl);

// The running program.
std::string ownExecutablePath();
std::string pathBesideExecutable();

// Folders. Everything below $TOVREX_ROOT when that is set (tests). Under sudo the per-user folders
// are the invoking user's.
std::string rootPrefix();
std::string privateTempDir();        // per-user, 0700, created on demand; empty when not private
std::string userDataDir();           // LocalAppData
std::string machineProgramDataDir(); // ProgramData: /var/lib
bool createDirectories(const std::string& path, unsigned mode = 0700);
// A folder and everything in it; a symbolic link on the way is removed, never followed, and nothing
// on another file system is touched. Refuses anything but a plain absolute path below "/" (no empty,
// "." or ".." part). True when the path is gone afterwards.
bool removeTree(const std::string& path);
// rmdir with the same refusals: only an empty folder goes.
bool removeFolderIfEmpty(const std::string& path);

// Desktops: one ("Default") on this platform.
std::u16string desktopName(void* desktop);
bool followInputDesktop();
bool isLocalSystem();

// The system trust store as one PEM file in the private temporary folder.
struct ExportedCertificates {
    std::string path; // empty when none were written
    std::size_t count = 0;
};
ExportedCertificates exportRootCertificates();

// Token protection (AES-256-GCM with a per-scope key file kept outside the settings folders).
// machineScope selects the machine key. Empty result on failure.
std::string protectData(const std::string& plain, bool machineScope);
bool unprotectData(const std::string& blob, bool machineScope, std::string& plain);
// The folder of the machine key, which only the machine-wide settings use.
std::string machineKeyDir();
