/*
 * Checks how the X server's current cursor becomes JSON messages, from whole rounds of the
 * reporter down to the helpers for scale, pixels, PNG data and animation tracking. The cases with
 * a live server start an Xvfb first, show a cursor through a separate client, then call next():
 * null means nothing new, and true as its argument asks for the current state again. imageOf()
 * turns a message's PNG back into straight BGRA, so the checks compare pixels rather than encoded
 * bytes. A reporter remembers what it last sent, so the order of the calls within a case matters.
 * The cases on plain data need no server.
 */
#include <gtest/gtest.h>

// Xlib's macros (None, Bool) come after GoogleTest's headers.
#include "capture/cursor_shape.h"
#include "capture/x_cursor.h"
#include "platform/platform.h"
#include "support/xvfb.h"

#include <png.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

using testsupport::Xvfb;

namespace {

// Straight BGRA pixels of a PNG file.
struct Decoded {
    // bgra holds width * height * 4 bytes with no padding between rows, which at() relies on for
    // its index.
    int width = 0, height = 0;
    std::vector<uint8_t> bgra;
    // Takes coordinates inside the image and checks no range. In a 24 pixel wide image, (20, 10)
    // starts at byte (10 * 24 + 20) * 4 = 1040.
    std::array<int, 4> at(int x, int y) const {
        const uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// Uses libpng's simplified reader in its two steps. Gives nullopt when either step fails, so
// damaged data shows up as a failed check in the caller.
std::optional<Decoded> decodePng(const std::vector<uint8_t>& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
    // Must stand between the two read calls: the first one fills in the file's own format, and
    // both the buffer size and the conversion in the second follow the format set here.
    image.format = PNG_FORMAT_BGRA;
    Decoded out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    out.bgra.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows. libpng releases its own state when a step fails
    // and when this one finishes, so no path needs png_image_free.
    if (!png_image_finish_read(&image, nullptr, out.bgra.data(), 0, nullptr)) return std::nullopt;
    return out;
}

// Checks a message and its picture together. The checks are EXPECTs because ASSERT needs a
// function returning void; a picture that doesn't decode therefore gives an empty Decoded after
// the failure is recorded.
Decoded imageOf(const nlohmann::json& message) {
    EXPECT_EQ(message.value("t", ""), "cursor-shape");
    EXPECT_TRUE(message.contains("png")) << message.dump();
    auto decoded = decodePng(base64Decode(message.value("png", "")));
    EXPECT_TRUE(decoded) << "the PNG decodes";
    if (!decoded) return {};
    // The default of -1 can't equal a decoded size, so a message without w or h fails here.
    EXPECT_EQ(decoded->width, message.value("w", -1));
    EXPECT_EQ(decoded->height, message.value("h", -1));
    return *decoded;
}

// Compared as a whole object, so a hidden message that also carried an image, a size or a hotspot
// would fail.
const nlohmann::json hiddenMessage = {{"t", "cursor-shape"}, {"hidden", true}};

} // namespace

TEST(CursorShapes, TheSameCursorIsReportedOnceAndForceSendsItAgain) {
    Xvfb xvfb("640x480x24");
    CursorSetter setter;
    // Opaque red on the left half, white at half coverage (premultiplied) on the right.
    std::vector<uint32_t> pixels(24 * 20);
    // 0x80808080 has alpha 128 and 128 in each colour channel. Undoing the premultiplication gives
    // 128 * 255 / 128 = 255, hence the white with alpha 128 expected at (20, 10).
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 24; ++x)
            pixels[y * 24 + x] = x < 12 ? 0xFFFF0000u : 0x80808080u;
    setter.show(setter.argb(24, 20, pixels, 3, 5));

