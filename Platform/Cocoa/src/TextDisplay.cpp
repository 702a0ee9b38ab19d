// The windows in text: a snapshot dump, a character rendering, and the
// display that prints the rendering whenever a window looks different.
#include <sim/Cocoa.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace sim {

namespace {

// Turns window snapshots into text in two forms: a dump with one line per view, and a picture
// drawn on a grid of character cells inside a frame. The display class draws that picture each
// time it is shown a visible window, but writes it only when it differs from the picture last kept
// under the same title. Closing a window drops the kept picture. Text is measured and clipped in
// characters and stored one character per cell, which keeps the right border aligned when
// characters take several bytes.
constexpr double kPointsPerColumn = 8;
constexpr double kPointsPerRow = 25;

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The result holds at least one line: empty text gives one empty line. A trailing newline adds
// none, so "a\n" gives one line and "a\n\nb" gives three.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    if (lines.empty()) lines.emplace_back();
    return lines;
}

// Characters, not bytes, so that a multi-byte character takes one column.
size_t columns(const std::string& s) {
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9
    // count as one column.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string firstColumns(const std::string& s, size_t n) {
    size_t count = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // The test runs only at the start of a character, so the last kept character retains
            // all its bytes. With n = 1, the bytes C3 A9 61 are cut after A9.
            if (count == n) break;
            ++count;
        }
    }
    return s.substr(0, i);
}

// Puts the text at a column of a row made of single-column cells.
void put(std::vector<std::vector<std::string>>& grid, size_t row, size_t column, const std::string& text) {
    // Text outside the grid is dropped, not wrapped; the loop below cuts it at the right edge in
    // the same way.
    if (row >= grid.size()) return;
    std::vector<std::string>& cells = grid[row];
    size_t c = column;
    for (size_t i = 0; i < text.size() && c < cells.size();) {
        size_t len = 1;
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes the character has: E2 takes the second branch and
        // gives 3.
        if (b >= 0xF0)
            len = 4;
        else if (b >= 0xE0)
            len = 3;
        else if (b >= 0xC0)
            len = 2;
        cells[c++] = text.substr(i, len);
        i += len;
    }
}

}  // namespace

std::string describeSnapshot(const WindowSnapshot& w) {
    std::string out = "window \"" + w.title + "\" " + number(w.contentRect.size.width) + "x" +
                      number(w.contentRect.size.height) + (w.visible ? " shown" : " hidden") + "\n";
    for (const ViewSnapshot& v : w.views) {
        std::string text;
        // Newlines are escaped so that each view stays on one line of the dump.
        for (char c : v.text) text += c == '\n' ? std::string("\\n") : std::string(1, c);
        out += "  " + v.className + " " + v.identifier + " (" + number(v.frame.origin.x) + "," +
               number(v.frame.origin.y) + " " + number(v.frame.size.width) + "x" +
               number(v.frame.size.height) + ") " + (v.hidden ? "hidden" : "shown") + " " +
               (v.enabled ? "enabled" : "disabled") + " \"" + text + "\"\n";
    }
    return out;
}

std::string renderText(const WindowSnapshot& w) {
    const double width = w.contentRect.size.width, height = w.contentRect.size.height;
    // Rounding up gives a partly covered column its own cell: 100 points / 8 = 12.5, so 13
    // columns.
    const size_t cols = size_t(std::ceil(width / kPointsPerColumn));
    const size_t rows = size_t(std::ceil(height / kPointsPerRow));
    std::vector<std::vector<std::string>> grid(rows, std::vector<std::string>(cols, " "));
    for (const ViewSnapshot& v : w.views) {
        if (v.hidden) continue;
        // View frames count y upwards from the bottom, while rows count down from the top. In a
        // window 200 high, a view at y 150 with height 25 has top 25 and lands in row 1.
        const double top = height - (v.frame.origin.y + v.frame.size.height);
        // Clamping comes before the cast because converting a negative double to size_t is
        // undefined.
        const size_t row = size_t(std::max(0.0, std::round(top / kPointsPerRow)));
        const size_t column = size_t(std::max(0.0, std::round(v.frame.origin.x / kPointsPerColumn)));
        const size_t room = size_t(std::max(1.0, std::floor(v.frame.size.width / kPointsPerColumn)));
        if (v.className == "NSButton") {
            std::string label = v.enabled ? "[ " + v.text + " ]" : "[-" + v.text + "-]";
            const size_t n = columns(label);
            // A label that fills or exceeds its room starts at the view's column and is not
            // clipped to the view. In 10 columns, "[ OK ]" takes 6 and is moved right by 2.
            const size_t at = n < room ? column + (room - n) / 2 : column;
            put(grid, row, at, label);
            continue;
        }
        std::vector<std::string> lines = linesOf(v.text);
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string line = firstColumns(lines[i], room);
            const size_t n = columns(line);
            size_t at = column;
            // The line was cut to room characters above, so room - n cannot wrap below zero.
            if (v.alignment == NSRightTextAlignment) at = column + room - n;
            if (v.alignment == NSCenterTextAlignment) at = column + (room - n) / 2;
            put(grid, row + i, at, line);
        }
    }
    std::string out = "+-- " + w.title + " ";
    const size_t headed = columns(out);
    // The heading already includes the left corner, hence cols + 1. A title that is too long adds
    // no dashes and pushes the corner outwards.
    for (size_t i = headed; i < cols + 1; ++i) out += "-";
    out += "+\n";
    for (const auto& cells : grid) {
        out += "|";
        for (const std::string& c : cells) out += c;
        out += "|\n";
    }
    out += "+";
    for (size_t i = 0; i < cols; ++i) out += "-";
    out += "+\n";
    return out;
}

namespace {

class TextDisplay : public CocoaDisplay {
  public:
    explicit TextDisplay(FILE* out) : m_out(out) {}
    void show(const WindowSnapshot& window) override {
        // Returning here leaves the kept picture alone, so a window that is hidden and shown again
        // unchanged prints nothing.
        if (!window.visible) return;
        std::string text = renderText(window);
        // A new title starts with an empty string, which differs from any rendering because the
        // frame is always drawn.
        std::string& last = m_last[window.title];
        if (text == last) return;
        last = text;
        std::fputs(text.c_str(), m_out);
        std::fflush(m_out);
    }
    void closed(const std::string& title) override {
        // Without this, a later window with the same title and look would not be printed.
        m_last.erase(title);
        std::fprintf(m_out, "(window \"%s\" closed)\n", title.c_str());
        std::fflush(m_out);
    }

  private:
    // Borrowed: this class does not close it, so the stream must outlive the display.
    FILE* m_out;
    std::map<std::string, std::string> m_last;
};

}  // namespace

std::shared_ptr<CocoaDisplay> makeTextDisplay(FILE* out) {
    return std::make_shared<TextDisplay>(out);
}

}  // namespace sim
