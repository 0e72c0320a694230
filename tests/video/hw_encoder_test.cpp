// The hardware encoder's logic over a scripted transform: set-up order and settings, the candidates'
// fallbacks, both kinds of transform with their waits (on an injected clock), key frames, the
// parameter-set cache and the empty-output rule.
#include "support/error_text.h"
#include "video/hw_encoder.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>

using namespace std::chrono_literals;

using testsupport::errorText;

namespace {

using Bytes = std::vector<uint8_t>;

// The type is in the low five bits of the byte after the start code: 0x67 is 7 (SPS), 0x68 is 8
// (PPS), 0x65 is 5 (IDR slice) and 0x41 is 1 (other slice). pSlice has the three-byte start code,
// so both lengths are exercised.
const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F};
const Bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
const Bytes pSlice = {0, 0, 1, 0x41, 0x9A, 0x02};

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// cleanPoint stays false unless asked for, so a key frame made this way has to be recognised by
// its bytes.
hw::Sample unit(Bytes bytes, bool cleanPoint = false) {
    hw::Sample sample;
    sample.bytes = std::move(bytes);
    sample.cleanPoint = cleanPoint;
    return sample;
}

// A clock that moves only when the transform is waited on.
struct FakeClock {
    std::chrono::steady_clock::time_point time{};
    HwClock clock() {
        // The returned function keeps a pointer to this object, so the clock must stay in place
        // and outlive the encoder that reads it.
        return [this] { return time; };
    }
};

// What a scripted transform does and what it was asked; shared with the test, as the encoder owns the
// transform itself.
struct Script {
    bool async = false;
    // Left unset, the transform reports no stream identifiers.
    std::optional<std::pair<uint32_t, uint32_t>> streams;
    bool codecApi = true;
    std::string failStep; // the call that fails, by the name it is logged with
    int32_t failCode = hw::generalFailure;
    std::deque<int> events;          // what waitEvent gives; then noEvent, the whole wait passing
    std::deque<int32_t> outputCodes; // processOutput results before the samples are served
    std::deque<hw::Sample> outputs;
    Bytes sequenceHeader;
    // waitEvent dereferences this once the scripted events run out, so it must be set for tests
    // that wait. Scripts used for set-up alone can leave it null.
    FakeClock* clock = nullptr;

    std::vector<std::string> calls;
    // Values are appended, so a test sees the whole history of a property: one from the set-up
    // followed by those from later calls.
    std::map<hw::CodecProperty, std::vector<uint32_t>> codecValues;
    std::vector<hw::MediaType> outputTypes, inputTypes;
    std::vector<std::pair<uint32_t, hw::Sample>> inputs;
    std::vector<uint32_t> outputStreams;
    std::vector<int> waits;

    // The call is recorded before its result is decided, so a step that fails is still listed.
    // That lets a test see where the set-up stopped.
    int32_t step(const std::string& name) {
        calls.push_back(name);
        return name == failStep ? failCode : 0;
    }
};

class ScriptedTransform : public hw::Transform {
public:
    explicit ScriptedTransform(std::shared_ptr<Script> s) : script(std::move(s)) {}

