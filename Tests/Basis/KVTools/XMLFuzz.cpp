// Any text: the reader stops where it must and keeps a tree that the writer
// writes and the reader reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "XML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* text = static_cast<char*>(std::malloc(size + 1));
    if (!text) return 0;
    if (size) std::memcpy(text, data, size);
    text[size] = 0;
    XML::Doc doc;
    doc.load(KVString(text));
    std::free(text);

    KVString written;
    doc.buildXML(written);
    XML::Doc again(written);
    KVString rewritten;
    again.buildXML(rewritten);
    if (written.strcmp(rewritten) != 0) std::abort();
    return 0;
}
