// A small XML tree: a document, elements with a name, one text and ordered
// children and attributes, and attributes with a name and a value. The reader
// knows the subset the legacy settings files use; it never reports an error but
// stops at the first thing it does not accept and keeps what it has built. The
// writer produces an indented text with an ISO 8859-1 declaration.
// A document and its elements are used by one thread at a time.
#pragma once

#include "KVCollection.h"
#include "KVString.h"

namespace XML {

class Doc;

class Attribute : public KVObject {
  public:
    explicit Attribute(const char* name);
    Attribute(const char* name, const char* value);
    Attribute(const char* name, bool value);
    Attribute(const char* name, int value);
    Attribute(const char* name, float value);

    void setName(const char* name) { m_name.assign(name); }
    void setValue(const char* value) { m_value.assign(value); }
    void setValue(bool value);
    void setValue(int value);
    void setValue(unsigned int value);
    void setValue(float value);

    const KVString& getName() const { return m_name; }
    const KVString& getValue() const { return m_value; }
    long getValueLong() const;
    unsigned long getValueULong() const;
    bool getValueBool() const;
    float getValueFloat() const;

    // Appends ` name="value"` with the value escaped; nothing for an empty name.
    void buildXML(KVString& out) const;

  protected:
    KVString m_name;
    KVString m_value;  // plain: unescaped
};

class Node : public KVObject {
  public:
    explicit Node(Doc* doc);
    Node(Doc* doc, const char* name);
    Node(Doc* doc, const KVString& name);

    // The text of a header (between "<?" and "?>"); false stops reading.
    virtual bool onTagHeader(const KVString& text);
    // The text of a comment; false stops reading.
    virtual bool onTagComment(const KVString& text);

    const KVString& getName() const { return m_name; }
    void setName(const KVString& name) { m_name.assign(name); }
    const KVString& getText() const { return m_text; }
    Doc* getDoc() const { return m_doc; }

    int getCountNodes() const { return m_nodes.count(); }
    Node* getNode(int index) const;
    Node* getNode(const char* name) const;      // case-insensitive
    Node* getNode(const KVString& name) const;  // exact
    Node* getOrCreateNode(const char* name);
    Node* getOrCreateNode(const KVString& name);
    // Appends; null for null or a node that already is a child.
    Node* addNode(Node* node);
    Node* addNode(const char* name);
    Node* addNode(const KVString& name);
    void releaseNode(Node* node);
    void removeChilds();

    int getCountAttributes() const { return m_attributes.count(); }
    Attribute* getAttribute(int index) const;
    // Case-insensitive; with create, a missing one is added with an empty value.
    Attribute* getAttribute(const char* name, bool create);
    Attribute* addAttribute(Attribute* attribute);
    Attribute* addAttribute(const KVString& name, const KVString& value);
    Attribute* addAttribute(const KVString& name, int value);
    Attribute* addAttribute(const KVString& name, float value);
    void releaseAttribute(Attribute* attribute);
    void removeAttributes();
    // All attributes and all children.
    void clear();

    // The value of the first attribute of that name (case-insensitive), or
    // the empty text / the default.
    const char* getAttributeValue(const char* name) const;
    void getAttributeValue(const char* name, KVString& out, const char* defaultValue) const;
    void getAttributeValue(const char* name, int& out, int defaultValue) const;
    void getAttributeValue(const char* name, unsigned int& out, unsigned int defaultValue) const;
    void getAttributeValue(const char* name, bool& out, bool defaultValue) const;
    void getAttributeValue(const char* name, float& out, float defaultValue) const;

    // Adds the children and attributes of this element and of every element
    // below it to the counters.
    void countNodesAndAttributes(int& nodes, int& attributes) const;
    // Writes this element and its subtree at the given level (tabs).
    void buildXML(KVString& out, int level) const;

  protected:
    const Attribute* findAttribute(const char* name) const;

    Doc* m_doc;
    KVString m_name;
    KVString m_text;
    KVCollection m_nodes;       // of Node
    KVCollection m_attributes;  // of Attribute

    friend class Reader;
};

class Doc : public Node {
  public:
    Doc();
    explicit Doc(const KVString& text);

    bool onTagHeader(const KVString& text) override;

    // Reads a copy of the text; the tree read is appended to the children.
    void load(const KVString& text);
    void parse(const KVString& text);
    // The declaration line, then every child at level 0.
    void buildXML(KVString& out) const;
    using Node::buildXML;
    const KVString& getDocBase() const { return m_docBase; }

    // Deeper nesting than this stops the reader.
    static constexpr int kMaxDepth = 256;

  private:
    KVString m_docBase;
};

// Escapes the five entities in place, and back.
void preStreaming(KVString& text);
void postStreaming(KVString& text);

}  // namespace XML
