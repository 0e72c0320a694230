// Stand-in until cursor shapes are built: no shape.
#include "capture/capture.h"

nlohmann::json makeCursorShapeMessage(bool) {
    return nullptr;
}
