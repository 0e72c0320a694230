// Token protection: AES-256-GCM with a random key per scope, kept in a 0600 file with the account
// (user scope) or the machine (machine scope), never beside the protected data.
#include "platform/internal.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t keySize = 32;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
constexpr uint8_t blobVersion = 1;
constexpr char associatedData[] = "vemka device token";

using Key = std::array<uint8_t, keySize>;

struct KeyLocation {
    std::string folder;
    std::string file;
    bool forUser;
};

bool keyLocation(bool machineScope, KeyLocation& where) {
    if (machineScope) {
        if (geteuid() != 0) return false; // the machine key is root's alone
        where.folder = machineKeyDir();
        where.file = where.folder + "/machine.key";
        where.forUser = false;
        return true;
    }
    const std::string data = userDataDir();
    if (data.empty()) return false;
    where.folder = data + "/vemka-keys";
    where.file = where.folder + "/user.key";
    where.forUser = true;
    return true;
}

enum class KeyRead { ok, missing, bad };

KeyRead readKey(const std::string& file, Key& key) {
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? KeyRead::missing : KeyRead::bad;
    struct stat st {};
    KeyRead result = KeyRead::bad;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(keySize)) {
        std::size_t got = 0;
        while (got < keySize) {
            const ssize_t n = read(fd, key.data() + got, keySize - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == keySize) result = KeyRead::ok;
    }
    close(fd);
    return result;
}

// A new key is written completely under a temporary name, then linked into place; link() refuses to
// replace, so two processes racing both end up with the one key that won.
bool createKey(const KeyLocation& where, Key& key) {
    if (!createDirectories(where.folder, 0700)) return false;
    if (where.forUser) platform_detail::giveToUser(where.folder);
    Key fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
    std::string tmp = where.file + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0 &&
              write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(keySize) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && where.forUser) platform_detail::giveToUser(tmp);
    const bool linked = ok && link(tmp.c_str(), where.file.c_str()) == 0;
    const int linkError = errno;
    unlink(tmp.c_str());
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!linked && !(ok && linkError == EEXIST)) return false;
    return readKey(where.file, key) == KeyRead::ok;
}

bool loadKey(bool machineScope, bool create, Key& key) {
    KeyLocation where;
    if (!keyLocation(machineScope, where)) return false;
    const KeyRead r = readKey(where.file, key);
    if (r == KeyRead::ok) return true;
    if (r == KeyRead::missing && create) return createKey(where, key);
    return false;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

} // namespace

std::string machineKeyDir() {
    return machineProgramDataDir() + "/vemka-keys";
}

std::string protectData(const std::string& plain, bool machineScope) {
    if (plain.size() > INT32_MAX - 64) return {};
    Key key{};
    if (!loadKey(machineScope, true, key)) return {};
    std::string blob(1 + nonceSize + tagSize + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = blobVersion;
    unsigned char* nonce = out + 1;
    unsigned char* tag = nonce + nonceSize;
    unsigned char* cipher = tag + tagSize;
    bool ok = RAND_bytes(nonce, nonceSize) == 1;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    ok = ok && ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) == 1 &&
         EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associatedData),
                           sizeof associatedData - 1) == 1 &&
         EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, tag) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    return ok ? blob : std::string();
}

bool unprotectData(const std::string& blob, bool machineScope, std::string& plain) {
    if (blob.size() < 1 + nonceSize + tagSize || blob.size() > INT32_MAX ||
        static_cast<uint8_t>(blob[0]) != blobVersion)
        return false;
    Key key{};
    if (!loadKey(machineScope, false, key)) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = in + 1;
    const unsigned char* tag = nonce + nonceSize;
    const unsigned char* cipher = tag + tagSize;
    const int cipherSize = static_cast<int>(blob.size() - 1 - nonceSize - tagSize);
    std::string out(static_cast<std::size_t>(cipherSize), '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0, total = 0;
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associatedData),
                          sizeof associatedData - 1) == 1 &&
        EVP_DecryptUpdate(ctx.get(), dst, &len, cipher, cipherSize) == 1;
    total = len;
    ok =
        ok &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, const_cast<unsigned char*>(tag)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), dst + total, &len) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    plain = std::move(out);
    return true;
}