    bool isAsync() override { return script->async; }
    int32_t unlockAsync() override { return script->step("unlockAsync"); }
    bool streamIds(uint32_t& input, uint32_t& output) override {
        if (!script->streams) return false;
        std::tie(input, output) = *script->streams;
        return true;
    }
    bool hasCodecApi() override { return script->codecApi; }
    int32_t setCodecValue(hw::CodecProperty property, uint32_t value) override {
        // Codec settings are kept apart from the list of calls, so the tests check their values
        // but not their place in the set-up order.
        script->codecValues[property].push_back(value);
        return 0;
    }
    int32_t setOutputType(uint32_t, const hw::MediaType& type) override {
        script->outputTypes.push_back(type);
        return script->step("setOutputType");
    }
    int32_t setInputType(uint32_t, const hw::MediaType& type) override {
        script->inputTypes.push_back(type);
        return script->step("setInputType");
    }
    int32_t outputStreamInfo(uint32_t, hw::StreamInfo& info) override {
        info.providesSamples = true;
        return script->step("outputStreamInfo");
    }
    int32_t firstAvailableOutputType(uint32_t, hw::MediaType& type) override {
        type.subtype = hw::Subtype::H264;
        // A width the tests do not ask for themselves, so a type taken from here can be told from
        // one the encoder built.
        type.width = 1234;
        return script->step("firstAvailableOutputType");
    }
    int32_t currentOutputType(uint32_t, hw::MediaType& type) override {
        type.sequenceHeader = script->sequenceHeader;
        return 0;
    }
    int32_t startEvents() override { return script->step("startEvents"); }
    void stopEvents() override { script->step("stopEvents"); }
    int waitEvent(int ms) override {
        // A scripted event is returned at once and costs no time. With none left, the clock jumps
        // by the full wait, so timeouts are reached without sleeping and the sums come out exact.
        script->waits.push_back(ms);
        if (!script->events.empty()) {
            int event = script->events.front();
            script->events.pop_front();
            return event;
        }
        script->clock->time += std::chrono::milliseconds(ms);
        return hw::noEvent;
    }
    int32_t processMessage(hw::Message message) override {
        // Indexed by the numeric value of the message, so the names must stay in the order of the
        // enumerators.
        static const char* names[] = {"BeginStreaming", "StartOfStream", "EndOfStream", "EndStreaming"};
        return script->step(names[static_cast<int>(message)]);
    }
    int32_t processInput(uint32_t stream, hw::Sample sample) override {
        // The sample is stored even when the step is scripted to fail.
        script->inputs.emplace_back(stream, std::move(sample));
        return script->step("processInput");
    }
    int32_t processOutput(uint32_t stream, hw::Sample& sample) override {
        // Each call is noted here before a result is chosen. Scripted codes come first, then the
        // waiting samples, and after those the transform asks for more input, which ends a
        // synchronous drain.
        script->outputStreams.push_back(stream);
        if (!script->outputCodes.empty()) {
            int32_t code = script->outputCodes.front();
            script->outputCodes.pop_front();
            return code;
        }
        if (script->outputs.empty()) return hw::needMoreInput;
        sample = std::move(script->outputs.front());
        script->outputs.pop_front();
        return 0;
    }
    void shutdown() override { script->step("shutdown"); }

private:
    std::shared_ptr<Script> script;
};

hw::Candidate candidate(const std::string& name, std::shared_ptr<Script> script) {
    // The closure shares the script, so the test can still read it after the encoder has destroyed
    // the transform. The transform is handed over even when the step reports a failure, so the
    // encoder has to go by the code returned.
    return {name, [script](std::unique_ptr<hw::Transform>& transform) {
                transform = std::make_unique<ScriptedTransform>(script);
                return script->step("activate");
            }};
}

// Tests declare the encoder after the fixture, so it is destroyed first, while the clock it reads
// still exists.
struct Fixture {
    FakeClock clock;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    Fixture() { script->clock = &clock; }
    std::unique_ptr<HwEncoder> make(int width = 64, int height = 32, int fps = 30, int kbps = 1000) {
        return std::make_unique<HwEncoder>(std::vector<hw::Candidate>{candidate("Test H.264", script)}, width,
                                           height, fps, kbps, clock.clock());
    }
};

const Bytes& encodeGrey(HwEncoder& encoder, bool force = false) {
    // Holds 64 x 32 pixels, the default size of Fixture::make. An encoder for a larger picture
    // would read past its end.
    static Bytes picture(64 * 32 * 4, 0x80);
    return *encoder.encode(picture.data(), 64 * 4, force);
}

std::vector<std::string> callsSince(const Script& script, std::size_t from) {
    return {script.calls.begin() + static_cast<std::ptrdiff_t>(from), script.calls.end()};
}

} // namespace

