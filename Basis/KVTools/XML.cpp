/*
 * Keeps a document as a tree of named nodes with attributes, reads it from text and writes it
 * back. Parsing packs a copy of the text, and the reader walks that copy with one cursor, m_p,
 * adding each element to its parent; readElement and readContent call each other to follow the
 * nesting. A step that returns false ends the whole reading. Attribute values are plain in memory:
 * postStreaming decodes them when they are read, and preStreaming encodes them when buildXML
 * writes them.
 */
#include "XML.h"

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace XML {

// ---- escaping ----

void preStreaming(KVString& text) {
    // The ampersand goes first: done last, it would also hit the ones in the entities just
    // written, and "<" would end as "&amp;lt;".
    text.replace("&", "&amp;");
    text.replace("'", "&apos;");
    text.replace(">", "&gt;");
    text.replace("<", "&lt;");
    text.replace("\"", "&quot;");
}

void postStreaming(KVString& text) {
    text.replace("&quot;", "\"");
    text.replace("&lt;", "<");
    text.replace("&gt;", ">");
    text.replace("&apos;", "'");
    text.replace("&amp;", "&");  // last: "&amp;lt;" comes back as "&lt;"
}

// ---- Attribute ----

Attribute::Attribute(const char* name) : m_name(name) {}
Attribute::Attribute(const char* name, const char* value) : m_name(name), m_value(value) {}
Attribute::Attribute(const char* name, bool value) : m_name(name) {
    setValue(value);
}
Attribute::Attribute(const char* name, int value) : m_name(name) {
    setValue(value);
}
Attribute::Attribute(const char* name, float value) : m_name(name) {
    setValue(value);
}

void Attribute::setValue(bool value) {
    m_value.assign(value ? "1" : "0");
}
void Attribute::setValue(int value) {
    m_value.printf("%d", value);
}
void Attribute::setValue(unsigned int value) {
    m_value.printf("%u", value);
}
void Attribute::setValue(float value) {
    // Seven significant digits with an exponent: 0.5 is stored as 5.000000e-01.
    m_value.printf("%e", double(value));
}

long Attribute::getValueLong() const {
    return std::strtol(m_value, nullptr, 10);
}
unsigned long Attribute::getValueULong() const {
    return std::strtoul(m_value, nullptr, 10);
}
bool Attribute::getValueBool() const {
    // The text must start with a nonzero number to be true: "1" and "-2" are, while "0", "true"
    // and an empty value are not.
    return getValueLong() != 0;
}
float Attribute::getValueFloat() const {
    return std::strtof(m_value, nullptr);
}

void Attribute::buildXML(KVString& out) const {
    if (m_name.isEmpty()) return;
    // Escaped in a copy: m_value stays plain, so writing twice does not escape twice.
    KVString value(m_value);
    preStreaming(value);
    out += " ";
    out += m_name;
    out += "=\"";
    out += value;
    out += "\"";
}

// ---- Node ----

Node::Node(Doc* doc) : m_doc(doc) {}
Node::Node(Doc* doc, const char* name) : m_doc(doc), m_name(name) {}
Node::Node(Doc* doc, const KVString& name) : m_doc(doc), m_name(name) {}

// The result tells the reader whether to go on. A plain node refuses a "<?" header; Doc has its
// own version that accepts it.
bool Node::onTagHeader(const KVString&) {
    return false;
}
bool Node::onTagComment(const KVString&) {
    return true;
}

Node* Node::getNode(int index) const {
    return static_cast<Node*>(m_nodes.atPos(index));
}

// Returns the first match and ignores case, while the KVString form below compares bytes: with a
// child "Item", the C string "item" finds it and the KVString "item" does not. getOrCreateNode
// follows the same split, so the argument's type decides whether a second node appears.
Node* Node::getNode(const char* name) const {
    for (int i = 0; i < m_nodes.count(); ++i) {
        Node* n = getNode(i);
        if (n && cfStricmp(n->m_name, name) == 0) return n;
    }
    return nullptr;
}

Node* Node::getNode(const KVString& name) const {
    for (int i = 0; i < m_nodes.count(); ++i) {
        Node* n = getNode(i);
        if (n && n->m_name == name) return n;
    }
    return nullptr;
}

Node* Node::getOrCreateNode(const char* name) {
    Node* n = getNode(name);
    return n ? n : addNode(name);
}

Node* Node::getOrCreateNode(const KVString& name) {
    Node* n = getNode(name);
    return n ? n : addNode(name);
}

Node* Node::addNode(Node* node) {
    // A null result means nothing was added: the node was null, already listed here, or could not
    // be appended. Its m_doc changes only on success.
    if (!node || m_nodes.findSame(node)) return nullptr;
    if (!m_nodes.add(node)) return nullptr;
    node->m_doc = m_doc;
    return node;
}

Node* Node::addNode(const char* name) {
    auto* node = new (std::nothrow) Node(m_doc, name);
    if (!node) return nullptr;
    if (!m_nodes.add(node)) {
        delete node;
        return nullptr;
    }
    return node;
}

Node* Node::addNode(const KVString& name) {
    return addNode(name.getCharPointer());
}

void Node::releaseNode(Node* node) {
    m_nodes.remove(node);
}
void Node::removeChilds() {
    m_nodes.removeAll();
}

Attribute* Node::getAttribute(int index) const {
    return static_cast<Attribute*>(m_attributes.atPos(index));
}

const Attribute* Node::findAttribute(const char* name) const {
    for (int i = 0; i < m_attributes.count(); ++i) {
        Attribute* a = getAttribute(i);
        if (a && cfStricmp(a->getName(), name) == 0) return a;
    }
    return nullptr;
}

Attribute* Node::getAttribute(const char* name, bool create) {
    auto* a = const_cast<Attribute*>(findAttribute(name));
    if (a || !create) return a;
    return addAttribute(new (std::nothrow) Attribute(name));
}

Attribute* Node::addAttribute(Attribute* attribute) {
    if (!attribute || m_attributes.findSame(attribute)) return nullptr;
    return m_attributes.add(attribute) ? attribute : nullptr;
}

namespace {
// Appends a new attribute; deletes it when it cannot be appended.
Attribute* appendNew(KVCollection& to, Attribute* a) {
    if (!a) return nullptr;
    if (!to.add(a)) {
        delete a;
        return nullptr;
    }
    return a;
}
}  // namespace

Attribute* Node::addAttribute(const KVString& name, const KVString& value) {
    return appendNew(m_attributes, new (std::nothrow) Attribute(name, value.getCharPointer()));
}

Attribute* Node::addAttribute(const KVString& name, int value) {
    return appendNew(m_attributes, new (std::nothrow) Attribute(name, value));
}

Attribute* Node::addAttribute(const KVString& name, float value) {
    return appendNew(m_attributes, new (std::nothrow) Attribute(name, value));
}

void Node::releaseAttribute(Attribute* attribute) {
    m_attributes.remove(attribute);
}
void Node::removeAttributes() {
    m_attributes.removeAll();
}

void Node::clear() {
    removeAttributes();
    removeChilds();
}

const char* Node::getAttributeValue(const char* name) const {
    const Attribute* a = findAttribute(name);
    return a ? a->getValue().getCharPointer() : "";
}

void Node::getAttributeValue(const char* name, KVString& out, const char* defaultValue) const {
    const Attribute* a = findAttribute(name);
    out.assign(a ? a->getValue().getCharPointer() : defaultValue);
}

void Node::getAttributeValue(const char* name, int& out, int defaultValue) const {
    const Attribute* a = findAttribute(name);
    if (!a) {
        out = defaultValue;
        return;
    }
    // The default stands in only for a missing attribute: text without a number gives 0. A long
    // can be wider than an int, so the value is clamped: 3000000000 gives 2147483647.
    long v = a->getValueLong();
    out = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : int(v));
}

