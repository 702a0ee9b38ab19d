// The kernel log. IOLog keeps what it is given, the format and a copy of its
// arguments, and formats it only when somebody reads the log: a test that
// asks for its lines, the echo, or a sink (the main job's log file). So a
// machine whose log nobody reads spends next to nothing on the trace lines
// its kernel writes, and a reader sees every line as vsnprintf would have
// written it.
//
// A line is the pieces one thread wrote up to a newline; the book keeps the
// last capacity() lines, each as its pieces until it is first read.
#include <IOKit/IOLib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sim/Clock.h>
#include <sim/KernelLog.h>

namespace {

// ---- formats

// What a conversion takes from the arguments.
enum class Kind : uint8_t { None, Int, Long, LongLong, Unsigned, ULong, ULongLong, Double, Pointer, String };

struct Item {
    // Literal text [begin, end) of the format, or a conversion [begin, end)
    // ("%-08lld") taking `kind`, after an int for each star.
    uint32_t begin = 0, end = 0;
    bool literal = true;
    Kind kind = Kind::None;
    char conversion = 0;
    uint8_t stars = 0;
    bool precisionStar = false;
    bool simple = false;  // flags only '-' and '0', no stars, no precision but for %s
    bool left = false, zero = false;
    int width = 0, precision = -1;
};

// A format as IOLog was given it, taken apart once. Formats are kept for
// good: the lines written with them refer to them.
struct Format {
    std::string text;
    std::vector<Item> items;
    bool lazy = true;       // every conversion is one the log can keep and format later
    unsigned newlines = 0;  // in its literal text
    bool endsLine = false;  // its last character is a newline of its own
};

// Takes `text` apart; a conversion the log does not keep (%n, %m, positional
// or wide arguments, long doubles, anything unknown) makes it not lazy.
void parse(Format& f) {
    const std::string& t = f.text;
    size_t i = 0;
    auto literal = [&](size_t begin, size_t end) {
        if (end > begin) f.items.push_back(Item{uint32_t(begin), uint32_t(end)});
    };
    size_t run = 0;
    while (i < t.size()) {
        if (t[i] != '%') {
            if (t[i] == '\n') ++f.newlines;
            ++i;
            continue;
        }
        literal(run, i);
        Item c;
        c.literal = false;
        c.begin = uint32_t(i);
        ++i;
        if (i < t.size() && t[i] == '%') {
            f.items.push_back(Item{uint32_t(i), uint32_t(i + 1)});  // "%%": one '%'
            run = ++i;
            continue;
        }
        bool otherFlags = false;
        while (i < t.size() && std::strchr("-+ #0'I", t[i])) {
            if (t[i] == '-')
                c.left = true;
            else if (t[i] == '0')
                c.zero = true;
            else
                otherFlags = true;
            ++i;
        }
        if (i < t.size() && t[i] == '*') {
            ++c.stars;
            ++i;
        } else {
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') c.width = c.width * 10 + (t[i++] - '0');
        }
        if (i < t.size() && t[i] == '$') f.lazy = false;  // positional
        if (i < t.size() && t[i] == '.') {
            ++i;
            c.precision = 0;
            if (i < t.size() && t[i] == '*') {
                ++c.stars;
                c.precisionStar = true;
                ++i;
            } else {
                while (i < t.size() && t[i] >= '0' && t[i] <= '9')
                    c.precision = c.precision * 10 + (t[i++] - '0');
            }
        }
        int longs = 0;
        bool size = false, other = false, narrow = false;
        while (i < t.size() && std::strchr("hlqjztL", t[i])) {
            if (t[i] == 'l')
                ++longs;
            else if (t[i] == 'q')
                longs = 2;
            else if (t[i] == 'j' || t[i] == 'z' || t[i] == 't')
                size = true;
            else if (t[i] == 'h')
                narrow = true;  // printf narrows the int: left to it
            else
                other = true;  // L
            ++i;
        }
        if (i >= t.size()) {
            f.lazy = false;
            break;
        }
        c.conversion = t[i++];
        c.end = uint32_t(i);
        const bool wide = size || longs >= 2;
        switch (c.conversion) {
            case 'd':
            case 'i':
                c.kind = wide ? Kind::LongLong : longs == 1 ? Kind::Long : Kind::Int;
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                c.kind = wide ? Kind::ULongLong : longs == 1 ? Kind::ULong : Kind::Unsigned;
                break;
            case 'c':
                c.kind = Kind::Int;
                if (longs) f.lazy = false;
                break;
            case 's':
                c.kind = Kind::String;
                if (longs) f.lazy = false;
                break;
            case 'p':
                c.kind = Kind::Pointer;
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                c.kind = Kind::Double;
                if (other) f.lazy = false;  // long double
                break;
            default:
                f.lazy = false;
        }
        if (other && c.kind != Kind::Double) f.lazy = false;
        c.simple = !otherFlags && !narrow && !c.stars && (c.precision < 0 || c.conversion == 's') &&
                   std::strchr("diuxXsc%p", c.conversion) &&
                   !(c.conversion == 'p' && (c.width || c.left || c.zero)) &&
                   !(c.conversion == 'c' && c.zero) && !(c.conversion == 's' && c.zero);
        f.items.push_back(c);
        run = i;
    }
    literal(run, t.size());
    f.endsLine = !t.empty() && t.back() == '\n' && !f.items.empty() && f.items.back().literal;
}

// The formats met so far, by where they were.
struct Formats {
    std::mutex m;
    std::unordered_map<const char*, Format*> byAddress;
    std::vector<std::unique_ptr<Format>> all;  // also those an address no longer names
};
Formats& formats() {
    static Formats* f = new Formats;
    return *f;
}
constexpr size_t kMaxFormats = 16384;  // past this, pieces are formatted at once

Format* formatFor(const char* format) {
    Formats& fs = formats();
    std::lock_guard<std::mutex> g(fs.m);
    auto it = fs.byAddress.find(format);
    if (it != fs.byAddress.end() && it->second->text == format) return it->second;
    if (fs.all.size() >= kMaxFormats) return nullptr;
    fs.all.push_back(std::make_unique<Format>());
    Format* f = fs.all.back().get();
    f->text = format;
    parse(*f);
    fs.byAddress[format] = f;
    return f;
}

// ---- pieces

// A line's pieces, one after the other: a tag byte, then for text its length
// and bytes, for a kept piece its Format* and the arguments (8 bytes each; a
// string as its length, or ~0 for null, and its bytes).
enum : uint8_t { kText = 1, kKept = 2 };
constexpr uint32_t kNullString = ~0u;

// Pieces are bytes in a string: appending to one is cheap.
using Bytes = std::string;

void put(Bytes& b, const void* p, size_t n) {
    if (b.capacity() < b.size() + n)
        b.reserve(std::max<size_t>(128, 2 * (b.size() + n)));  // a line's worth at once
    b.append(static_cast<const char*>(p), n);
}
template <typename T>
void putValue(Bytes& b, T v) {
    put(b, &v, sizeof v);
}
template <typename T>
T take(const uint8_t*& p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

void putText(Bytes& b, const char* text, size_t n) {
    b.push_back(char(kText));
    putValue(b, uint32_t(n));
    put(b, text, n);
}

// Copies the arguments `f` takes; returns whether the piece ends a line and
// sets `inner` when a newline comes from an argument or before the end.
bool capture(Bytes& b, const Format& f, va_list args, bool& inner) {
    b.push_back(char(kKept));
    putValue(b, &f);
    inner = f.newlines > (f.endsLine ? 1u : 0u);
    for (const Item& c : f.items) {
        if (c.literal) continue;
        int starPrecision = -1;
        for (unsigned s = 0; s < c.stars; ++s) {
            const int v = va_arg(args, int);
            if (c.precisionStar && s + 1 == c.stars) starPrecision = v;
            putValue(b, int64_t(v));
        }
        switch (c.kind) {
            case Kind::None:
                break;
            case Kind::Int: {
                const int v = va_arg(args, int);
                if (c.conversion == 'c' && char(v) == '\n') inner = true;
                putValue(b, int64_t(v));
                break;
            }
            case Kind::Long:
                putValue(b, int64_t(va_arg(args, long)));
                break;
            case Kind::LongLong:
                putValue(b, int64_t(va_arg(args, long long)));
                break;
            case Kind::Unsigned:
                putValue(b, uint64_t(va_arg(args, unsigned)));
                break;
            case Kind::ULong:
                putValue(b, uint64_t(va_arg(args, unsigned long)));
                break;
            case Kind::ULongLong:
                putValue(b, uint64_t(va_arg(args, unsigned long long)));
                break;
            case Kind::Double:
                putValue(b, va_arg(args, double));
                break;
            case Kind::Pointer:
                putValue(b, va_arg(args, void*));
                break;
            case Kind::String: {
                const char* s = va_arg(args, const char*);
                if (!s) {
                    putValue(b, kNullString);
                    break;
                }
                // A precision bounds what is read: the string need not end within it.
                const int bound = c.precisionStar ? starPrecision : c.precision;
                const size_t n = bound >= 0 ? strnlen(s, size_t(bound)) : std::strlen(s);
                if (std::memchr(s, '\n', n)) inner = true;
                putValue(b, uint32_t(n));
                put(b, s, n);
                break;
            }
        }
    }
    return f.endsLine;
}

// ---- formatting

void pad(std::string& out, int n) {
    if (n > 0) out.append(size_t(n), ' ');
}

// One conversion of the simple kind, as printf writes it.
void formatSimple(std::string& out, const Item& c, const uint8_t*& p) {
    char digits[24];
    char* end = digits;
    bool negative = false;
    switch (c.conversion) {
        case 'd':
        case 'i': {
            const int64_t v = take<int64_t>(p);
            const int64_t narrowed = c.kind == Kind::Int    ? int64_t(int(v))
                                     : c.kind == Kind::Long ? int64_t(long(v))
                                                            : v;
            negative = narrowed < 0;
            const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(narrowed) : uint64_t(narrowed);
            end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            const uint64_t v = take<uint64_t>(p);
            end = std::to_chars(digits, digits + sizeof digits, v, c.conversion == 'u' ? 10 : 16).ptr;
            if (c.conversion == 'X')
                for (char* q = digits; q < end; ++q)
                    if (*q >= 'a') *q = char(*q - 'a' + 'A');
            break;
        }
        case 'c': {
            const char ch = char(take<int64_t>(p));
            if (!c.left) pad(out, c.width - 1);
            out.push_back(ch);
            if (c.left) pad(out, c.width - 1);
            return;
        }
        case 's': {
            const uint32_t n = take<uint32_t>(p);
            const char* s = reinterpret_cast<const char*>(p);
            p += n;
            const size_t shown = c.precision >= 0 ? std::min<size_t>(n, size_t(c.precision)) : n;
            if (!c.left) pad(out, c.width - int(shown));
            out.append(s, shown);
            if (c.left) pad(out, c.width - int(shown));
            return;
        }
        case 'p': {
            const auto v = reinterpret_cast<uintptr_t>(take<void*>(p));
            if (!v) {
                out += "(nil)";
                return;
            }
            out += "0x";
            end = std::to_chars(digits, digits + sizeof digits, uint64_t(v), 16).ptr;
            out.append(digits, end);
            return;
        }
        default:
            return;
    }
    const int length = int(end - digits) + (negative ? 1 : 0);
    if (c.left) {
        if (negative) out.push_back('-');
        out.append(digits, end);
        pad(out, c.width - length);
    } else if (c.zero) {
        if (negative) out.push_back('-');
        if (c.width > length) out.append(size_t(c.width - length), '0');
        out.append(digits, end);
    } else {
        pad(out, c.width - length);
        if (negative) out.push_back('-');
        out.append(digits, end);
    }
}

// Any other conversion, through snprintf with its own spec and argument.
void formatOther(std::string& out, const Format& f, const Item& c, const uint8_t*& p) {
    const std::string spec = f.text.substr(c.begin, c.end - c.begin);
    int stars[2] = {0, 0};
    for (unsigned s = 0; s < c.stars; ++s) stars[s] = int(take<int64_t>(p));
    char small[128];
    auto print = [&](auto value) {
        int n = 0;
        if (c.stars == 2)
            n = std::snprintf(small, sizeof small, spec.c_str(), stars[0], stars[1], value);
        else if (c.stars == 1)
            n = std::snprintf(small, sizeof small, spec.c_str(), stars[0], value);
        else
            n = std::snprintf(small, sizeof small, spec.c_str(), value);
        if (n < 0) return;
        if (size_t(n) < sizeof small) {
            out.append(small, size_t(n));
            return;
        }
        std::string big(size_t(n) + 1, '\0');
        if (c.stars == 2)
            std::snprintf(big.data(), big.size(), spec.c_str(), stars[0], stars[1], value);
        else if (c.stars == 1)
            std::snprintf(big.data(), big.size(), spec.c_str(), stars[0], value);
        else
            std::snprintf(big.data(), big.size(), spec.c_str(), value);
        out.append(big.data(), size_t(n));
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    switch (c.kind) {
        case Kind::Int:
            print(int(take<int64_t>(p)));
            break;
        case Kind::Long:
            print(long(take<int64_t>(p)));
            break;
        case Kind::LongLong:
            print(static_cast<long long>(take<int64_t>(p)));
            break;
        case Kind::Unsigned:
            print(unsigned(take<uint64_t>(p)));
            break;
        case Kind::ULong:
            print(static_cast<unsigned long>(take<uint64_t>(p)));
            break;
        case Kind::ULongLong:
            print(static_cast<unsigned long long>(take<uint64_t>(p)));
            break;
        case Kind::Double:
            print(take<double>(p));
            break;
        case Kind::Pointer:
            print(take<void*>(p));
            break;
        case Kind::String: {
            const uint32_t n = take<uint32_t>(p);
            if (n == kNullString) {
                print(static_cast<const char*>(nullptr));
                break;
            }
            const std::string s(reinterpret_cast<const char*>(p), n);
            p += n;
            print(s.c_str());
            break;
        }
        case Kind::None:
            break;
    }
#pragma GCC diagnostic pop
}

bool peekNull(const uint8_t* p) {
    uint32_t n;
    std::memcpy(&n, p, sizeof n);
    return n == kNullString;
}

// A kept piece: the format's text with its conversions.
void formatKept(std::string& out, const Format& f, const uint8_t*& p) {
    for (const Item& c : f.items) {
        if (c.literal) {
            out.append(f.text.data() + c.begin, c.end - c.begin);
        } else if (c.simple && !(c.kind == Kind::String && peekNull(p))) {
            formatSimple(out, c, p);
        } else {
            formatOther(out, f, c, p);
        }
    }
}

// The text of a line's pieces.
void formatLine(const Bytes& pieces, std::string& out) {
    out.clear();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pieces.data());
    const uint8_t* end = p + pieces.size();
    while (p < end) {
        const uint8_t tag = *p++;
        if (tag == kText) {
            const uint32_t n = take<uint32_t>(p);
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        } else {
            const Format* f = take<const Format*>(p);
            formatKept(out, *f, p);
        }
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
}

// ---- the book

struct Line {
    Bytes pieces;
    std::string text;
    bool formatted = false;
};

struct LogBook {
    std::mutex m;
    std::vector<Line> ring;  // capacity() lines; the oldest at `head`
    size_t head = 0, size = 0;
    size_t capacity = 20000;
    unsigned long long total = 0;
    bool echo = false;
    void (*sink)(const std::string&) = nullptr;

    Line& at(size_t i) { return ring[(head + i) % ring.size()]; }
    const std::string& text(Line& l) {
        if (!l.formatted) {
            formatLine(l.pieces, l.text);
            l.formatted = true;
            l.pieces.clear();
        }
        return l.text;
    }
    // Keeps the most recent `n` lines.
    void resize(size_t n) {
        std::vector<Line> kept;
        const size_t keep = std::min(size, n);
        kept.reserve(n);
        for (size_t i = size - keep; i < size; ++i) kept.push_back(std::move(at(i)));
        kept.resize(n);
        ring = std::move(kept);
        head = 0;
        size = keep;
        capacity = n;
    }
};
LogBook& logBook() {
    static LogBook* b = new LogBook;
    return *b;
}

// What a thread writes with: the pieces of the line it is writing (pieces
// from separate IOLog calls of one thread join into one line, so concurrent
// writers never split each other's lines), the formats it used last, and the
// text of a line for the echo and the sink.
struct Writer {
    Bytes pieces;
    struct Seen {
        const char* address = nullptr;
        Format* format = nullptr;
    };
    Seen seen[64];
    std::string shown;
};
sim::ThreadLocal<Writer> tWriter;

Format* formatFor(Writer& w, const char* format) {
    Writer::Seen& s = w.seen[(reinterpret_cast<uintptr_t>(format) >> 3) % 64];
    if (s.address == format && std::strcmp(s.format->text.c_str(), format) == 0) return s.format;
    Format* f = formatFor(format);
    if (f) s = {format, f};
    return f;
}

void commitLine(Writer& w) {
    Bytes& pieces = w.pieces;
    std::string& shown = w.shown;
    LogBook& b = logBook();
    void (*sink)(const std::string&) = nullptr;
    bool echo = false;
    {
        std::lock_guard<std::mutex> g(b.m);
        ++b.total;
        sink = b.sink;
        echo = b.echo;
        if (b.capacity == 0 && !sink && !echo) {  // nobody reads it
            pieces.clear();
            return;
        }
        if (b.capacity > 0) {
            if (b.ring.size() != b.capacity) b.resize(b.capacity);
            Line* slot;
            if (b.size < b.capacity) {
                slot = &b.at(b.size++);
            } else {  // full: the newest takes the place of the oldest
                slot = &b.ring[b.head];
                b.head = (b.head + 1) % b.capacity;
            }
            slot->pieces.swap(pieces);  // the thread gets the old buffer back to write in
            slot->formatted = false;
            if (sink || echo) shown = b.text(*slot);
        } else {
            formatLine(pieces, shown);
        }
    }
    pieces.clear();
    if (echo) std::fprintf(stdout, "%s\n", shown.c_str());
    if (sink) sink(shown);
}

}  // namespace

void IOLogv(const char* format, va_list args) {
    if (!format) return;
    Writer& w = *tWriter;
    Bytes& partial = w.pieces;
    const Format* f = formatFor(w, format);
    if (f && f->lazy) {
        va_list copy;
        va_copy(copy, args);
        bool inner = false;
        const size_t mark = partial.size();
        const bool ends = capture(partial, *f, copy, inner);
        va_end(copy);
        if (!inner) {
            if (ends) commitLine(w);
            return;
        }
        // A newline inside the piece: its text, split into lines.
        const Bytes piece = partial.substr(mark);
        partial.resize(mark);
        std::string text;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(piece.data()) + 1;
        formatKept(text, *take<const Format*>(p), p);
        size_t at = 0, nl;
        while ((nl = text.find('\n', at)) != std::string::npos) {
            putText(partial, text.data() + at, nl - at);
            commitLine(w);
            at = nl + 1;
        }
        if (at < text.size()) putText(partial, text.data() + at, text.size() - at);
        return;
    }
    // A format the log does not keep: its text now.
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string text;
    if (size_t(n) < sizeof small) {
        text.assign(small, size_t(n));
    } else {
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(size_t(n));
    }
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
        putText(partial, text.data() + at, nl - at);
        commitLine(w);
        at = nl + 1;
    }
    if (at < text.size()) putText(partial, text.data() + at, text.size() - at);
}

void IOLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    IOLogv(format, args);
    va_end(args);
}

