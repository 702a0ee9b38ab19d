/*
 * Checks the XML reader, the tree it builds, attribute conversions, the writer and the escaping,
 * all in memory. Most reader tests load a short text into a document and flatten the resulting
 * tree to one line, so that a whole tree is compared as a single string. Malformed input is not
 * expected to raise an error: reading stops or skips, and the tests check what was kept. The
 * writer tests go the other way, from a tree built by hand to text, and then read that text back
 * and write it again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "XML.h"

namespace {

std::string str(const KVString& s) {
    return std::string(s.getCharPointer(), size_t(s.getLength()));
}

// The shape of a tree: name[attr=value,...](children...) "text"
std::string shape(const XML::Node& n) {
    // A document has an empty name here, so its shape starts at the bracket of its children, and
    // an empty document gives an empty string. Text is printed last wherever it stood:
    // "<a>p<b/>q</a>" gives (a(b)"q").
    std::string s = str(n.getName());
    if (n.getCountAttributes()) {
        s += "[";
        for (int i = 0; i < n.getCountAttributes(); ++i) {
            if (i) s += ",";
            s += str(n.getAttribute(i)->getName()) + "=" + str(n.getAttribute(i)->getValue());
        }
        s += "]";
    }
    if (n.getCountNodes()) {
        s += "(";
        for (int i = 0; i < n.getCountNodes(); ++i) s += (i ? " " : "") + shape(*n.getNode(i));
        s += ")";
    }
    if (!n.getText().isEmpty()) s += "\"" + str(n.getText()) + "\"";
    return s;
}

std::string read(const char* text) {
    XML::Doc doc;
    doc.load(KVString(text));
    return shape(doc);
}

TEST(XMLReader, ASettingsFile) {
    XML::Doc doc(
        KVString("<?xml version=\"1.0\"?>\n<Settings>\n\t<Audio Rate=\"48000\" Name=\"a &amp; b\"/>\n"
                 "</Settings>\n"));
    ASSERT_EQ(doc.getCountNodes(), 1);
    // The lookup by plain characters ignores case, while the one by KVString is exact, so the same
    // word finds the element here and misses it two lines on.
    XML::Node* settings = doc.getNode("SETTINGS");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(doc.getNode(KVString("SETTINGS")), nullptr);
    EXPECT_EQ(doc.getNode(KVString("Settings")), settings);
    XML::Node* audio = settings->getNode(0);
    ASSERT_NE(audio, nullptr);
    int rate = 0;
    // The last argument is the default, so a result of -1 would mean that the attribute was not
    // found.
    audio->getAttributeValue("rate", rate, -1);
    EXPECT_EQ(rate, 48000);
    EXPECT_STREQ(audio->getAttributeValue("Name"), "a & b");
    EXPECT_EQ(audio->getDoc(), &doc);
    EXPECT_TRUE(doc.getDocBase().isEmpty());
}

TEST(XMLReader, Corners) {
    struct Case {
        const char* text;
        const char* shape;
    };
    // Reading ends at the first thing the reader can't accept, and the tree so far stays. In
    // "<A><b/></a><c/>" the end tag differs in case, so A and b are kept and c is never reached. A
    // text run is stored only once a "<" ends it: "<a>x</" keeps x, "<a>text" keeps nothing.
    const Case cases[] = {
        // text is kept as written, trailing whitespace stays, the last run wins
        {"<a>x &amp; y</a>", "(a\"x &amp; y\")"},
        {"<a>  x  </a>", "(a\"x  \")"},
        {"<a>p<b/>q</a>", "(a(b)\"q\")"},
        // an end tag must match byte for byte
        {"<A></a>", "(A)"},
        {"<A><b/></a><c/>", "(A(b))"},
        {"<a></a ><b/>", "(a b)"},
        // attributes need "=" and double quotes
        {"<a x='1'/>", "(a)"},
        {"<a x=\"1/>", "(a)"},
        {"<a x/>", "(a)"},
        {"<a x = \"1\" y=\"&lt;&amp;lt;\"/>", "(a[x=1,y=<&lt;])"},
        {"<a><b x=\"1\"/>t</a>", "(a(b[x=1])\"t\")"},
        // comments, doctypes and headers only at the top level
        {"<!-- c --><a/>", "(a)"},
        {"<a><!-- c --></a><b/>", "(a)"},
        {"<!DocType x><a/>", "(a)"},
        {"<!ENTITY x><a/>", ""},
        {"<?xml?><a/>", "(a)"},
        {"<a><?pi?></a><b/>", "(a)"},
        {"<!-- open <a/>", ""},
        {"<?open <a/>", ""},
        {"<!DOCTYPE x <a/><b/>", "(b)"},  // the doctype runs to the next ">"
        // several top-level elements; text between them is ignored
        {"junk<a/>more<b/>tail", "(a b)"},
        // an element open at the very end is complete
        {"<a>", "(a)"},
        {"<a><b>", "(a(b))"},
        {"<a>text", "(a)"},
        {"<a>x</", "(a\"x\")"},
        {"< a/>", ""},
        {"<1a x=\"2\"/>", "(1a[x=2])"},
        {"<a b.c=\"1\"/>", "(a)"},
        {"<Gr\xFC\xDF\x65 \xE9t\xE9=\"1\"/>", "(Gr\xFC\xDF\x65[\xE9t\xE9=1])"},
    };
    for (const Case& c : cases) {
        std::string expected = c.shape;
        EXPECT_EQ(read(c.text), expected) << c.text;
    }
}

TEST(XMLReader, LoadingTwiceAppends) {
    XML::Doc doc;
    doc.load(KVString("<a/>"));
    doc.parse(KVString("<b/>"));
    EXPECT_EQ(shape(doc), "(a b)");
}

TEST(XMLReader, NestingIsBounded) {
    // Depth 2 gives "<e><e></e></e><after/>". The trailing sibling shows whether the reader came
    // out of the nest and went on.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<e>";
        for (int i = 0; i < depth; ++i) s += "</e>";
        return s + "<after/>";
    };
    // Follows first children only, which is enough for a single chain. The document itself counts
    // as depth 0.
    auto depthOf = [](const XML::Node& n) {
        int d = 0;
        const XML::Node* p = &n;
        while (p->getCountNodes()) p = p->getNode(0), ++d;
        return d;
    };
    XML::Doc ok(KVString(nested(XML::Doc::kMaxDepth).c_str()));
    // The limit is inclusive: kMaxDepth elements inside one another are still read, and "after"
    // makes the second top-level node.
    EXPECT_EQ(depthOf(ok), XML::Doc::kMaxDepth);
    EXPECT_EQ(ok.getCountNodes(), 2);

    // One level more stops reading; what was read stays.
    XML::Doc deep(KVString(nested(XML::Doc::kMaxDepth + 1).c_str()));
    EXPECT_EQ(depthOf(deep), XML::Doc::kMaxDepth);
    EXPECT_EQ(deep.getCountNodes(), 1);
}

// Logs what the hooks receive, in order. The text is loaded after construction because virtual
// calls made while a base constructor runs don't reach these overrides.
class Recorder : public XML::Doc {
  public:
    bool onTagComment(const KVString& text) override {
        seen += "c:" + str(text) + ";";
        // The text is logged before this check, so the comment that stops the reading appears in
        // the log too. Returning false ends the load, and b is never added.
        return str(text) != "stop";
    }
    bool onTagHeader(const KVString& text) override {
        seen += "h:" + str(text) + ";";
        return true;
    }
    std::string seen;
};

TEST(XMLReader, HooksSeeCommentsAndHeadersAndMayStopReading) {
    Recorder doc;
    doc.load(KVString("<?xml v=\"1\"?><!--one--><a/><!--stop--><b/>"));
    EXPECT_EQ(doc.seen, "h:xml v=\"1\";c:one;c:stop;");
    EXPECT_EQ(shape(doc), "(a)");
}

TEST(XMLTree, BuildingAndLookups) {
    XML::Doc doc;
    XML::Node* s = doc.addNode("Settings");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(doc.getOrCreateNode("settings"), s);
    XML::Node* other = doc.getOrCreateNode(KVString("settings"));  // exact lookup: a new one
    EXPECT_NE(other, s);
    EXPECT_EQ(doc.getCountNodes(), 2);
    doc.releaseNode(other);
    EXPECT_EQ(doc.getCountNodes(), 1);
    EXPECT_EQ(doc.getNode(5), nullptr);

    // The cast selects the overload that takes a node pointer. Null adds nothing and returns null.
    EXPECT_EQ(s->addNode(static_cast<XML::Node*>(nullptr)), nullptr);
    XML::Node* child = s->addNode(KVString("c"));
    EXPECT_EQ(s->addNode(child), nullptr);  // already a child

    // Made without a parent, the node reaches the document only after addNode has linked it in.
    auto* loose = new XML::Node(nullptr, "loose");
    EXPECT_EQ(s->addNode(loose), loose);
    EXPECT_EQ(loose->getDoc(), &doc);

    s->addAttribute(KVString("i"), 42);
    s->addAttribute(KVString("f"), 2.5f);
    s->addAttribute(KVString("t"), KVString("text"));
    // With true a missing attribute is created with an empty value; with false the call only
    // looks. Both ignore case, so "new" finds "NEW".
    XML::Attribute* made = s->getAttribute("NEW", true);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->getValue().isEmpty());
    EXPECT_EQ(s->getAttribute("new", false), made);
    EXPECT_EQ(s->getAttribute("absent", false), nullptr);
    EXPECT_EQ(s->addAttribute(made), nullptr);
    EXPECT_EQ(s->getCountAttributes(), 4);

    int i = 0;
    unsigned int u = 0;
    bool b = false;
    float f = 0;
    KVString t;
    // The type of the output variable picks the conversion: the one stored "42" is read as int,
    // unsigned and bool.
    s->getAttributeValue("i", i, -1);
    s->getAttributeValue("i", u, 0u);
    s->getAttributeValue("i", b, false);
    s->getAttributeValue("f", f, 0.0f);
    s->getAttributeValue("t", t, "none");
    EXPECT_EQ(i, 42);
    EXPECT_EQ(u, 42u);
    EXPECT_TRUE(b);
    EXPECT_FLOAT_EQ(f, 2.5f);
    EXPECT_EQ(str(t), "text");
    // A missing attribute overwrites the variable with the default, so i goes from 42 to -1.
    s->getAttributeValue("missing", i, -1);
    s->getAttributeValue("missing", t, "none");
    EXPECT_EQ(i, -1);
    EXPECT_EQ(str(t), "none");
    EXPECT_STREQ(s->getAttributeValue("missing"), "");

    int nodes = 0, attributes = 0;
    doc.countNodesAndAttributes(nodes, attributes);
    // Settings, c and loose; the document itself is not counted.
    EXPECT_EQ(nodes, 3);
    EXPECT_EQ(attributes, 4);

    s->releaseAttribute(made);
    EXPECT_EQ(s->getCountAttributes(), 3);
    s->clear();
    EXPECT_EQ(s->getCountAttributes(), 0);
    EXPECT_EQ(s->getCountNodes(), 0);
}

TEST(XMLAttribute, ValuesAndConversions) {
    struct Case {
        XML::Attribute a;
        const char* text;
    };
    XML::Attribute u("u");
    // The largest 32-bit unsigned value, which a conversion through a signed int would turn
    // negative.
    u.setValue(4294967295u);
    const Case cases[] = {
        {XML::Attribute("b", true), "1"},  {XML::Attribute("b", false), "0"},
        {XML::Attribute("i", -12), "-12"}, {XML::Attribute("f", 1.5f), "1.500000e+00"},
        {XML::Attribute("s", "v"), "v"},   {XML::Attribute("e"), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(str(c.a.getValue()), c.text);
    EXPECT_EQ(str(u.getValue()), "4294967295");
    EXPECT_EQ(u.getValueULong(), 4294967295ul);
    XML::Attribute n("n", "12abc");
    // The leading digits are converted and the rest is ignored.
    EXPECT_EQ(n.getValueLong(), 12);
    EXPECT_TRUE(n.getValueBool());
    n.setValue("0");
    EXPECT_FALSE(n.getValueBool());
    n.setValue("1e300");  // beyond float: infinity, not undefined behaviour
    EXPECT_TRUE(std::isinf(n.getValueFloat()));
}

TEST(XMLWriter, DeclarationTabsEscapingAndChildlessElements) {
    XML::Doc doc;
    XML::Node* s = doc.addNode("Settings");
    s->addAttribute(KVString("v"), KVString("x<y"));
    // The old content must vanish: buildXML replaces the string and does not append.
    KVString out("old");
    doc.buildXML(out);
    EXPECT_EQ(str(out), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Settings v=\"x&lt;y\"/>\n");

    XML::Node* a = s->addNode("Audio");
    a->addAttribute(KVString("q"), KVString("'\"&>"));
    a->addNode("Deep")->addNode("Deeper");
    s->addNode("");  // an empty name writes nothing, children included
    // Index 1 is the nameless node, since Audio was added first.
    s->getNode(1)->addNode("Hidden");
    doc.addNode("Second");
    doc.buildXML(out);
    EXPECT_EQ(str(out),
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
              "<Settings v=\"x&lt;y\">\n"
              "\t<Audio q=\"&apos;&quot;&amp;&gt;\">\n"
              "\t\t<Deep>\n"
              "\t\t\t<Deeper/>\n"
              "\t\t</Deep>\n"
              "\t</Audio>\n"
              "</Settings>\n"
              "<Second/>\n");

    // What was written reads back to the same tree.
    XML::Doc again(out);
    KVString rewritten;
    again.buildXML(rewritten);
    // The nameless branch was never written, so the second tree lacks it and the two texts still
    // agree.
    EXPECT_EQ(str(rewritten), str(out));
    EXPECT_STREQ(again.getNode("Settings")->getNode("Audio")->getAttributeValue("q"), "'\"&>");
}

TEST(XMLEscaping, PreAndPostStreaming) {
    // The final "&lt;" is already an entity. Its ampersand is escaped again, to "&amp;lt;", and
    // undoing must resolve each entity just once: a second pass would turn it into "<".
    KVString s("a&b<c>d'e\"f&lt;");
    XML::preStreaming(s);
    EXPECT_EQ(str(s), "a&amp;b&lt;c&gt;d&apos;e&quot;f&amp;lt;");
    XML::postStreaming(s);
    EXPECT_EQ(str(s), "a&b<c>d'e\"f&lt;");
}

}  // namespace
