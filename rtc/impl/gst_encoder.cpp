/*
 * Turns raw NV12 pictures into H.264 access units by wrapping a GStreamer pipeline around a named
 * encoder element. The two functions at the end list the encoders as candidates, and each
 * candidate builds its GstTransform when it is called. A transform is then driven in order: the
 * types are set, events started, streaming begun, and a black trial picture sent through before
 * the real ones. GStreamer's threads reach the caller only through a shared EventPump, which
 * carries requests for input, notices of output and failure. The length of one frame is also the
 * shift that keeps the trial picture's timestamp apart from the real ones, added on the way in and
 * taken off on the way out.
 */
#include "rtc/gst_encoder.h"

#include "rtc/impl/gst_event_pump.h"
#include "rtc/impl/log.h"
#include "rtc/rtc.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>

namespace hw {
namespace {

// The access units the encoder must give: the offer pins constrained baseline before any encoder is
// chosen, so one that cannot give it is refused.
GstCaps* wantedOutputCaps() {
    return gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                               G_TYPE_STRING, "au", "profile", G_TYPE_STRING, "constrained-baseline",
                               nullptr);
}

// The caller owns the returned caps and must unref them.
GstCaps* nv12Caps() {
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", nullptr);
}

// Judges the factory by its metadata and pad templates, so no element is created and no device
// opened here. The profile is left out of the H.264 caps on purpose: it is checked later, on a
// real element, by setOutputType.
bool offersHardwareH264(GstElementFactory* factory) {
    const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    if (!klass || !std::strstr(klass, "Encoder/Video") || !std::strstr(klass, "Hardware")) return false;
    GstCaps* raw = nv12Caps();
    GstCaps* h264 = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                                        "alignment", G_TYPE_STRING, "au", nullptr);
    // "Any" asks for an overlap with the template, not full cover: an encoder that lists NV12
    // among ten formats passes.
    const bool fits = gst_element_factory_can_sink_any_caps(factory, raw) &&
                      gst_element_factory_can_src_any_caps(factory, h264);
    gst_caps_unref(raw);
    gst_caps_unref(h264);
    return fits;
}

// Null for an unknown property as well as a read-only one, which is what lets the setters below
// try names that differ between encoders. The spec belongs to the element's class and must not be
// freed.
GParamSpec* writableProperty(GstElement* element, const char* name) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    return spec && (spec->flags & G_PARAM_WRITABLE) ? spec : nullptr;
}

// The comparison is made in long double because the bounds may be signed or unsigned 64-bit: -1
// against an unsigned minimum of 0 stays below it and gives 0, where an integer comparison could
// turn it into a huge number. Likewise 5000 against a maximum of 2000 gives 2000. Spec must match
// the real type of the property, since the cast is unchecked; setNumber's switch sees to that.
template <class Spec, class Value> Value within(GParamSpec* spec, int64_t value) {
    auto* range = reinterpret_cast<Spec*>(spec);
    const auto wide = static_cast<long double>(value);
    if (wide < static_cast<long double>(range->minimum)) return range->minimum;
    if (wide > static_cast<long double>(range->maximum)) return range->maximum;
    return static_cast<Value>(value);
}

// A number or a switch, moved into the property's range; false when the element has no such property.
bool setNumber(GstElement* element, const char* name, int64_t value) {
    GParamSpec* spec = writableProperty(element, name);
    if (!spec) return false;
    GValue v = G_VALUE_INIT;
    // The GValue takes the property's own type. A varargs g_object_set would need an argument of
    // exactly the right C width, which is not known until run time.
    g_value_init(&v, spec->value_type);
    switch (G_TYPE_FUNDAMENTAL(spec->value_type)) {
    case G_TYPE_BOOLEAN:
        g_value_set_boolean(&v, value != 0);
        break;
    case G_TYPE_INT:
        g_value_set_int(&v, within<GParamSpecInt, gint>(spec, value));
        break;
    case G_TYPE_UINT:
        g_value_set_uint(&v, within<GParamSpecUInt, guint>(spec, value));
        break;
    case G_TYPE_INT64:
        g_value_set_int64(&v, within<GParamSpecInt64, gint64>(spec, value));
        break;
    case G_TYPE_UINT64:
        g_value_set_uint64(&v, within<GParamSpecUInt64, guint64>(spec, value));
        break;
    // Enumerations, strings and other types count as "no such property", so a caller's fallback
    // name still gets its turn.
    default:
        g_value_unset(&v);
        return false;
    }
    g_object_set_property(G_OBJECT(element), name, &v);
    g_value_unset(&v);
    return true;
}