TEST(HwEncoderSetUp, SettingsAndOrderOfASynchronousTransform) {
    Fixture f;
    auto encoder = f.make(640, 360, 30, 2500);
    EXPECT_STREQ(encoder->name(), "Test H.264（硬體）");
    EXPECT_TRUE(encoder->isHardware());
    // The output type comes before the input type because a Media Foundation encoder accepts its
    // input type once the output type is set.
    EXPECT_EQ(f.script->calls,
              (std::vector<std::string>{"activate", "setOutputType", "setInputType", "outputStreamInfo",
                                        "BeginStreaming", "StartOfStream"}));
    using P = hw::CodecProperty;
    // 2500 kbps is handed over as 2500000 bits per second. A group of 9000 pictures is five
    // minutes at 30 fps, so in practice key frames come on request. No B pictures means that no
    // picture waits for a later one.
    EXPECT_EQ(f.script->codecValues, (std::map<P, std::vector<uint32_t>>{{P::LowLatency, {1}},
                                                                         {P::RateControlMode, {0}},
                                                                         {P::MeanBitRate, {2500000}},
                                                                         {P::GopSize, {9000}},
                                                                         {P::BPictureCount, {0}}}));
    ASSERT_EQ(f.script->outputTypes.size(), 1u);
    const hw::MediaType& out = f.script->outputTypes[0];
    EXPECT_EQ(out.subtype, hw::Subtype::H264);
    EXPECT_EQ(out.avgBitrate, 2500000u);
    EXPECT_EQ(out.width, 640u);
    EXPECT_EQ(out.height, 360u);
    EXPECT_EQ(out.fpsNumerator, 30u);
    EXPECT_EQ(out.fpsDenominator, 1u);
    EXPECT_EQ(out.aspectNumerator, 1u);
    EXPECT_EQ(out.aspectDenominator, 1u);
    EXPECT_EQ(out.interlaceMode, 2u);
    EXPECT_EQ(out.profile, 66u);
    ASSERT_EQ(f.script->inputTypes.size(), 1u);
    const hw::MediaType& in = f.script->inputTypes[0];
    EXPECT_EQ(in.subtype, hw::Subtype::Nv12);
    EXPECT_EQ(in.width, 640u);
    EXPECT_EQ(in.height, 360u);
    EXPECT_EQ(in.fpsNumerator, 30u);
    EXPECT_EQ(in.interlaceMode, 2u);
    // NV12 has one byte per luma pixel, so the stride equals the width of 640 and not four times
    // that as for BGRA.
    EXPECT_EQ(in.defaultStride, 640);

    const std::size_t before = f.script->calls.size();
    encoder.reset();
    // The transform gets both end messages while it is still alive; shutdown has to be the last
    // call.
    EXPECT_EQ(callsSince(*f.script, before),
              (std::vector<std::string>{"EndOfStream", "EndStreaming", "shutdown"}));
}

TEST(HwEncoderSetUp, AnAsynchronousTransformIsUnlockedAndReportsEvents) {
    Fixture f;
    f.script->async = true;
    f.script->codecApi = false;
    auto encoder = f.make();
    // Unlocking comes first, since an asynchronous transform refuses other calls until then.
    // Events are started before streaming begins, so that the first input request is not missed.
    // The teardown below mirrors this, with the events stopped before shutdown.
    EXPECT_EQ(f.script->calls, (std::vector<std::string>{"activate", "unlockAsync", "setOutputType",
                                                         "setInputType", "outputStreamInfo", "startEvents",
                                                         "BeginStreaming", "StartOfStream"}));
    EXPECT_TRUE(f.script->codecValues.empty());
    const std::size_t before = f.script->calls.size();
    encoder.reset();
    EXPECT_EQ(callsSince(*f.script, before),
              (std::vector<std::string>{"EndOfStream", "EndStreaming", "stopEvents", "shutdown"}));
}

TEST(HwEncoderSetUp, ACandidateWithoutAName) {
    Fixture f;
    HwEncoder encoder({candidate("", f.script)}, 64, 32, 30, 1000, f.clock.clock());
    EXPECT_STREQ(encoder.name(), "Media Foundation（硬體）");
}