    CursorShapeReporter reporter;
    const nlohmann::json first = reporter.next(false);
    ASSERT_FALSE(first.is_null());
    EXPECT_EQ(first.value("w", 0), 24);
    EXPECT_EQ(first.value("h", 0), 20);
    EXPECT_EQ(first.value("hx", 0), 3);
    EXPECT_EQ(first.value("hy", 0), 5);
    // The type needs a check of its own: the JSON library treats the integer 1 and the float 1.0
    // as equal, so comparing values alone would let an integer through.
    ASSERT_TRUE(first["scale"].is_number_float());
    EXPECT_EQ(first["scale"].get<double>(), 1.0) << "no Xft.dpi: 96 dots per inch";
    const Decoded image = imageOf(first);
    EXPECT_EQ(image.at(0, 0), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ(image.at(20, 10), (std::array<int, 4>{255, 255, 255, 128})) << "straight alpha";

    // Taken after the first report, so the check doesn't depend on how many transfers that report
    // needed, only on the quiet rounds adding none.
    const int fetches = reporter.imageFetches();
    EXPECT_TRUE(reporter.next(false).is_null());
    EXPECT_TRUE(reporter.next(false).is_null());
    EXPECT_EQ(reporter.imageFetches(), fetches) << "an unchanged cursor costs no image transfer";

    // The whole message must match, hotspot and scale included. The forced message leaves nothing
    // pending, so the plain round after it is quiet again.
    EXPECT_EQ(reporter.next(true), first) << "force sends it again";
    EXPECT_TRUE(reporter.next(false).is_null());

    // Another cursor, then the first again: each is a change.
    const Cursor other = setter.solid(8, 8, 0xFF00FF00u);
    // Differs from the first cursor in size and colour. 0xFF00FF00 is opaque green, which reads as
    // 0, 255, 0, 255 in BGRA order.
    setter.show(other);
    const nlohmann::json second = reporter.next(false);
    ASSERT_FALSE(second.is_null());
    EXPECT_EQ(imageOf(second).at(4, 4), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_TRUE(reporter.next(false).is_null());
}

TEST(CursorShapes, AHiddenCursorIsReportedOnceThenTheImageWhenItShowsAgain) {
    Xvfb xvfb("640x480x24");
    CursorSetter setter;
    const Cursor arrow = setter.solid(16, 16, 0xFF000000u, 1, 1);
    setter.show(arrow);
    CursorShapeReporter reporter;
    // The image has to be reported before the cursor is blanked, so that the hidden message below
    // marks a change from a visible cursor.
    ASSERT_TRUE(reporter.next(false).contains("png"));

    setter.show(setter.blank());
    EXPECT_EQ(reporter.next(false), hiddenMessage);
    EXPECT_TRUE(reporter.next(false).is_null());
    // Another blank cursor: still hidden, not reported again.
    setter.show(setter.blank());
    EXPECT_TRUE(reporter.next(false).is_null());
    EXPECT_EQ(reporter.next(true), hiddenMessage) << "force sends the hidden state again";

    // The arrow of before comes back: its full image.
    setter.show(arrow);
    // The reporter has sent this very arrow before, but the hidden state came in between, so the
    // arrow counts as new and comes with its image, size and hotspot.
    const nlohmann::json shown = reporter.next(false);
    ASSERT_TRUE(shown.contains("png")) << shown.dump();
    EXPECT_EQ(shown.value("w", 0), 16);
    EXPECT_EQ(shown.value("hx", 0), 1);

    // A blank cursor too large to send is hidden all the same.
    setter.show(setter.solid(300, 300, 0));
    // The arrow was showing until now, so this is a change. A visible cursor of 300 x 300 gives
    // null in the size limit test; a blank one can still be told, because the hidden message
    // carries no pixels.
    EXPECT_EQ(reporter.next(false), hiddenMessage);

    // A reporter that starts on a blank cursor sends "hidden" first, then the image.
    setter.show(setter.blank());
    CursorShapeReporter fresh;
    // What was reported belongs to each reporter: the other one has already sent the hidden state
    // for a blank cursor, and this one still has to send its own.
    EXPECT_EQ(fresh.next(false), hiddenMessage);
    setter.show(arrow);
    EXPECT_TRUE(fresh.next(false).contains("png"));
}

TEST(CursorShapes, CursorsOutsideTheSizeLimitsAreNotReportedNorRetried) {
    Xvfb xvfb("640x480x24");
    CursorSetter setter;
    struct Case {
        int width, height;
        bool reported;
    };
    // The limit is 256 on each side, inclusive: 257 x 32 breaks it by width alone, 32 x 257 by
    // height alone, and 256 x 256 passes. One reporter goes through the whole list, so accepted
    // cursors also have to get through after refused ones.
    const Case cases[] = {
        {257, 32, false}, {32, 257, false}, {256, 256, true}, {1, 1, true}, {300, 300, false}};
    CursorShapeReporter reporter;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        setter.show(setter.solid(c.width, c.height, 0xFF102030u));
        const nlohmann::json message = reporter.next(false);
        EXPECT_EQ(!message.is_null(), c.reported) << message.dump();
        if (c.reported) {
            EXPECT_EQ(message.value("w", 0), c.width);
            EXPECT_EQ(message.value("h", 0), c.height);
            EXPECT_EQ(imageOf(message).at(0, 0), (std::array<int, 4>{0x30, 0x20, 0x10, 255}));
        }
        // Holds for both outcomes. A refused cursor has to be remembered like a reported one, or
        // its image would be transferred again in each round for as long as it is shown.
        const int fetches = reporter.imageFetches();
        EXPECT_TRUE(reporter.next(false).is_null());
        EXPECT_EQ(reporter.imageFetches(), fetches) << "not tried again while it is the cursor";
    }
}

TEST(CursorShapes, ScaleFollowsTheDisplaysDpi) {
    Xvfb xvfb("640x480x24");
    CursorSetter setter;
    setter.show(setter.solid(8, 8, 0xFFFFFFFFu));
    // The scale is the dpi divided by 96, so 144 gives 1.5. The unrelated Xcursor.size line in
    // front has to be skipped.
    setter.setResources("Xcursor.size:\t24\nXft.dpi:\t144\n");
    CursorShapeReporter reporter;
    EXPECT_EQ(reporter.next(false).value("scale", 0.0), 1.5);
    setter.setResources("Xft.dpi:\t120\n");
    // The cursor is still the same one, so force is what asks for this message. 120 / 96 = 1.25
    // shows that the scale isn't kept from the first message.
    EXPECT_EQ(reporter.next(true).value("scale", 0.0), 1.25) << "read again for each image";
}

TEST(CursorShapes, ScaleFromTheResourceText) {
    struct Case {
        const char* resources;
        double scale;
    };
    // A usable value is divided by 96: 192 gives 2.0. Whatever isn't a positive finite number
    // standing alone falls back to 1.0, such as 144dpi, nan or 1e999, which overflows a double.
    // Xft.dpi beats *dpi both before and after it, and Xft*dpi beats *dpi too, so the order of the
    // lines doesn't decide.
    const Case cases[] = {
        {nullptr, 1.0},
        {"", 1.0},
        {"Xft.dpi:\t144\n", 1.5},
        {"Xft.dpi: 192", 2.0},
        {"  Xft.dpi  :  96  \n", 1.0},
        {"*dpi:\t120\n", 1.25},
        {"*dpi: 72\nXft.dpi: 144\n*dpi: 72\n", 1.5}, // the tightest binding wins
        {"Xft*dpi: 192\n*dpi: 72\n", 2.0},
        {"Xft.dpix: 144\nXXft.dpi: 144\n", 1.0}, // other names
        {"Xft.dpi: lots\n", 1.0},
        {"Xft.dpi: 144dpi\n", 1.0},
        {"Xft.dpi: -96\n", 1.0},
        {"Xft.dpi: 0\n", 1.0},
        {"Xft.dpi: nan\n", 1.0},
        {"Xft.dpi: 1e999\n", 1.0},
        {"Xft.dpi:\n", 1.0},
        {"Xft.dpi 144\n", 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resources ? c.resources : "(none)");
        // Exact comparison works here because 1.0, 1.25, 1.5 and 2.0 have exact binary forms.
        EXPECT_EQ(scaleFromResources(c.resources), c.scale);
    }
}

namespace {

using Pixel = std::array<int, 4>;

// Lays the pixels out one after another in B, G, R, A order. The values have to lie in 0 to 255,
// as the cast keeps just the low eight bits.
std::vector<uint8_t> bytesOf(const std::vector<Pixel>& pixels) {
    std::vector<uint8_t> bytes;
    for (const Pixel& p : pixels)
        for (int v : p)
            bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

// Counts i in pixels, not bytes: pixel 7 starts at byte 28.
Pixel pixelAt(const std::vector<uint8_t>& bytes, std::size_t i) {
    return {bytes[i * 4], bytes[i * 4 + 1], bytes[i * 4 + 2], bytes[i * 4 + 3]};
}

} // namespace

// The same cursor drawn once on black and once on white reveals its alpha: an opaque pixel looks
// the same on both, a transparent one shows the background. A pixel that comes out darker on white
// than on black inverts what is under it, which no alpha value can express, so it becomes opaque
// black.
TEST(CursorShapes, PixelRulesOnTheTwoRenderings) {
    struct Case {
        const char* what;
        Pixel onBlack, onWhite, expected;
    };
    // With d as the mean over blue, green and red of white minus black, alpha is 255 - d and a
    // colour is its value on black * 255 / alpha. For the capped case d = (191 + 191 + 55) / 3 =
    // 145 rounded toward zero, so alpha is 110 and red 200 * 255 / 110 = 463, held to 255.
    // Inverting starts below -64: a d of -64.67 rounds to -64 and stays an ordinary opaque pixel.
    const Case cases[] = {
        {"opaque colour", {10, 20, 200, 0}, {10, 20, 200, 0}, {10, 20, 200, 255}},
        {"transparent", {0, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 0, 0}},
        {"white at half coverage", {128, 128, 128, 0}, {255, 255, 255, 0}, {255, 255, 255, 128}},
        {"red at quarter coverage", {0, 0, 64, 0}, {191, 191, 255, 0}, {0, 0, 255, 64}},
        {"a colour over 255 once unpremultiplied is capped",
         {0, 0, 200, 0},
         {191, 191, 255, 0},
         {0, 0, 255, 110}},
        {"inverting", {255, 255, 255, 0}, {0, 0, 0, 0}, {0, 0, 0, 255}},
        {"darker on white by 64: not inverting", {64, 64, 64, 0}, {0, 0, 0, 0}, {64, 64, 64, 255}},
        {"by 65: inverting", {65, 65, 65, 0}, {0, 0, 0, 0}, {0, 0, 0, 255}},
        {"by 64.67, rounded toward zero: not inverting", {65, 65, 64, 0}, {0, 0, 0, 0}, {65, 65, 64, 255}},
        {"the fourth byte is not read", {10, 20, 30, 99}, {10, 20, 30, 7}, {10, 20, 30, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = cursorPixelsFromRenderings(1, 1, bytesOf({c.onBlack}), bytesOf({c.onWhite}));
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(pixelAt(out, 0), c.expected);
    }
}

TEST(CursorShapes, InvertingPixelsGetAWhiteOutline) {
    // 5 x 4: one inverting pixel at (1, 1), an opaque blue pixel beside it at (2, 1), the rest
    // transparent.
    const int width = 5, height = 4;
    // Everything starts out transparent, which means the bare background in both renderings: 0 on
    // black and 255 on white.
    std::vector<Pixel> black(width * height, Pixel{0, 0, 0, 0}),
        white(width * height, Pixel{255, 255, 255, 0});
    black[1 * width + 1] = {255, 255, 255, 0};
    white[1 * width + 1] = {0, 0, 0, 0};
    // The same value in both renderings makes an opaque pixel. 255 in the first byte is blue.
    black[1 * width + 2] = white[1 * width + 2] = {255, 0, 0, 0};
    const auto out = cursorPixelsFromRenderings(width, height, bytesOf(black), bytesOf(white));
    ASSERT_EQ(out.size(), static_cast<std::size_t>(width * height * 4));
    const Pixel opaqueWhite{255, 255, 255, 255}, clear{0, 0, 0, 0};
    // Read it as rows of 5 pixels; the last two lines of text run rows 2 and 3 together. White
    // appears only on clear pixels among the eight neighbours of the inverting one. Column 3 stays
    // clear although it touches the blue pixel, because an opaque pixel gets no outline.
    const std::vector<Pixel> expected = {
        opaqueWhite, opaqueWhite,    opaqueWhite,      clear, clear, // the diagonals too
        opaqueWhite, {0, 0, 0, 255}, {255, 0, 0, 255}, clear, clear, // the opaque neighbour keeps its colour
        opaqueWhite, opaqueWhite,    opaqueWhite,      clear, clear, clear, clear, clear,
        clear,       clear, // two rows away: untouched
    };
    // i runs row by row, so pixel 7 is column 7 % 5 = 2 in row 7 / 5 = 1, the blue one.
    for (int i = 0; i < width * height; ++i) {
        SCOPED_TRACE("pixel " + std::to_string(i % width) + "," + std::to_string(i / width));
        EXPECT_EQ(pixelAt(out, i), expected[i]);
    }
    // An inverting pixel in the corner: its outline stays inside the image.
    const auto corner = cursorPixelsFromRenderings(2, 1, bytesOf({{255, 255, 255, 0}, {0, 0, 0, 0}}),
                                                   bytesOf({{0, 0, 0, 0}, {255, 255, 255, 0}}));
    // Of the eight neighbours of (0, 0) only (1, 0) exists in a 2 x 1 image.
    EXPECT_EQ(pixelAt(corner, 0), (Pixel{0, 0, 0, 255}));
    EXPECT_EQ(pixelAt(corner, 1), opaqueWhite);
    // Renderings too small for the size give nothing.
    EXPECT_TRUE(cursorPixelsFromRenderings(2, 2, bytesOf({{0, 0, 0, 0}}), bytesOf({{0, 0, 0, 0}})).empty());
}

TEST(CursorShapes, PremultipliedImagesRenderOnBlackAndWhite) {
    struct Case {
        const char* what;
        uint32_t argb;
        Pixel straight;
    };
    // Half white is 128 on black and 128 + (255 - 128) = 255 on white, so d is 127 and alpha 128.
    // The last two cases aren't valid premultiplied colours: each channel has to be held to its
    // alpha. Red 255 with alpha 64 counts as 64, which gives 64 * 255 / 64 = 255 at alpha 64;
    // taken as 255, it would look the same on both backgrounds and raise the alpha.
    const Case cases[] = {
        {"opaque", 0xFF102030u, {0x30, 0x20, 0x10, 255}},
        {"half white", 0x80808080u, {255, 255, 255, 128}},
        {"zero alpha with colour", 0x00FFFFFFu, {0, 0, 0, 0}},
        {"colour above alpha", 0x40FF0000u, {0, 0, 255, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> onBlack, onWhite;
        renderPremultiplied({c.argb}, onBlack, onWhite);
        EXPECT_EQ(pixelAt(cursorPixelsFromRenderings(1, 1, onBlack, onWhite), 0), c.straight);
    }
}

TEST(CursorShapes, PngRoundTrip) {
    // Six pixels, 3 x 2. The second has alpha 0 but a colour, and others have a colour above their
    // alpha, so premultiplying or clearing on the way would change bytes.
    const std::vector<uint8_t> bgra = {1, 2, 3, 4, 250, 251, 252, 0, 0, 0, 0, 255,
                                       9, 8, 7, 6, 5,   4,   3,   2, 1, 0, 1, 2};
    std::vector<uint8_t> png;
    ASSERT_TRUE(encodePng(3, 2, bgra, png));
    auto decoded = decodePng(png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 3);
    EXPECT_EQ(decoded->height, 2);
    EXPECT_EQ(decoded->bgra, bgra);
    // A size of zero is refused, and so is 4 x 2, which needs 32 bytes where 24 are given.
    EXPECT_FALSE(encodePng(0, 2, bgra, png));
    EXPECT_FALSE(encodePng(4, 2, bgra, png)) << "fewer pixels than the size";
}

TEST(CursorShapes, NoServerGivesNothing) {
    setenv("DISPLAY", testsupport::deadDisplay, 1);
    // The reporter can be built with no server to talk to; the failure shows as null from next(),
    // even when forced.
    CursorShapeReporter reporter;
    EXPECT_TRUE(reporter.next(true).is_null());
    EXPECT_TRUE(reporter.next(false).is_null());
}

TEST(CursorShapes, AServerThatWentAwayIsLeftForTheNextOne) {
    Xvfb first("640x480x24");
    CursorShapeReporter reporter;
    {
        // The setter ends with this block, while the server still runs, which leaves the reporter
        // to meet the lost connection.
        CursorSetter setter;
        setter.show(setter.solid(8, 8, 0xFF0000FFu));
        ASSERT_TRUE(reporter.next(false).contains("png"));
    }
    first.stop();
    // Its number may go to another test's server in the moment between its end and the hold on it.
    setenv("DISPLAY", testsupport::deadDisplay, 1);
    // Losing the server has to come back as null. Xlib's default reaction to a broken connection
    // is to end the process.
    EXPECT_TRUE(reporter.next(false).is_null());
    EXPECT_TRUE(reporter.next(true).is_null());

    Xvfb second;
    ASSERT_TRUE(second.start("640x480x24"));
    // DISPLAY still names the dead display, so it has to be set to the new server before the
    // setter and the reporter connect.
    second.exportDisplay();
    CursorSetter setter;
    setter.show(setter.solid(8, 8, 0xFF0000FFu));
    // Still the old reporter, and a cursor that looks just like the one it sent from the first
    // server. What it remembers of that server must not make this one count as already sent.
    const nlohmann::json message = reporter.next(false);
    ASSERT_TRUE(message.contains("png"))
        << "the new server's cursor, whatever its serial: " << message.dump();
    EXPECT_EQ(imageOf(message).at(0, 0), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_TRUE(reporter.next(false).is_null());
}

TEST(CursorShapes, CursorsOfClientsThatHaveEndedAreRead) {
    Xvfb xvfb("640x480x24");
    // Theme cursors by name, whatever the machine's default theme.
    setenv("XCURSOR_THEME", "Adwaita", 1);
    CursorFiles files;
    // The reporter connects before the setters and stays after them.
    CursorShapeReporter reporter;
    const nlohmann::json initial = reporter.next(false);
    ASSERT_TRUE(initial.contains("png")) << initial.dump();
    struct Case {
        std::vector<std::string> xsetroot;
        int width, height; // 0: a theme cursor, of whatever size
        std::array<int, 4> topLeft;
    };
    // Each bitmap file is given twice, as shape and as mask, and the expected corner is the -fg
    // colour in BGRA order. The first and last cases have the same size and differ only in colour.
    const Case cases[] = {
        {{"-cursor", files.solid(16, 16), files.solid(16, 16), "-fg", "red", "-bg", "blue"},
         16,
         16,
         {0, 0, 255, 255}},
        {{"-cursor", files.solid(8, 24), files.solid(8, 24), "-fg", "#00ff00", "-bg", "blue"},
         8,
         24,
         {0, 255, 0, 255}},
        {{"-cursor_name", "hand2"}, 0, 0, {}},
        {{"-cursor_name", "xterm"}, 0, 0, {}},
        {{"-cursor", files.solid(16, 16), files.solid(16, 16), "-fg", "blue", "-bg", "red"},
         16,
         16,
         {255, 0, 0, 255}},
    };
    std::string previous = initial.value("png", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xsetroot[0] + " " + c.xsetroot[1]);
        std::vector<std::string> args{"xsetroot"};
        args.insert(args.end(), c.xsetroot.begin(), c.xsetroot.end());
        // run() gives xsetroot's exit status, so the client that made the cursor is gone by the
        // time the reporter looks.
        ASSERT_EQ(xvfb.run(args), 0);
        const nlohmann::json message = reporter.next(false);
        ASSERT_TRUE(message.contains("png")) << "one message with the new image: " << message.dump();
        // previous starts as the image from before the loop, so the first case is checked for a
        // change like the later ones.
        EXPECT_NE(message.value("png", ""), previous);
        previous = message.value("png", "");
        if (c.width) {
            EXPECT_EQ(message.value("w", 0), c.width);
            EXPECT_EQ(message.value("h", 0), c.height);
            EXPECT_EQ(imageOf(message).at(0, 0), c.topLeft);
        }
        EXPECT_TRUE(reporter.next(false).is_null()) << "once";
        EXPECT_EQ(reporter.next(true).value("png", ""), previous) << "force sends it again";
    }
}

TEST(CursorShapes, AnAnimatedCursorIsSentOnceAsItsFirstFrame) {
    Xvfb xvfb("640x480x24");
    setenv("XCURSOR_THEME", "Adwaita", 1);
    // Set by a client that stays, and by one that ends at once.
    std::optional<CursorSetter> setter(std::in_place);
    const std::function<void(const char*)> setters[] = {
        [&](const char* name) { setter->show(setter->named(name)); },
        [&](const char* name) {
            // ASSERT leaves only this lambda, not the test; the checks after each show() still
            // run.
            ASSERT_EQ(xvfb.run({"xsetroot", "-cursor_name", name}), 0);
        },
    };
    for (const auto& show : setters) {
        SCOPED_TRACE(&show == &setters[0] ? "a client that stays" : "xsetroot");
        show("left_ptr");
        // A new reporter for each way of setting the cursor, so that its count of transfers starts
        // afresh. It reports left_ptr first, which makes the watch a change.
        CursorShapeReporter reporter;
        ASSERT_TRUE(reporter.next(false).contains("png"));
        show("watch");
        // Rounds as the capture thread makes them, while the watch turns through its frames.
        std::vector<nlohmann::json> messages;
        // Two seconds with pauses of 16 ms allow up to about 125 rounds, so a transfer for each
        // round or frame would go well past the limit of 10 checked below.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            nlohmann::json message = reporter.next(false);
            if (!message.is_null()) messages.push_back(std::move(message));
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        // An ASSERT, because the checks below read messages[0].
        ASSERT_EQ(messages.size(), 1u) << nlohmann::json(messages).dump().substr(0, 300);
        EXPECT_FALSE(messages[0].contains("hidden"));
        EXPECT_GT(messages[0].value("w", 0), 1) << "a frame, not the animation's own blank cursor";
        EXPECT_GT(messages[0].value("h", 0), 1);
        EXPECT_LT(reporter.imageFetches(), 10) << "the frames cost no image transfer";

        show("left_ptr");
        // Leaving the animation is one change: the still cursor is sent once, with an image other
        // than the frame sent for the watch.
        const nlohmann::json still = reporter.next(false);
        ASSERT_TRUE(still.contains("png")) << still.dump();
        EXPECT_NE(still.value("png", ""), messages[0].value("png", ""));
        EXPECT_TRUE(reporter.next(false).is_null());
    }
}

TEST(CursorShapes, FramesOfAnAnimationAreToldFromOtherCursors) {
    const unsigned long watch = 11, leftPtr = 12;
    // One observation of the current cursor. A name of 0 stands for an unnamed cursor, which is
    // how the frames of an animation appear in these cases.
    struct Step {
        unsigned long serial, name;
        bool startsAnimation;
        bool sameCursor; // as a person sees it, as the step before
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Unnamed serials after an animation's start keep its identity until one comes round again. In
    // the third case 100, 101, 100 closes the cycle, so 200 is another cursor, and 201 is yet
    // another because 200 started no animation. Without a start before them, 30, 31 and 30 are
    // three changes.
    const Case cases[] = {
        {"frames after the animation's own cursor, round and round",
         {{5, leftPtr, false, false},
          {0, watch, false, false},
          {100, 0, false, true},
          {101, 0, false, true},
          {102, 0, false, true},
          {100, 0, false, true},
          {101, 0, false, true}}},
        {"a named cursor ends the animation",
         {{0, watch, false, false},
          {100, 0, false, true},
          {101, 0, false, true},
          {6, leftPtr, false, false}}},
        {"once the cycle came round, an unnamed serial outside it is another cursor",
         {{0, watch, false, false},
          {100, 0, false, true},
          {101, 0, false, true},
          {100, 0, false, true},
          {200, 0, false, false},
          {201, 0, false, false}}},
        {"the same cursor seen twice in a row counts once",
         {{0, watch, false, false}, {0, watch, false, true}, {100, 0, false, true}, {100, 0, false, true}}},
        {"a named blank cursor starts one too",
         {{7, leftPtr, false, false}, {8, watch, true, false}, {100, 0, false, true}, {101, 0, false, true}}},
        {"unnamed static cursors without an animation",
         {{30, 0, false, false}, {31, 0, false, false}, {30, 0, false, false}}},
        {"one animation after another",
         {{0, watch, false, false},
          {100, 0, false, true},
          {0, leftPtr, false, false},
          {300, 0, false, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CursorSequence sequence;
        uint64_t previous = sequence.identity();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            sequence.observe(step.serial, step.name, step.startsAnimation);
            // The first step has no step before it to compare with, so only its animation start is
            // checked.
            if (i > 0) {
                EXPECT_EQ(sequence.identity() == previous, step.sameCursor);
            }
            // A serial of 0 counts as a start by itself; a cursor with a serial of its own needs
            // the flag, as the named blank one with serial 8 does.
            EXPECT_EQ(sequence.atAnimationStart(), step.serial == 0 || step.startsAnimation);
            previous = sequence.identity();
        }
    }
}