// The first of these values the element's enumeration knows.
bool setChoice(GstElement* element, const char* name, std::initializer_list<const char*> nicks) {
    GParamSpec* spec = writableProperty(element, name);
    if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return false;
    // The order of the list is the preference: with {"cbr", "bitrate"} an element that knows both
    // gets "cbr". If none is known the property keeps its value.
    for (const char* nick : nicks)
        if (GEnumValue* value = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, nick)) {
            g_object_set(element, name, value->value, nullptr);
            return true;
        }
    return false;
}

// V4L2 encoders take their settings as driver controls.
void setDriverControl(GstElement* element, const char* control, int value) {
    GParamSpec* spec = writableProperty(element, "extra-controls");
    if (!spec || spec->value_type != GST_TYPE_STRUCTURE) return;
    // Starts from the controls already set, because writing the property replaces the whole
    // structure. Without the read, setting the key-frame period would wipe out an earlier bit
    // rate. Both g_object_get and g_object_set copy the structure, so the local one is freed here.
    GstStructure* controls = nullptr;
    g_object_get(element, "extra-controls", &controls, nullptr);
    if (!controls) controls = gst_structure_new_empty("controls");
    gst_structure_set(controls, control, G_TYPE_INT, value, nullptr);
    g_object_set(element, "extra-controls", controls, nullptr);
    gst_structure_free(controls);
}

using SharedPump = std::shared_ptr<EventPump>;
// The data pointer is a heap-allocated shared_ptr, hence the two dereferences.
EventPump& pumpOf(gpointer data) {
    return **static_cast<SharedPump*>(data);
}
// Each registration needs a holder of its own, paired with releasePump as its destroy notify. The
// share keeps the pump alive for a callback even if the transform has already let go of it.
gpointer holdPump(const SharedPump& pump) {
    return new SharedPump(pump);
}
void releasePump(gpointer data) {
    delete static_cast<SharedPump*>(data);
}

// An element's error, on a line of its own: the encoder's own texts do not say why.
void logElementError(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string line = std::string("[encoder] GStreamer error from ") +
                       (GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "?") + ": " +
                       (error && error->message ? error->message : "?");
    // The debug text can be long, so at most 400 bytes of it are kept; line breaks are then
    // flattened so that one error stays one log line.
    if (debug && *debug) line += std::string(" (") + std::string(debug).substr(0, 400) + ")";
    std::replace(line.begin(), line.end(), '\n', ' ');
    rtc::impl::logError(line);
    if (error) g_error_free(error);
    g_free(debug);
}

// How long the first picture may take through a freshly started encoder.
constexpr auto firstPictureLimit = std::chrono::seconds(3);

// appsrc ! videoconvert ! <encoder> ! capsfilter ! appsink: the converter passes NV12 through untouched
// to an encoder that takes it. Asynchronous: the source asks for input and the sink reports output
// on the engine's threads. The pictures are laid out as GStreamer's default NV12 (rows padded to 4
// bytes), which every element reads without a video meta. Starting the stream pushes a first picture
// and waits for its output: an element that refuses the caps, the profile or the size says so only
// then, and that is a failure of this candidate's set-up.
class GstTransform : public Transform {
public:
    explicit GstTransform(std::string factoryName) : factory(std::move(factoryName)) {}
    ~GstTransform() override { shutdown(); }
    GstTransform(const GstTransform&) = delete;
    GstTransform& operator=(const GstTransform&) = delete;