void Node::getAttributeValue(const char* name, unsigned int& out, unsigned int defaultValue) const {
    const Attribute* a = findAttribute(name);
    out = a ? static_cast<unsigned int>(a->getValueULong()) : defaultValue;
}

void Node::getAttributeValue(const char* name, bool& out, bool defaultValue) const {
    const Attribute* a = findAttribute(name);
    out = a ? a->getValueBool() : defaultValue;
}

void Node::getAttributeValue(const char* name, float& out, float defaultValue) const {
    const Attribute* a = findAttribute(name);
    out = a ? a->getValueFloat() : defaultValue;
}

// Adds to the counters instead of setting them, which lets the recursion share one pair; the
// outermost caller starts them at 0. The node itself is not counted, but its attributes and
// everything below it are.
void Node::countNodesAndAttributes(int& nodes, int& attributes) const {
    nodes += m_nodes.count();
    attributes += m_attributes.count();
    for (int i = 0; i < m_nodes.count(); ++i)
        if (Node* n = getNode(i)) n->countNodesAndAttributes(nodes, attributes);
}

void Node::buildXML(KVString& out, int level) const {
    // A nameless node is left out together with its whole subtree.
    if (m_name.isEmpty()) return;
    for (int i = 0; i < level; ++i) out += '\t';
    out += "<";
    out += m_name;
    for (int i = 0; i < m_attributes.count(); ++i)
        if (Attribute* a = getAttribute(i)) a->buildXML(out);
    if (m_nodes.count() == 0) {
        out += "/>\n";
        return;
    }
    out += ">\n";
    for (int i = 0; i < m_nodes.count(); ++i)
        if (Node* n = getNode(i)) n->buildXML(out, level + 1);
    for (int i = 0; i < level; ++i) out += '\t';
    out += "</";
    out += m_name;
    out += ">\n";
}

