// Stand-in H.264 encoder elements for the GStreamer back end: they take NV12 as a hardware element
// does (the buffer as it comes, no conversion in front), map each one with its caps, and give a
// token access unit. Registered in this process only.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <mutex>
#include <vector>

namespace standin {

enum class Mode {
    record,       // "tovrexstandin": keeps each picture it maps, answers with an IDR slice
    failAtFirst,  // "tovrexbrokenenc": an error at the first picture, as a refused size gives
    silent,       // "tovrexsilentenc": takes the pictures and never answers
    failAtSecond, // "tovrexlatefailenc": answers the first picture, fails at the second
};

// The pictures the recording element received, tightly packed (Y rows, then UV rows), in order; an
// empty one for a buffer that did not map as its caps say.
struct Received {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> pictures;
};
inline Received& received() {
    static Received store;
    return store;
}

struct Element {
    GstElement parent;
    GstPad* sink;
    GstPad* src;
    GstVideoInfo info;
    int buffers;
};
struct ElementClass {
    GstElementClass parent;
    Mode mode;
};

inline GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(
        "video/x-raw, format=NV12, width=[1,8192], height=[1,8192], framerate=[0/1,2147483647/1]"));
inline GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format=byte-stream, alignment=au, profile=constrained-baseline"));

inline Mode modeOf(Element* self) {
    return reinterpret_cast<ElementClass*>(G_OBJECT_GET_CLASS(self))->mode;
}

inline gboolean sinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    auto* self = reinterpret_cast<Element*>(parent);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return gst_pad_event_default(pad, parent, event);
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const bool ok = gst_video_info_from_caps(&self->info, caps);
    gst_event_unref(event);
    GstCaps* out = gst_static_pad_template_get_caps(&srcTemplate);
    const bool pushed = gst_pad_push_event(self->src, gst_event_new_caps(out));
    gst_caps_unref(out);
    return ok && pushed;
}

inline GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
    auto* self = reinterpret_cast<Element*>(parent);
    const Mode mode = modeOf(self);
    const int index = self->buffers++;
    if (mode == Mode::failAtFirst || (mode == Mode::failAtSecond && index == 1)) {
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("stand-in refuses picture %d", index), ("scripted"));
        return GST_FLOW_ERROR;
    }
    if (mode == Mode::silent) {
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    if (mode == Mode::record) {
        std::vector<uint8_t> tight;
        GstVideoFrame frame;
        if (gst_video_frame_map(&frame, &self->info, buffer, GST_MAP_READ)) {
            const int width = GST_VIDEO_FRAME_WIDTH(&frame), height = GST_VIDEO_FRAME_HEIGHT(&frame);
            for (int plane = 0; plane < 2; ++plane) {
                const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
                const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
                for (int row = 0; row < (plane == 0 ? height : height / 2); ++row)
                    tight.insert(tight.end(), data + row * stride, data + row * stride + width);
            }
            gst_video_frame_unmap(&frame);
        }
        std::lock_guard lock(received().mutex);
        received().pictures.push_back(std::move(tight));
    }
    static const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    GstBuffer* out = gst_buffer_new_allocate(nullptr, sizeof idr, nullptr);
    gst_buffer_fill(out, 0, idr, sizeof idr);
    GST_BUFFER_PTS(out) = GST_BUFFER_PTS(buffer);
    gst_buffer_unref(buffer);
    return gst_pad_push(self->src, out);
}

inline void classInit(gpointer klass, gpointer data) {
    auto* element = GST_ELEMENT_CLASS(klass);
    reinterpret_cast<ElementClass*>(klass)->mode = static_cast<Mode>(GPOINTER_TO_INT(data));
    gst_element_class_set_static_metadata(element, "Stand-in H.264 encoder", "Codec/Encoder/Video",
                                          "Test stand-in", "tovrex");
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_add_static_pad_template(element, &srcTemplate);
}

inline void instanceInit(GTypeInstance* instance, gpointer) {
    auto* self = reinterpret_cast<Element*>(instance);
    self->sink = gst_pad_new_from_static_template(&sinkTemplate, "sink");
    gst_pad_set_chain_function(self->sink, chain);
    gst_pad_set_event_function(self->sink, sinkEvent);
    self->src = gst_pad_new_from_static_template(&srcTemplate, "src");
    gst_video_info_init(&self->info);
    self->buffers = 0;
    gst_element_add_pad(GST_ELEMENT(self), self->sink);
    gst_element_add_pad(GST_ELEMENT(self), self->src);
}

// Registers the four elements once; call after the engine has started GStreamer.
inline void registerElements() {
    static std::once_flag once;
    std::call_once(once, [] {
        const struct {
            const char* factory;
            const char* type;
            Mode mode;
        } elements[] = {{"tovrexstandin", "TovrexStandIn", Mode::record},
                        {"tovrexbrokenenc", "TovrexBrokenEnc", Mode::failAtFirst},
                        {"tovrexsilentenc", "TovrexSilentEnc", Mode::silent},
                        {"tovrexlatefailenc", "TovrexLateFailEnc", Mode::failAtSecond}};
        for (const auto& e : elements) {
            GTypeInfo info{};
            info.class_size = sizeof(ElementClass);
            info.class_init = classInit;
            info.class_data = GINT_TO_POINTER(static_cast<int>(e.mode));
            info.instance_size = sizeof(Element);
            info.instance_init = instanceInit;
            const GType type = g_type_register_static(GST_TYPE_ELEMENT, e.type, &info, GTypeFlags(0));
            gst_element_register(nullptr, e.factory, GST_RANK_NONE, type);
        }
    });
}

} // namespace standin