    // Must succeed before any other call that touches the elements. On failure the partly filled
    // pipeline is left for the destructor to release.
    int32_t build() {
        pipeline = gst_pipeline_new(nullptr);
        GstElement* elements[] = {
            gst_element_factory_make("appsrc", nullptr), gst_element_factory_make("videoconvert", nullptr),
            gst_element_factory_make(factory.c_str(), nullptr),
            gst_element_factory_make("capsfilter", nullptr), gst_element_factory_make("appsink", nullptr)};
        // The loop goes on after a missing element so that the others still enter the bin, which
        // takes ownership of them. Stopping at the first null would leak those after it.
        bool made = true;
        for (GstElement* element : elements) {
            if (element) gst_bin_add(GST_BIN(pipeline), element);
            made = made && element;
        }
        if (!made) return generalFailure;
        // These are borrowed pointers: the pipeline owns the elements, and they die with it.
        source = elements[0];
        encoder = elements[2];
        filter = elements[3];
        sink = elements[4];
        if (!gst_element_link_many(elements[0], elements[1], elements[2], elements[3], elements[4], nullptr))
            return generalFailure;
        // Timestamps come from push(), so the source must not stamp buffers itself, and its
        // segment has to be in time format for them to mean anything.
        g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, nullptr);
        // Without sync=FALSE the sink would hold each access unit until the pipeline clock reached
        // its timestamp, adding delay.
        g_object_set(sink, "sync", FALSE, "enable-last-sample", FALSE, nullptr);
        return 0;
    }

    bool isAsync() override { return true; }
    int32_t unlockAsync() override { return 0; }
    bool streamIds(uint32_t&, uint32_t&) override { return false; }
    bool hasCodecApi() override { return true; }

    // Settings are best effort: an element that lacks a property is passed over and the result is
    // still 0. Ordinary properties and V4L2 controls are both tried, since an element normally has
    // one kind or the other.
    int32_t setCodecValue(CodecProperty property, uint32_t value) override {
        switch (property) {
        case CodecProperty::LowLatency:
            // The second name is tried only when the first is absent or cannot hold a number.
            setNumber(encoder, "zerolatency", value) || setNumber(encoder, "low-latency", value);
            break;
        case CodecProperty::RateControlMode:
            // The value passed in is not used: constant bit rate is requested whatever it says.
            setChoice(encoder, "rate-control", {"cbr", "bitrate"}) || setChoice(encoder, "rc-mode", {"cbr"});
            setDriverControl(encoder, "video_bitrate_mode", 1);
            break;
        case CodecProperty::MeanBitRate:
            // openh264enc counts bits per second; the hardware elements count kilobits.
            setNumber(encoder, "bitrate", factory == "openh264enc" ? value : value / 1000);
            // The driver control gets the undivided value, so 2500000 stays 2500000 here while a
            // kilobit property above gets 2500. The control is a signed int, hence the cap at
            // INT32_MAX.
            setDriverControl(encoder, "video_bitrate",
                             static_cast<int>(std::min<uint32_t>(value, INT32_MAX)));
            break;
        case CodecProperty::GopSize:
            // No stop at the first match: whichever of these names the element has are all set,
            // each moved into its own range.
            for (const char* name : {"key-int-max", "gop-size", "keyframe-period"})
                setNumber(encoder, name, value);
            setDriverControl(encoder, "h264_i_frame_period", static_cast<int>(value));
            break;
        case CodecProperty::BPictureCount:
            for (const char* name : {"b-frames", "bframes", "max-bframes"})
                setNumber(encoder, name, value);
            setDriverControl(encoder, "video_b_frames", static_cast<int>(value));
            break;
        case CodecProperty::ForceKeyFrame:
            if (GstPad* pad = gst_element_get_static_pad(encoder, "src")) {
                // A key-unit request travels upstream, so it enters the encoder by its source pad.
                // No running time means as soon as possible, and TRUE asks for the stream headers
                // to come with the key frame.
                gst_pad_send_event(pad,
                                   gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
                gst_object_unref(pad);
            }
            break;
        }
        return 0;
    }

    // Tests the encoder's own pad first, so a wrong profile is refused before streaming starts.
    // The capsfilter then holds the encoder to these caps during negotiation.
    int32_t setOutputType(uint32_t, const MediaType& type) override {
        if (type.subtype != Subtype::H264 || type.profile != baselineProfile) return generalFailure;
        GstCaps* wanted = wantedOutputCaps();
        const bool offered = padOffers(encoder, "src", wanted);
        if (offered) g_object_set(filter, "caps", wanted, nullptr);
        gst_caps_unref(wanted);
        return offered ? 0 : generalFailure;
    }

    int32_t setInputType(uint32_t, const MediaType& type) override {
        // The frame rate's numerator is a divisor in frameDuration below, so zero has to be turned
        // away here.
        if (type.subtype != Subtype::Nv12 || type.width == 0 || type.height == 0 || type.fpsNumerator == 0)
            return generalFailure;
        const int width = static_cast<int>(type.width), height = static_cast<int>(type.height);
        // Only the size is tested against the encoder: videoconvert can change the pixel format on
        // the way, but nothing in the pipeline scales.
        GstCaps* sized = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT,
                                             height, nullptr);
        const bool taken = padOffers(encoder, "sink", sized);
        gst_caps_unref(sized);
        if (!taken) return generalFailure;
        GstCaps* caps = gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT, width, "height", G_TYPE_INT,
            height, "framerate", GST_TYPE_FRACTION, static_cast<int>(type.fpsNumerator),
            static_cast<int>(type.fpsDenominator), "pixel-aspect-ratio", GST_TYPE_FRACTION,
            static_cast<int>(type.aspectNumerator), static_cast<int>(type.aspectDenominator),
            "interlace-mode", G_TYPE_STRING, "progressive", nullptr);
        gst_app_src_set_caps(GST_APP_SRC(source), caps);
        gst_caps_unref(caps);
        gst_video_info_set_format(&layout, GST_VIDEO_FORMAT_NV12, type.width, type.height);
        // At 30/1 frames per second this is 1000000000 * 1 / 30 = 33333333 ns.
        frameDuration = gst_util_uint64_scale(GST_SECOND, type.fpsDenominator, type.fpsNumerator);
        return 0;
    }

    int32_t outputStreamInfo(uint32_t, StreamInfo& info) override {
        info.providesSamples = true;
        return 0;
    }
    // Names the one type that setOutputType accepts; the encoder is not asked.
    int32_t firstAvailableOutputType(uint32_t, MediaType& type) override {
        type.subtype = Subtype::H264;
        type.profile = baselineProfile;
        return 0;
    }
    // Byte-stream caps carry no parameter sets: the encoder takes them from its output.
    int32_t currentOutputType(uint32_t stream, MediaType& type) override {
        return firstAvailableOutputType(stream, type);
    }

    // Has to come before streaming starts, or early requests and errors would not reach the pump,
    // and pushFirstPicture relies on hasFailed() to give up early.
    int32_t startEvents() override {
        GstAppSrcCallbacks wanting{};
        wanting.need_data = [](GstAppSrc*, guint, gpointer data) { pumpOf(data).post(needInputEvent); };
        gst_app_src_set_callbacks(GST_APP_SRC(source), &wanting, holdPump(pump), releasePump);
        GstAppSinkCallbacks giving{};
        giving.new_sample = [](GstAppSink*, gpointer data) {
            pumpOf(data).post(haveOutputEvent);
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &giving, holdPump(pump), releasePump);
        // Nobody reads the bus: an error stops the events, everything else is dropped where it is posted.
        GstBus* bus = gst_element_get_bus(pipeline);
        // The handler runs on the thread that posts the message, so a failure reaches the pump
        // without a main loop.
        gst_bus_set_sync_handler(
            bus,
            [](GstBus*, GstMessage* message, gpointer data) {
                if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                    // Errors after the pump has failed are not logged, as one fault often sets off
                    // several.
                    if (!pumpOf(data).hasFailed()) logElementError(message);
                    pumpOf(data).fail();
                }
                return GST_BUS_DROP;
            },
            holdPump(pump), releasePump);
        gst_object_unref(bus);
        return 0;
    }
    void stopEvents() override { pump->stop(); }
    int waitEvent(int ms) override { return pump->wait(ms); }

    int32_t processMessage(Message message) override {
        switch (message) {
        case Message::BeginStreaming:
            // Catches only an immediate refusal. The change may finish later, and its errors then
            // arrive through the bus handler.
            return gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE
                       ? generalFailure
                       : 0;
        case Message::StartOfStream:
            return pushFirstPicture();
        case Message::EndOfStream:
            // Pictures already pushed still come out after this; EndStreaming is what discards the
            // rest.
            gst_app_src_end_of_stream(GST_APP_SRC(source));
            return 0;
        case Message::EndStreaming:
            gst_element_set_state(pipeline, GST_STATE_NULL);
            return 0;
        }
        return generalFailure;
    }

    // Sample times are in units of 100 ns, GStreamer's in 1 ns. Every time is moved on by one
    // frame, because the trial picture already holds time 0. At 30 frames per second, time 333333
    // becomes 33333300 + 33333333 = 66666633 ns.
    int32_t processInput(uint32_t, Sample sample) override {
        // After the first picture of the set-up.
        return push(std::move(sample.bytes), static_cast<GstClockTime>(sample.time) * 100 + frameDuration,
                    static_cast<GstClockTime>(sample.duration) * 100);
    }

    int32_t processOutput(uint32_t, Sample& sample) override {
        // Does not wait: an output event may be left over from the trial picture, whose access
        // unit was already taken, and then there is nothing to pull.
        GstSample* pulled = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0);
        if (!pulled) return needMoreInput;
        GstBuffer* buffer = gst_sample_get_buffer(pulled);
        GstMapInfo map;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            sample.bytes.assign(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
            // GStreamer marks units that depend on others as delta units, so a missing flag means
            // a key frame.
            sample.cleanPoint = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
            // Takes the shift back off: (66666633 - 33333333) / 100 = 333333. The comparison keeps
            // the unsigned subtraction from wrapping; with an earlier or missing timestamp
            // sample.time is left as it came in.
            if (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_PTS(buffer) >= frameDuration)
                sample.time = static_cast<int64_t>((GST_BUFFER_PTS(buffer) - frameDuration) / 100);
        }
        gst_sample_unref(pulled);
        return 0;
    }

    void shutdown() override {
        // Makes a second call harmless, which matters because the destructor calls this again
        // after an explicit shutdown.
        if (!pipeline) return;
        // Going to NULL stops the streaming threads and has to come before the last unref.
        // Clearing the sync handler afterwards also frees its share of the pump.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(pipeline);
        pipeline = source = encoder = filter = sink = nullptr;
    }

