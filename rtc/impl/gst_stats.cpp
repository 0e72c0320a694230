// The engine's statistics: the selected candidate pair, read without waiting for the engine.
#include "rtc/impl/gst_peer.h"

namespace rtc::impl {
namespace {

// Who asked; the reply goes to the peer's dispatcher, so it never runs on webrtcbin's thread.
struct StatsRequest {
    std::weak_ptr<PeerCore> peer;
    std::function<void(std::optional<CandidateTypes>)> callback;
};

const GstStructure* statsEntry(const GstStructure* stats, const char* id) {
    if (!id) return nullptr;
    const GValue* value = gst_structure_get_value(stats, id);
    return value && GST_VALUE_HOLDS_STRUCTURE(value) ? gst_value_get_structure(value) : nullptr;
}

std::string candidateType(const GstStructure* stats, const char* id) {
    const GstStructure* entry = statsEntry(stats, id);
    const char* type = entry ? gst_structure_get_string(entry, "candidate-type") : nullptr;
    return type ? type : "";
}

// Goes through the pair's candidate ids: 1.22 labels the candidate entries the wrong way round.
std::optional<CandidateTypes> selectedPairFromStats(const GstStructure* stats) {
    const int n = gst_structure_n_fields(stats);
    for (int i = 0; i < n; ++i) {
        const GstStructure* entry = statsEntry(stats, gst_structure_nth_field_name(stats, i));
        GstWebRTCStatsType type;
        if (!entry || !gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
            type != GST_WEBRTC_STATS_CANDIDATE_PAIR)
            continue;
        auto local = candidateType(stats, gst_structure_get_string(entry, "local-candidate-id"));
        auto remote = candidateType(stats, gst_structure_get_string(entry, "remote-candidate-id"));
        if (!local.empty() && !remote.empty()) return std::make_pair(local, remote);
    }
    return std::nullopt;
}

void onStats(GstPromise* promise, gpointer data) {
    guarded([&] {
        auto* request = static_cast<StatsRequest*>(data);
        std::optional<CandidateTypes> pair;
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            if (const GstStructure* reply = gst_promise_get_reply(promise))
                pair = selectedPairFromStats(reply);
        }
        gst_promise_unref(promise);
        auto core = request->peer.lock();
        if (!core) return;
        core->post([callback = std::move(request->callback), pair](PeerCore&) { callback(pair); });
    });
}

void freeStatsRequest(gpointer data) {
    delete static_cast<StatsRequest*>(data);
}

} // namespace

void PeerCore::selectedCandidateTypes(std::function<void(std::optional<CandidateTypes>)> callback) {
    if (!callback || closed) return;
    GstElement* element = webrtcRef();
    if (!element) return;
    auto* request = new StatsRequest{weak_from_this(), std::move(callback)};
    GstPromise* promise = gst_promise_new_with_change_func(onStats, request, freeStatsRequest);
    g_signal_emit_by_name(element, "get-stats", nullptr, promise);
    gst_object_unref(element);
}

} // namespace rtc::impl