// ---- Reader ----

// Reads a working copy of the text in place. Every scan stops at the end of
// the text; nothing read is undone when reading stops.
class Reader {
  public:
    // The byte text[length] must exist and be writable, since slice puts a zero there for a piece
    // that ends at the end of the text.
    Reader(Doc* doc, char* text, size_t length) : m_doc(doc), m_p(text), m_end(text + length) {}

    void readMarkupList(Node* current) {
        while (m_p < m_end) {
            if (*m_p != '<') {
                ++m_p;  // text between top-level elements
                continue;
            }
            // Comments are tested before "<!", which they also begin with. With the order turned
            // round, each would fail the doctype test and end the reading.
            if (startsWith("<!--")) {
                char* close = find(m_p + 4, "-->");
                if (!close || !current->onTagComment(slice(m_p + 4, close))) return;
                m_p = close + 3;
            } else if (startsWith("<!")) {
                if (m_end - m_p < 9 || cfStrnicmp(m_p + 2, "doctype", 7) != 0) return;
                char* close = find(m_p + 2, ">");
                if (!close) return;
                m_p = close + 1;
            } else if (startsWith("<?")) {
                char* close = find(m_p + 2, "?>");
                if (!close || !current->onTagHeader(slice(m_p + 2, close))) return;
                m_p = close + 2;
            } else if (startsElement()) {
                if (!readElement(current, 1)) return;
            } else {
                return;
            }
        }
    }

  private:
    bool startsWith(const char* s) const {
        size_t n = std::strlen(s);
        return size_t(m_end - m_p) >= n && std::memcmp(m_p, s, n) == 0;
    }

    bool startsElement() const { return m_end - m_p >= 2 && (cfIsAlpha(m_p[1]) || cfIsDigit(m_p[1])); }

    char* find(char* from, const char* needle) const {
        size_t n = std::strlen(needle);
        for (char* q = from; q < m_end && size_t(m_end - q) >= n; ++q)
            if (std::memcmp(q, needle, n) == 0) return q;
        return nullptr;
    }

    // The text [from, to) as a string; `to` lies within the text or at its end.
    static KVString slice(char* from, char* to) {
        // The KVString constructor takes a zero-terminated text, so the byte at `to` is zeroed for
        // the copy and then put back; it may be a "<" that is still to be read.
        char keep = *to;
        *to = 0;
        KVString s(from);
        *to = keep;
        return s;
    }

    char* nameEnd(char* from) const {
        while (from < m_end && (cfIsCSymbol(*from) || cfIsDigit(*from))) ++from;
        return from;
    }

    char* skipSpace(char* from) const {
        while (from < m_end && cfIsSpace(*from)) ++from;
        return from;
    }

    // At "<" and a letter or digit: the element, appended to parent.
    bool readElement(Node* parent, int depth) {
        // The two recursive methods go one call deeper for each nesting level, so this limit
        // bounds the stack that a deeply nested text can use. Going over it ends the whole
        // reading, not just this branch.
        if (depth > Doc::kMaxDepth) return false;
        char* end = nameEnd(m_p + 1);
        auto* node = new (std::nothrow) Node(m_doc, slice(m_p + 1, end));
        if (!node) return false;
        if (!parent->m_nodes.add(node)) {
            delete node;
            return false;
        }
        m_p = end;
        return readContent(node, depth);
    }