private:
    // A tightly packed NV12 picture (the Y rows, then the UV rows, width bytes each) into the source,
    // moved into GStreamer's layout when that pads the rows.
    int32_t push(std::vector<uint8_t> tight, GstClockTime time, GstClockTime duration) {
        const auto width = static_cast<std::size_t>(GST_VIDEO_INFO_WIDTH(&layout));
        const auto height = static_cast<std::size_t>(GST_VIDEO_INFO_HEIGHT(&layout));
        // The size check protects the row copies below from reading past the input. A zero width
        // means setInputType has not succeeded yet.
        if (width == 0 || tight.size() < width * height * 3 / 2) return generalFailure;
        const auto yStride = static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&layout, 0));
        const auto uvStride = static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&layout, 1));
        const auto uvOffset = GST_VIDEO_INFO_PLANE_OFFSET(&layout, 1);
        auto* bytes = new std::vector<uint8_t>();
        // At 1280x720 the strides are 1280 and the UV plane starts at 921600 = 1280 * 720, so the
        // bytes are moved without a copy. At width 642 the stride is 644, and each row is copied
        // with two zero bytes after it.
        if (yStride == width && uvStride == width && uvOffset == width * height) {
            *bytes = std::move(tight);
        } else {
            bytes->assign(GST_VIDEO_INFO_SIZE(&layout), 0);
            for (std::size_t row = 0; row < height; ++row)
                std::memcpy(bytes->data() + row * yStride, tight.data() + row * width, width);
            for (std::size_t row = 0; row < height / 2; ++row)
                std::memcpy(bytes->data() + uvOffset + row * uvStride, tight.data() + (height + row) * width,
                            width);
        }
        // The buffer points into the vector, which is therefore on the heap and deleted by the
        // notify when GStreamer drops the memory. Read-only makes an element that wants to write
        // take a copy first.
        GstBuffer* buffer = gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0, bytes->size(), bytes,
            [](gpointer held) { delete static_cast<std::vector<uint8_t>*>(held); });
        GST_BUFFER_PTS(buffer) = time;
        GST_BUFFER_DURATION(buffer) = duration;
        // The push takes ownership of the buffer even when it fails, so there is nothing to
        // release here.
        return gst_app_src_push_buffer(GST_APP_SRC(source), buffer) == GST_FLOW_OK ? 0 : generalFailure;
    }

    // A black picture at time 0, and its access unit, which nobody needs, taken off the sink.
    int32_t pushFirstPicture() {
        const auto width = static_cast<std::size_t>(GST_VIDEO_INFO_WIDTH(&layout));
        const auto height = static_cast<std::size_t>(GST_VIDEO_INFO_HEIGHT(&layout));
        // All bytes start as neutral chroma, then the luma part is overwritten with video black.
        // At 640x480 that is 307200 luma bytes followed by 153600 chroma bytes.
        std::vector<uint8_t> black(width * height * 3 / 2, 128);
        std::fill_n(black.begin(), width * height, uint8_t{16});
        if (int32_t code = push(std::move(black), 0, frameDuration)) return code;
        const auto deadline = std::chrono::steady_clock::now() + firstPictureLimit;
        // Waits in slices of 20 ms so that an error reported on another thread ends the wait
        // quickly instead of after the full limit.
        while (!pump->hasFailed() && std::chrono::steady_clock::now() < deadline)
            if (GstSample* first = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_MSECOND)) {
                gst_sample_unref(first);
                return 0;
            }
        // A failed pump already had its error logged by the bus handler; only silence needs a line
        // of its own.
        if (!pump->hasFailed())
            rtc::impl::logError("[encoder] GStreamer " + factory + " gave no output for its first picture");
        return generalFailure;
    }

    // True when the pad's caps and the wanted ones overlap at all, which is a necessary condition
    // and no promise that negotiation will succeed. An element without a static pad of that name
    // counts as not offering.
    static bool padOffers(GstElement* element, const char* padName, GstCaps* wanted) {
        GstPad* pad = gst_element_get_static_pad(element, padName);
        if (!pad) return false;
        GstCaps* offered = gst_pad_query_caps(pad, nullptr);
        const bool fits = gst_caps_can_intersect(offered, wanted);
        gst_caps_unref(offered);
        gst_object_unref(pad);
        return fits;
    }

    std::string factory;
    GstElement* pipeline = nullptr;
    GstElement* source = nullptr;
    GstElement* encoder = nullptr;
    GstElement* filter = nullptr;
    GstElement* sink = nullptr;
    // Shared with the callback holders, so it can outlive this object.
    SharedPump pump = std::make_shared<EventPump>();
    // Zeroed until setInputType fills it, and push() refuses input while its width is 0.
    GstVideoInfo layout{};
    GstClockTime frameDuration = 0;
};

