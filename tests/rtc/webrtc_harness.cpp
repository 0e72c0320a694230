#include "webrtc_harness.h"

#include <wels/codec_api.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <stdexcept>

namespace harness {

struct TestEncoder::Impl {
    ISVCEncoder* encoder = nullptr;
    int width, height, fps;
    std::vector<uint8_t> y, u, v;
};

TestEncoder::TestEncoder(int width, int height, int fps, int kbps) : impl(std::make_unique<Impl>()) {
    impl->width = width;
    impl->height = height;
    impl->fps = fps;
    if (WelsCreateSVCEncoder(&impl->encoder) != 0 || !impl->encoder)
        throw std::runtime_error("OpenH264 encoder not available");
    int quiet = WELS_LOG_ERROR;
    impl->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamBase param{};
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = width;
    param.iPicHeight = height;
    param.iTargetBitrate = kbps * 1000;
    param.iRCMode = RC_BITRATE_MODE;
    param.fMaxFrameRate = float(fps);
    if (impl->encoder->Initialize(&param) != 0)
        throw std::runtime_error("OpenH264 encoder refused its settings");
    impl->y.resize(std::size_t(width) * height);
    impl->u.resize(std::size_t(width / 2) * (height / 2));
    impl->v.resize(impl->u.size());
}

TestEncoder::~TestEncoder() {
    if (impl->encoder) {
        impl->encoder->Uninitialize();
        WelsDestroySVCEncoder(impl->encoder);
    }
}

std::vector<uint8_t> TestEncoder::encode(int n, bool forceKey, bool* isKey) {
    auto& s = *impl;
    // A diagonal gradient with a bright bar moving across it.
    const int bar = (n * 8) % s.width;
    for (int row = 0; row < s.height; ++row) {
        uint8_t* line = &s.y[std::size_t(row) * s.width];
        for (int col = 0; col < s.width; ++col)
            line[col] = (col >= bar && col < bar + 40) ? 235 : uint8_t(16 + ((row + col + n) & 127));
    }
    std::memset(s.u.data(), 128 + ((n * 3) & 31), s.u.size());
    std::memset(s.v.data(), 128 - ((n * 5) & 31), s.v.size());

    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = s.width;
    pic.iPicHeight = s.height;
    pic.iStride[0] = s.width;
    pic.iStride[1] = pic.iStride[2] = s.width / 2;
    pic.pData[0] = s.y.data();
    pic.pData[1] = s.u.data();
    pic.pData[2] = s.v.data();
    pic.uiTimeStamp = (long long)n * 1000 / s.fps;
    if (forceKey) s.encoder->ForceIntraFrame(true);
    SFrameBSInfo info{};
    std::vector<uint8_t> out;
    if (s.encoder->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip)
        return out;
    for (int i = 0; i < info.iLayerNum; ++i) {
        const SLayerBSInfo& layer = info.sLayerInfo[i];
        int size = 0;
        for (int j = 0; j < layer.iNalCount; ++j)
            size += layer.pNalLengthInByte[j];
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    if (isKey) *isKey = info.eFrameType == videoFrameTypeIDR;
    return out;
}

namespace {

// Drops the IDR slices (NAL type 5) of an Annex-B access unit, keeping SPS, PPS and the rest.
std::vector<uint8_t> withoutIdrSlices(const std::vector<uint8_t>& au) {
    std::vector<std::size_t> starts; // offsets of start codes
    for (std::size_t i = 0; i + 3 <= au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            starts.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<uint8_t> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t begin = starts[k];
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : au.size();
        std::size_t header = begin;
        while (header < end && au[header] == 0)
            ++header;
        if (header + 1 < end && (au[header + 1] & 0x1f) != 5)
            out.insert(out.end(), au.begin() + std::ptrdiff_t(begin), au.begin() + std::ptrdiff_t(end));
    }
    return out;
}

} // namespace

Streamer::Streamer(std::shared_ptr<ViewerLink> l, int width, int height, int fps, int kbps)
    : link(std::move(l)) {
    worker = std::thread([this, width, height, fps, kbps] {
        TestEncoder encoder(width, height, fps, kbps);
        const auto period = std::chrono::microseconds(1000000 / fps);
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        int n = 0;
        while (running) {
            next += period;
            std::this_thread::sleep_until(next);
            const auto& track = link->track;
            if (!track->isOpen()) continue;
            if (link->keyWanted.exchange(false)) keyRequested = true;
            const bool hold = holdKeyFrames;
            const bool force = !hold && keyRequested.exchange(false);
            bool key = false;
            auto au = encoder.encode(n++, force, &key);
            if (key && hold) au = withoutIdrSlices(au); // parameter sets only: the stream starts, undecodable
            if (au.empty()) continue;
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            try {
                if (track->sendFrame(au, seconds)) {
                    ++framesSent;
                    keyFramesSent += key ? 1 : 0;
                }
            } catch (...) {
            }
        }
    });
}

Streamer::~Streamer() {
    stop();
}

void Streamer::stop() {
    running = false;
    if (worker.joinable()) worker.join();
}

HostSocket::HostSocket(e2e::Rig& rig, const std::string& id)
    : ws(std::make_unique<e2e::TestSocket>(rig.signalPort(), "/host")) {
    ws->sendJson({{"type", "register"}, {"role", "host"}, {"id", id}});
    if (!ws->waitFor("registered", 5s)) throw std::runtime_error("the rig did not register the host");
}

std::shared_ptr<ViewerLink> HostSocket::acceptViewer(const rtc::Configuration& config) {
    auto join = ws->waitFor("join", 15s);
    if (!join) throw std::runtime_error("no viewer joined");
    auto link = std::make_shared<ViewerLink>();
    link->viewerId = join->value("from", "");
    link->pc = rtc::PeerConnection::create(config);
    std::weak_ptr<ViewerLink> weak = link;
    auto gathered = std::make_shared<std::atomic<bool>>(false);
    link->pc->onGatheringStateChange([gathered](rtc::PeerConnection::GatheringState s) {
        if (s == rtc::PeerConnection::GatheringState::Complete) *gathered = true;
    });
    link->pc->onStateChange([weak](rtc::PeerConnection::State s) {
        if (auto l = weak.lock()) l->connected = s == rtc::PeerConnection::State::Connected;
    });
    link->track = link->pc->addTrack(rtc::VideoTrackInit{});
    link->track->onPictureLoss([weak] {
        if (auto l = weak.lock()) {
            ++l->pictureLosses;
            l->keyWanted = true;
        }
    });
    link->track->onOpen([weak] {
        if (auto l = weak.lock()) l->lossesAtOpen = l->pictureLosses.load();
    });
    link->channel = link->pc->createDataChannel("input");
    link->channel->onOpen([weak] {
        if (auto l = weak.lock()) l->channelOpen = true;
    });
    link->channel->onClosed([weak] {
        if (auto l = weak.lock()) l->channelClosed = true;
    });
    link->channel->onMessage([weak](rtc::Message m) {
        auto l = weak.lock();
        if (!l) return;
        std::lock_guard lock(l->mutex);
        if (auto* text = std::get_if<std::string>(&m))
            l->messages.push_back(*text);
        else
            l->messages.push_back("[binary " + std::to_string(std::get<rtc::Binary>(m).size()) + "]");
    });
    link->pc->setLocalDescription();
    // Complete gathering, however long a loaded machine takes: tests read the candidates of the offer.
    e2e::waitUntil([&] { return gathered->load(); }, 20s);
    link->pc->onGatheringStateChange(nullptr);
    link->offer = link->pc->localDescription().value_or("");
    if (link->offer.empty()) throw std::runtime_error("no local description");
    ws->sendJson({{"type", "offer"}, {"to", link->viewerId}, {"sdp", link->offer}});
    auto answer = ws->waitFor("answer", 15s);
    if (!answer || answer->value("from", "") != link->viewerId)
        throw std::runtime_error("no answer from the viewer");
    link->pc->setRemoteDescription(answer->value("sdp", ""), "answer");
    return link;
}

namespace {
int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
} // namespace

int openDescriptors() {
    return countEntries("/proc/self/fd") - 1;
}
int threadCount() {
    return countEntries("/proc/self/task");
}

} // namespace harness