TEST(HwEncoderSetUp, EachFailingStepNamesItselfAndTheNextCandidateIsTried) {
    struct Case {
        bool async;
        std::string step;
        int32_t code;
        std::string text;
    };
    // Each row names the scripted step and the text the encoder gives for it. The two steps that
    // belong to asynchronous transforms need async set, or they would not be called. The
    // outputStreamInfo row uses the positive code 1, which counts as a failure as well.
    const Case cases[] = {
        {false, "activate", hw::generalFailure, "ActivateObject failed (0x80004005)"},
        {true, "unlockAsync", hw::generalFailure, "MF_TRANSFORM_ASYNC_UNLOCK failed (0x80004005)"},
        {false, "setOutputType", static_cast<int32_t>(0xC00D36B4u),
         "SetOutputType (H.264 Baseline) failed (0xC00D36B4)"},
        {false, "setInputType", hw::generalFailure, "SetInputType (NV12) failed (0x80004005)"},
        {false, "outputStreamInfo", 1, "GetOutputStreamInfo failed (0x00000001)"},
        {true, "startEvents", hw::generalFailure, "IMFMediaEventGenerator failed (0x80004005)"},
        {false, "BeginStreaming", hw::generalFailure, "BEGIN_STREAMING failed (0x80004005)"},
        {false, "StartOfStream", hw::generalFailure, "START_OF_STREAM failed (0x80004005)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        FakeClock clock;
        auto first = std::make_shared<Script>();
        first->async = c.async;
        first->failStep = c.step;
        first->failCode = c.code;
        auto second = std::make_shared<Script>();
        {
            HwEncoder encoder({candidate("First", first), candidate("Second", second)}, 64, 32, 30, 1000,
                              clock.clock());
            EXPECT_STREQ(encoder.name(), "Second（硬體）");
            // What the first had built was taken down; a failed activation built nothing.
            EXPECT_EQ(first->calls.back(), c.step == "activate" ? "activate" : "shutdown");
        }
        // When every candidate fails, the last one's reason is the one reported.
        auto other = std::make_shared<Script>(*first);
        other->failStep = "setInputType";
        auto last = std::make_shared<Script>(*first);
        last->calls.clear();
        EXPECT_EQ(errorText([&] {
                      HwEncoder encoder({candidate("Other", other), candidate("Last", last)}, 64, 32, 30,
                                        1000, clock.clock());
                  }),
                  c.text);
    }
}

TEST(HwEncoderSetUp, NoCandidatesAndAnActivationWithoutATransform) {
    FakeClock clock;
    EXPECT_EQ(errorText([&] { HwEncoder encoder({}, 64, 32, 30, 1000, clock.clock()); }),
              "no hardware H.264 encoder on this PC");
    // Reports success but leaves the pointer null. The encoder must treat this as a failed
    // activation and not call through the pointer.
    hw::Candidate empty{"Empty", [](std::unique_ptr<hw::Transform>&) { return 0; }};
    EXPECT_EQ(errorText([&] { HwEncoder encoder({empty}, 64, 32, 30, 1000, clock.clock()); }),
              "ActivateObject failed (0x80004005)");
}

TEST(HwEncoderSetUp, StreamIdentifiersAreUsedOnlyWhenReported) {
    for (auto streams : {std::optional<std::pair<uint32_t, uint32_t>>{},
                         std::optional<std::pair<uint32_t, uint32_t>>{{3, 7}}}) {
        Fixture f;
        f.script->streams = streams;
        f.script->outputs.push_back(unit(pSlice));
        auto encoder = f.make();
        encodeGrey(*encoder);
        const uint32_t in = streams ? 3 : 0, out = streams ? 7 : 0;
        ASSERT_EQ(f.script->inputs.size(), 1u);
        EXPECT_EQ(f.script->inputs[0].first, in);
        ASSERT_FALSE(f.script->outputStreams.empty());
        // The drain asks for output more than once, and each of those calls must carry the
        // identifier. The assertion above ensures that there is at least one call to look at.
        for (uint32_t stream : f.script->outputStreams)
            EXPECT_EQ(stream, out);
    }
}

TEST(HwEncoderInput, SampleTimesAndTheNv12Picture) {
    Fixture f;
    auto encoder = f.make(4, 2, 30, 1000);
    // Left block red, right block blue (BGRA).
    const uint8_t picture[] = {0, 0, 255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0,
                               0, 0, 255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        encoder->encode(picture, 16, false);
    ASSERT_EQ(f.script->inputs.size(), 4u);
    // Times count 100 ns units. One picture at 30 fps is 10000000 / 30 = 333333 after truncation,
    // and the times are multiples of that: picture 3 is at 999999 and not at 1000000.
    const int64_t times[] = {0, 333333, 666666, 999999};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f.script->inputs[i].second.time, times[i]);
        EXPECT_EQ(f.script->inputs[i].second.duration, 333333);
    }
    // Two luma rows of four bytes, 82 for red and 41 for blue, then one chroma row with a U, V
    // pair per 2 x 2 block: 90, 240 for red and 240, 110 for blue. That makes 8 + 4 = 12 bytes.
    EXPECT_EQ(f.script->inputs[0].second.bytes, (Bytes{82, 82, 41, 41, 82, 82, 41, 41, 90, 240, 240, 110}));
}

