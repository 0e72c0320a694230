#include "tools/terminal/output.h"

#include "platform/platform.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace {

constexpr char recordSeparator = '\x1e';

bool readInt64(std::string_view text, int64_t& value) {
    int64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    value = parsed;
    return true;
}

// Where a multi-byte character at the end of text starts, complete or not; text.size() when the
// last character is a single byte.
std::size_t trailingCharacterStart(const std::string& text) {
    std::size_t i = text.size();
    for (int back = 0; back < 4 && i > 0; ++back) {
        const auto byte = static_cast<unsigned char>(text[i - 1]);
        if (byte < 0x80) return text.size();
        --i;
        if (byte >= 0xC0) return i;
    }
    return text.size();
}

} // namespace

ShellOutput::ShellOutput(std::string nonce)
    : readyPrefix_(std::string(1, recordSeparator) + "TVREADY" + nonce),
      endPrefix_(std::string(1, recordSeparator) + "TVEND" + nonce) {}

void ShellOutput::feed(std::string_view bytes, int64_t nowMs) {
    now_ = nowMs;
    lastData_ = nowMs;
    line_.append(bytes);
    const std::size_t lastBreak = line_.rfind('\n');
    const std::size_t end = lastBreak == std::string::npos ? 0 : lastBreak + 1;
    std::size_t start = 0;
    // The next separator and CR, looked for again only once passed, so that the buffer is read once.
    std::size_t nextSeparator = line_.find(recordSeparator), nextCr = line_.find('\r');
    while (start < end) {
        if (nextSeparator < start) nextSeparator = line_.find(recordSeparator, start);
        if (nextCr < start) nextCr = line_.find('\r', start);
        // Lines without a record separator or a CR need no look of their own: they go out as a run.
        const std::size_t special = std::min(nextSeparator, nextCr);
        if (special >= end) {
            appendPlainLines(start, end);
            break;
        }
        const std::size_t lineStart = line_.rfind('\n', special);
        const std::size_t plainEnd =
            lineStart == std::string::npos || lineStart < start ? start : lineStart + 1;
        appendPlainLines(start, plainEnd);
        const std::size_t lf = line_.find('\n', special);
        handleLine(line_.substr(plainEnd, lf - plainEnd));
        start = lf + 1;
    }
    line_.erase(0, end);
    if (line_.size() > lineCap) movePartial(false);
    // Output that keeps coming goes out on time too, not only in passes with nothing to read.
    if (!out_.empty() && nowMs - outSince_ >= batchMs) flush();
}

void ShellOutput::idle(int64_t nowMs) {
    now_ = nowMs;
    if (!line_.empty() && line_[0] != recordSeparator && nowMs - lastData_ >= partialMs) movePartial(true);
    if (!out_.empty() && nowMs - outSince_ >= batchMs) flush();
}

void ShellOutput::finish() {
    if (!line_.empty()) handleLine(std::exchange(line_, {}));
    flush();
}

std::vector<ShellEvent> ShellOutput::take() {
    return std::exchange(events_, {});
}

std::size_t ShellOutput::markerStart() const {
    const std::size_t separator = line_.rfind(recordSeparator);
    if (separator == std::string::npos || line_.size() - separator > lineCap) return line_.size();
    const std::string_view tail = std::string_view(line_).substr(separator);
    for (const std::string& prefix : {readyPrefix_, endPrefix_})
        if (tail.substr(0, prefix.size()) == std::string_view(prefix).substr(0, tail.size()))
            return separator;
    return line_.size();
}

void ShellOutput::movePartial(bool keepRecordSeparator) {
    std::size_t keep = std::min(trailingCharacterStart(line_), markerStart());
    if (keepRecordSeparator) keep = std::min(keep, line_.find(recordSeparator));
    if (keep == 0) return;
    append(line_.substr(0, keep));
    line_.erase(0, keep);
}

void ShellOutput::handleLine(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = repairUtf8(line);
    if (line.rfind(readyPrefix_, 0) == 0) {
        const std::string rest = line.substr(readyPrefix_.size());
        ShellEvent ready;
        ready.kind = ShellEvent::Ready;
        // " 1 /home/ann|ann": the blank after the nonce, the mode digit, a blank, folder|user.
        ready.admin = rest.size() > 1 && rest[1] == '1';
        const std::string tail = rest.size() > 3 ? rest.substr(3) : std::string();
        const std::size_t bar = tail.rfind('|');
        ready.cwd = tail.substr(0, bar);
        if (bar != std::string::npos) ready.user = tail.substr(bar + 1);
        flush();
        events_.push_back(std::move(ready));
        return;
    }
    const std::size_t marker = line.find(endPrefix_);
    if (marker == std::string::npos) {
        append(line + "\n");
        return;
    }
    // A command that printed no final line break leaves its last text in front of the marker.
    if (marker > 0) append(line.substr(0, marker));
    std::string_view rest = std::string_view(line).substr(marker + endPrefix_.size());
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    ShellEvent end;
    end.kind = ShellEvent::End;
    const std::size_t first = rest.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
    if (readInt64(rest.substr(0, first), end.seq) && first != std::string_view::npos) {
        if (!readInt64(rest.substr(first + 1, second == std::string_view::npos ? second : second - first - 1),
                       end.exit))
            end.exit = 0;
    } else {
        end.seq = -1;
    }
    if (second != std::string_view::npos) {
        end.hasCwd = true;
        end.cwd = std::string(rest.substr(second + 1));
    }
    flush();
    events_.push_back(std::move(end));
}

void ShellOutput::appendPlainLines(std::size_t start, std::size_t end) {
    // Cut where appending line by line would have sent a batch: at the first line end that brings
    // the batch to its size. The batch's repair at the flush makes each line's own repair.
    while (start < end) {
        const std::size_t room = batchBytes - std::min(out_.size(), batchBytes - 1);
        const std::size_t lf = line_.find('\n', std::min(start + room - 1, end - 1));
        const std::size_t cut = std::min(lf + 1, end);
        append(std::string_view(line_).substr(start, cut - start));
        start = cut;
    }
}

void ShellOutput::append(std::string_view text) {
    if (out_.empty()) outSince_ = now_;
    out_ += text;
    if (out_.size() >= batchBytes) flush();
}

void ShellOutput::flush() {
    if (out_.empty()) return;
    ShellEvent text;
    text.text = repairUtf8(std::exchange(out_, {}));
    events_.push_back(std::move(text));
}
