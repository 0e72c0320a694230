// A blocking HTTP(S) GET over libcurl with a size cap. Errors read as they do on Windows; the
// transport codes are mapped to the nearest WinHTTP codes so logs read the same on both systems.
#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/version.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

constexpr int maxRedirects = 10;
constexpr long connectTimeoutMs = 20000; // name resolution and connect, 10 s each
constexpr long stallSeconds = 60;        // the receive time-out: no byte for this long

long windowsErrorFor(CURLcode rc) {
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return 12007; // name not resolved
    case CURLE_COULDNT_CONNECT:
        return 12029; // cannot connect
    case CURLE_OPERATION_TIMEDOUT:
        return 12002; // timed out
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
        return 12175; // secure failure
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return 12030; // connection lost
    default:
        return static_cast<long>(rc);
    }
}

constexpr long redirectFailed = 12156;

struct Transfer {
    CURL* curl = nullptr;
    std::vector<uint8_t>* body = nullptr;
    std::size_t cap = 0;
    bool started = false; // the first body byte of this response arrived
    bool notOk = false;   // stopped: the status is not 200
    bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t->started) {
        t->started = true;
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            t->notOk = true; // the body of another status is never read
            return 0;
        }
        t->body->clear();
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
            if (static_cast<uint64_t>(announced) > t->cap) {
                t->tooLarge = true;
                return 0;
            }
            t->body->reserve(static_cast<std::size_t>(announced));
        }
    }
    if (n > t->cap - t->body->size()) {
        t->tooLarge = true;
        return 0;
    }
    t->body->insert(t->body->end(), data, data + n);
    return n;
}

struct ParsedUrl {
    std::string scheme;
};

bool parseUrl(const std::string& url, ParsedUrl& parsed) {
    if (url.find('\0') != std::string::npos) return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    const auto part = [&](CURLUPart which, std::string& out) {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK) return false;
        out = text;
        curl_free(text);
        return true;
    };
    std::string host, path, query;
    if (!part(CURLUPART_SCHEME, parsed.scheme) || !part(CURLUPART_HOST, host) || host.empty()) return false;
    part(CURLUPART_PATH, path);
    if (part(CURLUPART_QUERY, query)) path += "?" + query;
    // The host and path sizes the Windows client accepts.
    return (parsed.scheme == "http" || parsed.scheme == "https") && host.size() < 256 && path.size() < 2048;
}

} // namespace

bool httpGet(const std::string& url, std::vector<uint8_t>& body, std::size_t cap, std::string& error) {
    ParsedUrl parsed;
    if (!parseUrl(url, parsed)) {
        error = "bad URL " + url;
        return false;
    }
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        error = "WinHttpOpen failed";
        return false;
    }
    const std::string caFile = platform_detail::trustStorePath();
    CURL* c = curl.get();
    Transfer transfer;
    transfer.curl = c;
    transfer.body = &body;
    transfer.cap = cap;
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L); // followed below, never from https to http
    static const std::string userAgent = std::string("tovrex-update/") + programVersion;
    curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    std::string current = url;
    bool secure = parsed.scheme == "https";
    for (int redirects = 0;; ++redirects) {
        transfer.started = transfer.notOk = transfer.tooLarge = false;
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        const CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status == 0) {
            error = withWindowsError("request failed", static_cast<unsigned long>(windowsErrorFor(rc)));
            return false;
        }
        if (status == 200) {
            if (transfer.tooLarge) {
                error = "response too large";
                return false;
            }
            if (rc != CURLE_OK) {
                error = "read failed";
                return false;
            }
            if (!transfer.started) body.clear();
            return true;
        }
        const char* location = nullptr;
        const bool redirect =
            (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location;
        if (!redirect) {
            error = "HTTP " + std::to_string(status);
            return false;
        }
        ParsedUrl next;
        const bool usable = parseUrl(location, next);
        if (usable && secure && next.scheme == "http") {
            error = "HTTP " + std::to_string(status); // the downgrade is not followed
            return false;
        }
        if (!usable || redirects + 1 > maxRedirects) {
            error = withWindowsError("request failed", redirectFailed);
            return false;
        }
        current = location;
        secure = secure || next.scheme == "https";
    }
}

std::string httpBaseUrl(const std::string& serverUrl) {
    if (serverUrl.rfind("wss://", 0) == 0) return "https://" + serverUrl.substr(6);
    if (serverUrl.rfind("ws://", 0) == 0) return "http://" + serverUrl.substr(5);
    return serverUrl;
}