TEST(HwEncoderAsync, ServesInputRequestsAndCollectsOutput) {
    Fixture f;
    f.script->async = true;
    auto encoder = f.make();
    // The smallest full round: the request lets the picture in, and the output event then makes
    // the encoder fetch one sample.
    f.script->events = {hw::needInputEvent, hw::haveOutputEvent};
    f.script->outputs.push_back(unit(pSlice));
    EXPECT_EQ(encodeGrey(*encoder), pSlice);
    EXPECT_EQ(f.script->inputs.size(), 1u);
    EXPECT_FALSE(encoder->keyFrame);

    // The rest of the previous access unit, drained while waiting for the input request, comes first.
    f.script->events = {hw::haveOutputEvent, hw::haveOutputEvent, 999, hw::needInputEvent};
    f.script->outputs.push_back(unit({0, 0, 1, 0x41, 1}));
    f.script->outputs.push_back(unit({0, 0, 1, 0x41, 2}));
    EXPECT_EQ(encodeGrey(*encoder), (Bytes{0, 0, 1, 0x41, 1, 0, 0, 1, 0x41, 2}));

    // Input requests received earlier are served without waiting.
    f.script->events = {hw::needInputEvent, hw::needInputEvent, hw::haveOutputEvent};
    f.script->outputs.push_back(unit(pSlice));
    encodeGrey(*encoder);
    f.script->waits.clear();
    f.script->outputs.push_back(unit(pSlice));
    f.script->events = {hw::haveOutputEvent};
    EXPECT_EQ(encodeGrey(*encoder), pSlice);
    EXPECT_EQ(f.script->waits, (std::vector<int>{20}));
}

TEST(HwEncoderAsync, NoOutputWithin80MsIsNoError) {
    Fixture f;
    f.script->async = true;
    auto encoder = f.make();
    f.script->events = {hw::needInputEvent};
    const auto start = f.clock.time;
    EXPECT_TRUE(encodeGrey(*encoder).empty());
    // The 100 ms wait is answered at once by the scripted request and costs no time. The four
    // waits of 20 ms then pass in full, which gives the 80 ms checked below.
    EXPECT_EQ(f.script->waits, (std::vector<int>{100, 20, 20, 20, 20}));
    EXPECT_EQ(f.clock.time - start, 80ms);
}

TEST(HwEncoderAsync, ATransformThatNeverAsksForInputStalls) {
    Fixture f;
    f.script->async = true;
    auto encoder = f.make();
    const auto start = f.clock.time;
    EXPECT_EQ(errorText([&] { encodeGrey(*encoder); }), "hardware encoder stalled");
    EXPECT_GT(f.clock.time - start, 500ms);
    // After five waits the clock stands at exactly 500 ms, which is not yet over the limit, so a
    // sixth follows and the encoder gives up at 600 ms.
    EXPECT_EQ(f.script->waits, (std::vector<int>(6, 100)));
    EXPECT_TRUE(f.script->inputs.empty());
}

TEST(HwEncoderAsync, AFailedEventSourceStopsTheEncoder) {
    // The failure comes once while waiting for an input request and once while waiting for output.
    // Both waits must end with the same error.
    for (auto events :
         {std::deque<int>{hw::failedEvent}, std::deque<int>{hw::needInputEvent, hw::failedEvent}}) {
        Fixture f;
        f.script->async = true;
        auto encoder = f.make();
        f.script->events = events;
        EXPECT_EQ(errorText([&] { encodeGrey(*encoder); }), "hardware encoder stopped");
    }
}

