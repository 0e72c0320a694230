#include "capture/viewer_link.h"

#include <atomic>

namespace {
std::atomic<StreamViewerSource> viewerSource{nullptr};
}

void setStreamViewerSource(StreamViewerSource source) {
    viewerSource.store(source);
}

std::shared_ptr<StreamViewer> currentStreamViewer() {
    const StreamViewerSource source = viewerSource.load();
    return source ? source() : nullptr;
}
