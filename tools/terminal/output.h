// The shell's output stream cut into lines, marker lines and batches of text for the viewer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ShellEvent {
    enum Kind { Text, Ready, End } kind = Text;
    std::string text; // Text: output (valid UTF-8)
    bool admin = false;
    std::string cwd, user; // Ready: both; End: cwd, empty when the line carried none
    bool hasCwd = false;
    int64_t seq = -1, exit = 0;
};

class ShellOutput {
public:
    static constexpr std::size_t batchBytes = 16384;
    static constexpr int64_t batchMs = 100;
    static constexpr int64_t partialMs = 300;
    static constexpr std::size_t lineCap = 1 << 20; // bytes without a line break before they go out

    explicit ShellOutput(std::string nonce);

    // Bytes read from the pipe at nowMs.
    void feed(std::string_view bytes, int64_t nowMs);
    // A pass with nothing to read: partial lines after a pause, batches that waited long enough.
    void idle(int64_t nowMs);
    // The pipe ended: what is left goes out.
    void finish();
    std::vector<ShellEvent> take();

private:
    void handleLine(std::string line);
    void append(std::string_view text);
    // Whole lines of line_ from start to end, none with a record separator or a CR.
    void appendPlainLines(std::size_t start, std::size_t end);
    void flush();
    // Moves the front of the line buffer out, keeping back a trailing multi-byte character, a marker
    // of ours that has begun, and with keepRecordSeparator anything from a record separator on.
    void movePartial(bool keepRecordSeparator);
    // Where a marker of ours begins in the line buffer's last part (begun, or with more after it, short
    // of the cap), else the buffer's size.
    std::size_t markerStart() const;

    std::string readyPrefix_, endPrefix_;
    std::string line_, out_;
    int64_t now_ = 0, lastData_ = 0, outSince_ = 0;
    std::vector<ShellEvent> events_;
};