TEST(HwEncoderSync, DrainsUntilNothingMoreComesAndFollowsAStreamChange) {
    Fixture f;
    auto encoder = f.make();
    f.script->outputCodes = {hw::streamChange};
    f.script->outputs.push_back(unit({0, 0, 1, 0x41, 1}));
    f.script->outputs.push_back(unit({0, 0, 1, 0x41, 2}));
    EXPECT_EQ(encodeGrey(*encoder), (Bytes{0, 0, 1, 0x41, 1, 0, 0, 1, 0x41, 2}));
    // The four calls are the stream change, the two samples and the final request for more input.
    // The change itself yields no bytes, and the drain goes on after it.
    EXPECT_EQ(f.script->outputStreams.size(), 4u);
    ASSERT_EQ(f.script->outputTypes.size(), 2u);
    // The width 1234 shows that the new output type was taken from the transform and is not a
    // repeat of the one used at set-up.
    EXPECT_EQ(f.script->outputTypes[1].width, 1234u);
    EXPECT_TRUE(f.script->waits.empty());

    // Set after the encoder was made, so the set-up has already gone through and the next picture
    // is the one refused.
    f.script->failStep = "processInput";
    f.script->failCode = static_cast<int32_t>(0xC00D36B5u);
    EXPECT_EQ(errorText([&] { encodeGrey(*encoder); }), "ProcessInput failed (0xC00D36B5)");
}