namespace sim {

std::vector<std::string> KernelLog::lines() {
    LogBook& b = logBook();
    std::lock_guard<std::mutex> g(b.m);
    std::vector<std::string> out;
    out.reserve(b.size);
    for (size_t i = 0; i < b.size; ++i) out.push_back(b.text(b.at(i)));
    return out;
}

std::vector<std::string> KernelLog::linesContaining(const std::string& text) {
    LogBook& b = logBook();
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(b.m);
    for (size_t i = 0; i < b.size; ++i)
        if (b.text(b.at(i)).find(text) != std::string::npos) out.push_back(b.text(b.at(i)));
    return out;
}

bool KernelLog::contains(const std::string& text) {
    LogBook& b = logBook();
    std::lock_guard<std::mutex> g(b.m);
    for (size_t i = 0; i < b.size; ++i)
        if (b.text(b.at(i)).find(text) != std::string::npos) return true;
    return false;
}

size_t KernelLog::count() {
    std::lock_guard<std::mutex> g(logBook().m);
    return logBook().size;
}

unsigned long long KernelLog::totalLines() {
    std::lock_guard<std::mutex> g(logBook().m);
    return logBook().total;
}

void KernelLog::clear() {
    LogBook& b = logBook();
    std::lock_guard<std::mutex> g(b.m);
    for (size_t i = 0; i < b.size; ++i) {
        Line& l = b.at(i);
        l.pieces.clear();
        l.text.clear();
        l.formatted = false;
    }
    b.head = b.size = 0;
}

size_t KernelLog::capacity() {
    std::lock_guard<std::mutex> g(logBook().m);
    return logBook().capacity;
}

void KernelLog::setCapacity(size_t lines) {
    std::lock_guard<std::mutex> g(logBook().m);
    logBook().resize(lines);
}

void KernelLog::setEcho(bool echo) {
    std::lock_guard<std::mutex> g(logBook().m);
    logBook().echo = echo;
}

void KernelLog::setSink(void (*sink)(const std::string&)) {
    std::lock_guard<std::mutex> g(logBook().m);
    logBook().sink = sink;
}

}  // namespace sim
