// Decoding what the encoders give, with GStreamer's software H.264 decoder, for the tests to look at.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace testsupport {

// NAL unit types of an Annex-B access unit.
inline std::vector<int> nalTypes(const std::vector<uint8_t>& unit) {
    std::vector<int> types;
    // Adding to i instead of subtracting from size() keeps short and empty units from wrapping
    // around. A four-byte start code is matched from its second zero. The low five bits of the
    // header are the type: 0x67 gives 7, 0x65 gives 5.
    for (std::size_t i = 0; i + 3 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            types.push_back(unit[i + 3] & 0x1F);
            i += 2;
        }
    return types;
}

// The zero defaults are what a caller sees when no picture could be decoded.
struct Decoded {
    int frames = 0;
    int width = 0, height = 0;
    std::vector<uint8_t> firstLuma;
};

// Decodes an Annex-B file.
inline Decoded decode(const std::string& path) {
    gst_init(nullptr, nullptr);
    // Converting to I420 puts the luma plane first in the buffer. With sync=false, pictures come
    // as fast as they are decoded and not at their display times.
    std::string description = "filesrc location=" + path +
                              " ! h264parse ! openh264dec ! videoconvert ! video/x-raw,format=I420 ! "
                              "appsink name=out sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        ADD_FAILURE() << "pipeline: " << (error ? error->message : "?");
        return {};
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    Decoded result;
    // A null sample means the end of the stream or ten seconds without a picture, so a damaged
    // stream gives a low count and not a hang.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
        if (result.frames++ == 0) {
            GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
            gst_structure_get_int(caps, "width", &result.width);
            gst_structure_get_int(caps, "height", &result.height);
            GstMapInfo map;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            // Copies the luma as one block, which assumes rows without padding. I420 rows are
            // padded to 4 bytes, so widths such as 320 and 640 fit.
            result.firstLuma.assign(map.data,
                                    map.data + std::min<std::size_t>(map.size, result.width * result.height));
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    // An element must be back in the NULL state before its last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return result;
}

} // namespace testsupport