TEST(HwEncoderOutput, KeyFrames) {
    struct Case {
        const char* what;
        hw::Sample sample;
        bool keyFrame;
    };
    // Either sign is enough: the clean point flag on a unit without an IDR slice, or an IDR slice
    // in a unit without the flag.
    const Case cases[] = {
        {"clean point", unit(pSlice, true), true},
        {"IDR slice", unit(idr), true},
        {"P slice", unit(pSlice), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto encoder = f.make();
        f.script->outputs.push_back(c.sample);
        encodeGrey(*encoder);
        EXPECT_EQ(encoder->keyFrame, c.keyFrame);
        // Nothing out: no key frame either.
        encodeGrey(*encoder);
        EXPECT_FALSE(encoder->keyFrame);
    }
}

TEST(HwEncoderOutput, AForcedKeyFrameGoesThroughTheCodecApi) {
    for (bool codecApi : {true, false}) {
        Fixture f;
        f.script->codecApi = codecApi;
        auto encoder = f.make();
        encodeGrey(*encoder, false);
        // Uses count because operator[] would add an empty entry for the property.
        EXPECT_EQ(f.script->codecValues.count(hw::CodecProperty::ForceKeyFrame), 0u);
        encodeGrey(*encoder, true);
        // The unforced picture before this one must have added nothing, so a single 1 is expected.
        // Without the codec API the list stays empty and the request raises no error.
        EXPECT_EQ(f.script->codecValues[hw::CodecProperty::ForceKeyFrame],
                  codecApi ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
        encoder->setBitrate(1800);
        // The first value comes from the set-up and the second from setBitrate, both turned from
        // kbps into bits per second.
        EXPECT_EQ(f.script->codecValues[hw::CodecProperty::MeanBitRate],
                  codecApi ? (std::vector<uint32_t>{1000000, 1800000}) : std::vector<uint32_t>{});
    }
}

TEST(HwEncoderOutput, ParameterSetsCachedFromTheFirstKeyFrameThatHasThem) {
    struct Case {
        const char* what;
        Bytes sequenceHeader;
        std::vector<hw::Sample> units;
        std::vector<Bytes> expected;
        Bytes cached;
    };
    // The first key frame that carries parameter sets fills the cache, unless the transform has a
    // sequence header, which is taken as it is: {9, 9, 9} holds no valid NAL unit. A key frame
    // without its own sets gets the cached bytes in front, so a bare 8-byte IDR unit comes out as
    // 24 bytes. Other units pass through unchanged.
    const Case cases[] = {
        {"cached from the output, put before a later key frame without them",
         {},
         {unit(join({sps, pps, idr}), true), unit(pSlice), unit(idr, true)},
         {join({sps, pps, idr}), pSlice, join({sps, pps, idr})},
         join({sps, pps})},
        {"a key frame that brings its own is left alone",
         {},
         {unit(join({sps, pps, idr})), unit(join({sps, pps, idr}))},
         {join({sps, pps, idr}), join({sps, pps, idr})},
         join({sps, pps})},
        {"three-byte start code before the slice",
         {},
         {unit(join({sps, pps, {0, 0, 1, 0x65, 0x88}}))},
         {join({sps, pps, {0, 0, 1, 0x65, 0x88}})},
         join({sps, pps})},
        {"the sequence header wins over the output",
         {9, 9, 9},
         {unit(join({sps, pps, idr})), unit(idr)},
         {join({sps, pps, idr}), join({{9, 9, 9}, idr})},
         {9, 9, 9}},
        {"a first key frame without any leaves the cache empty",
         {},
         {unit(idr), unit(join({sps, pps, idr})), unit(idr)},
         {idr, join({sps, pps, idr}), join({sps, pps, idr})},
         join({sps, pps})},
        {"frames that are not key frames never get them",
         {},
         {unit(join({sps, pps, idr})), unit(pSlice)},
         {join({sps, pps, idr}), pSlice},
         join({sps, pps})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.script->sequenceHeader = c.sequenceHeader;
        auto encoder = f.make();
        for (std::size_t i = 0; i < c.units.size(); ++i) {
            f.script->outputs.push_back(c.units[i]);
            EXPECT_EQ(encodeGrey(*encoder), c.expected[i]) << "picture " << i;
            // Applies to the row whose first unit is a bare IDR slice: it must go out as it is and
            // leave the cache open for a later key frame.
            if (i == 0 && c.units[0].bytes == idr) {
                EXPECT_TRUE(encoder->cachedParameterSets().empty());
            }
        }
        EXPECT_EQ(encoder->cachedParameterSets(), c.cached);
    }
}

TEST(HwEncoderOutput, MoreThanSixtyEmptyCallsInARowFail) {
    Fixture f;
    auto encoder = f.make();
    for (int i = 0; i < 60; ++i)
        EXPECT_TRUE(encodeGrey(*encoder).empty());
    // One unit of output sets the count back to zero. Without that, the first call of the second
    // run would already be the 61st empty one and fail.
    f.script->outputs.push_back(unit(pSlice));
    EXPECT_EQ(encodeGrey(*encoder), pSlice);
    for (int i = 0; i < 60; ++i)
        EXPECT_TRUE(encodeGrey(*encoder).empty());
    // The 61st empty call in a row: 60 are still accepted.
    EXPECT_EQ(errorText([&] { encodeGrey(*encoder); }), "hardware encoder produces no output");
}

TEST(HwEncoderHelpers, FindNalTypeAndErrorTexts) {
    struct Case {
        Bytes bytes;
        int type;
        bool found;
    };
    // The type is compared after masking the header, so 0xE7 counts as 7 in spite of its upper
    // bits. A start code with no byte after it has no type, and 0, 0, 2 is not a start code.
    const Case cases[] = {
        {join({sps, pps, idr}), 5, true},
        {join({sps, pps, idr}), 7, true},
        {join({sps, pps}), 5, false},
        {pSlice, 1, true},
        {{0, 0, 1, 0xE7}, 7, true},
        {{0, 0, 1}, 0, false},
        {{}, 5, false},
        {{0, 0, 2, 0x65}, 5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(findNalType(c.bytes, c.type), c.found) << c.type << " in " << c.bytes.size() << " bytes";
    // Codes are printed as unsigned numbers padded to eight hex digits, so a negative code keeps
    // its familiar form and 0x10 becomes 0x00000010.
    EXPECT_STREQ(hwError("ProcessInput", hw::generalFailure).what(), "ProcessInput failed (0x80004005)");
    EXPECT_STREQ(hwError("MFStartup", 0x10).what(), "MFStartup failed (0x00000010)");
}