    bool readAttribute(Node* node) {
        char* end = nameEnd(m_p);
        char* q = skipSpace(end);
        if (q >= m_end || *q != '=') return false;
        q = skipSpace(q + 1);
        if (q >= m_end || *q != '"') return false;
        char* close = find(q + 1, "\"");
        if (!close) return false;
        KVString value = slice(q + 1, close);
        // Decoded after the closing quote is found, so an &quot; inside the value is not taken for
        // its end.
        postStreaming(value);
        auto* a = new (std::nothrow) Attribute(slice(m_p, end), value.getCharPointer());
        if (!a) return false;
        if (!node->m_attributes.add(a)) {
            delete a;
            return false;
        }
        m_p = close + 1;
        return true;
    }

    bool readEndTag(Node* node) {
        char* start = m_p + 2;
        char* end = nameEnd(start);
        char* q = skipSpace(end);
        if (q >= m_end || *q != '>') return false;
        if (slice(start, end).strcmp(node->m_name) != 0) return false;
        m_p = q + 1;
        return true;
    }

    // Reads on from behind the element's name. Up to the first ">" a letter starts an attribute;
    // from then on it starts text. Given x="1">hi and an end tag, the loop reads the attribute,
    // drops the ">", stores "hi" up to the next "<" and leaves through readEndTag. A false result
    // passes up through every level and stops the reader.
    bool readContent(Node* node, int depth) {
        bool inStartTag = true;
        for (;;) {
            m_p = skipSpace(m_p);
            if (m_p >= m_end) return true;  // a missing end tag at the very end is accepted
            char c = *m_p;
            if (c == '>') {
                inStartTag = false;
                ++m_p;
            } else if (c == '/' && m_end - m_p >= 2 && m_p[1] == '>') {
                m_p += 2;
                return true;
            } else if (c == '<' && startsElement()) {
                if (!readElement(node, depth + 1)) return false;
            } else if (inStartTag && cfIsAlpha(c)) {
                if (!readAttribute(node)) return false;
            } else if (c == '<' && m_end - m_p >= 2 && m_p[1] == '/') {
                return readEndTag(node);
            } else {
                if (c == '<') return false;  // "<!" or "<?" inside an element
                // Leading space was skipped at the top of the loop, but space before the next "<"
                // stays in the text: "hi  <" stores "hi" and two spaces.
                char* next = find(m_p, "<");
                if (!next) return false;
                node->m_text = slice(m_p, next);  // the last run wins
                m_p = next;
            }
        }
    }

    Doc* m_doc;
    char* m_p;
    char* m_end;
};

// ---- Doc ----

Doc::Doc() : Node(this) {}

Doc::Doc(const KVString& text) : Node(this) {
    load(text);
}

bool Doc::onTagHeader(const KVString&) {
    return true;
}

void Doc::load(const KVString& text) {
    m_docBase.assign("");
    parse(text);
}

// Nodes already in the document stay, and the elements read here are added to them.
void Doc::parse(const KVString& text) {
    m_docBase.assign("");
    size_t n = size_t(text.getLength());
    char* work = new (std::nothrow) char[n + 1];
    if (!work) return;
    std::memcpy(work, text.getCharPointer(), n + 1);
    // Whitespace at the start and after every ">" goes; the rest moves up.
    size_t in = 0, out = 0;
    while (in < n && cfIsSpace(work[in])) ++in;
    // The write position never passes the read position, so the text can be packed within one
    // buffer: the five bytes "a>  b" become "a>b" and out ends at 3.
    while (in < n) {
        char c = work[in++];
        work[out++] = c;
        if (c == '>')
            while (in < n && cfIsSpace(work[in])) ++in;
    }
    work[out] = 0;
    Reader(this, work, out).readMarkupList(this);
    delete[] work;
}

void Doc::buildXML(KVString& out) const {
    int nodes = 0, attributes = 0;
    countNodesAndAttributes(nodes, attributes);
    long long reserve = (static_cast<long long>(nodes) + attributes) * 32;
    // At 32 bytes for each node and attribute this is only a first guess at the size: 10 nodes and
    // 20 attributes reserve 960 bytes. The product is taken in long long and capped, as setSize
    // takes an int.
    out.setSize(reserve > INT_MAX / 2 ? INT_MAX / 2 : int(reserve));
    out.assign("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
    for (int i = 0; i < getCountNodes(); ++i)
        if (Node* n = getNode(i)) n->buildXML(out, 0);
}

}  // namespace XML