// Creates no element yet: the lambda keeps its own copy of the factory name and builds when
// called. The caller's transform is assigned only after build() succeeds; on failure the
// half-built one is destroyed and its error code returned.
Candidate candidateFor(const std::string& factoryName, const char* longName) {
    return {longName ? longName : "", [factoryName](std::unique_ptr<Transform>& transform) {
                auto made = std::make_unique<GstTransform>(factoryName);
                if (int32_t code = made->build()) return code;
                transform = std::move(made);
                return int32_t{0};
            }};
}

} // namespace

std::vector<Candidate> gstHardwareCandidates() {
    // GStreamer must be up before its registry is read. This throws when it cannot start.
    rtc::initEngine();
    // The lowest rank is used as the limit so that encoders GStreamer would not pick automatically
    // are listed too.
    GList* factories = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_ENCODER, GST_RANK_NONE);
    // Highest rank first, so the order of the result is the order of preference. Sorting can
    // change the head of the list, hence the assignment.
    factories = g_list_sort(factories, gst_plugin_feature_rank_compare_func);
    std::vector<Candidate> candidates;
    for (GList* item = factories; item; item = item->next) {
        auto* factory = GST_ELEMENT_FACTORY(item->data);
        if (!offersHardwareH264(factory)) continue;
        candidates.push_back(
            candidateFor(GST_OBJECT_NAME(factory),
                         gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME)));
    }
    // Releases the factories along with the list, so it has to follow the loop that reads their
    // names.
    gst_plugin_feature_list_free(factories);
    return candidates;
}

std::vector<Candidate> gstCandidates(const std::vector<std::string>& factoryNames) {
    rtc::initEngine();
    std::vector<Candidate> candidates;
    // Keeps the caller's order and gives one candidate per name. A factory that is not installed
    // still gets an entry, with an empty long name, and fails in build() when tried.
    for (const std::string& name : factoryNames) {
        GstElementFactory* factory = gst_element_factory_find(name.c_str());
        candidates.push_back(candidateFor(
            name,
            factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME) : nullptr));
        if (factory) gst_object_unref(factory);
    }
    return candidates;
}

} // namespace hw
