// Property lists in XML and binary form, through libplist.
#include <plist/plist.h>

#include <cstring>
#include <string>
#include <vector>

#include "CFRuntime.h"

namespace {

// The root is depth 0, so a value 512 levels below it passes and one at 513 is refused. valid and
// fromPlist check this; deepCopy and toPlist recurse unchecked and rely on valid having run first.
constexpr int kMaxDepth = 512;  // deeper trees are refused rather than recursed into

// The buffer is sized for the longest possible UTF-8 form plus a terminator, then cut at the first
// NUL. A failed conversion gives the same empty string as empty text, so callers can't tell the
// two apart.
std::string textOf(CFStringRef s) {
    const CFIndex n = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(size_t(n), '\0');
    if (!CFStringGetCString(s, out.data(), n, kCFStringEncodingUTF8)) return {};
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Walks the tree and accepts strings, numbers, booleans, data, arrays, and dictionaries with
// string keys. The public functions call it before deepCopy and toPlist, which cast whatever type
// is left over to a dictionary without looking. An array that contains itself ends at the depth
// limit instead of recursing forever.
bool valid(CFTypeRef cf, int depth) {
    if (!cf || depth > kMaxDepth) return false;
    const CFTypeID t = CFGetTypeID(cf);
    if (t == CFStringGetTypeID() || t == CFNumberGetTypeID() || t == CFBooleanGetTypeID() ||
        t == CFDataGetTypeID())
        return true;
    if (t == CFArrayGetTypeID()) {
        auto a = static_cast<CFArrayRef>(cf);
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i)
            if (!valid(CFArrayGetValueAtIndex(a, i), depth + 1)) return false;
        return true;
    }
    if (t == CFDictionaryGetTypeID()) {
        auto d = static_cast<CFDictionaryRef>(cf);
        // keys is fully built before values, so values can take its size from it.
        std::vector<const void*> keys(size_t(CFDictionaryGetCount(d))), values(keys.size());
        CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
        // A null value needs no test here because valid refuses null itself.
        for (size_t i = 0; i < keys.size(); ++i)
            if (!keys[i] || CFGetTypeID(keys[i]) != CFStringGetTypeID() || !valid(values[i], depth + 1))
                return false;
        return true;
    }
    return false;
}

// Returns a reference the caller must release. The tree must have passed valid: the last branch
// treats anything not matched earlier as a dictionary.
CFTypeRef deepCopy(CFTypeRef cf, CFOptionFlags options) {
    const CFTypeID t = CFGetTypeID(cf);
    // Mutable leaves imply mutable containers, because containers is true for any option but the
    // immutable one. With kCFPropertyListMutableContainers the arrays and dictionaries can change
    // while strings and data stay fixed.
    const bool leaves = options == kCFPropertyListMutableContainersAndLeaves;
    const bool containers = options != kCFPropertyListImmutable;
    if (t == CFStringGetTypeID())
        return leaves ? CFStringCreateMutableCopy(nullptr, 0, static_cast<CFStringRef>(cf))
                      : CFStringCreateCopy(nullptr, static_cast<CFStringRef>(cf));
    if (t == CFDataGetTypeID())
        return leaves ? CFDataCreateMutableCopy(nullptr, 0, static_cast<CFDataRef>(cf))
                      : CFDataCreateCopy(nullptr, static_cast<CFDataRef>(cf));
    // Numbers and booleans can't change, so sharing them is as good as copying. The retain gives
    // the caller a reference to release, as the copying branches do.
    if (t == CFNumberGetTypeID() || t == CFBooleanGetTypeID()) return CFRetain(cf);
    if (t == CFArrayGetTypeID()) {
        auto a = static_cast<CFArrayRef>(cf);
        // Built as mutable whatever the options say, since elements arrive one by one; it is
        // frozen at the end if needed.
        CFMutableArrayRef out = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
            CFTypeRef v = deepCopy(CFArrayGetValueAtIndex(a, i), options);
            CFArrayAppendValue(out, v);
            // The array took its own reference on append, so the one from deepCopy is given back.
            CFRelease(v);
        }
        if (containers) return out;
        // This copy is shallow: the new array retains the same elements, which therefore outlive
        // the release of the mutable one.
        CFArrayRef frozen = CFArrayCreateCopy(nullptr, out);
        CFRelease(out);
        return frozen;
    }
    auto d = static_cast<CFDictionaryRef>(cf);
    CFMutableDictionaryRef out = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
    std::vector<const void*> keys(size_t(CFDictionaryGetCount(d))), values(keys.size());
    CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
    for (size_t i = 0; i < keys.size(); ++i) {
        // Keys are copied as immutable strings even when leaves are to be mutable, since changing
        // a key in place would spoil its hash inside the dictionary.
        CFTypeRef k = CFStringCreateCopy(nullptr, static_cast<CFStringRef>(keys[i]));
        CFTypeRef v = deepCopy(values[i], options);
        CFDictionarySetValue(out, k, v);
        CFRelease(k);
        CFRelease(v);
    }
    if (containers) return out;
    CFDictionaryRef frozen = CFDictionaryCreateCopy(nullptr, out);
    CFRelease(out);
    return frozen;
}

// Builds a libplist tree that mirrors a tree already accepted by valid. The caller frees the root
// with plist_free, which frees the nested nodes too.
plist_t toPlist(CFTypeRef cf) {
    const CFTypeID t = CFGetTypeID(cf);
    if (t == CFStringGetTypeID()) return plist_new_string(textOf(static_cast<CFStringRef>(cf)).c_str());
    if (t == CFBooleanGetTypeID())
        return plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(cf)) ? 1 : 0);
    if (t == CFDataGetTypeID()) {
        auto d = static_cast<CFDataRef>(cf);
        return plist_new_data(reinterpret_cast<const char*>(CFDataGetBytePtr(d)),
                              uint64_t(CFDataGetLength(d)));
    }
    if (t == CFNumberGetTypeID()) {
        auto n = static_cast<CFNumberRef>(cf);
        // Floating-point numbers become reals and the rest 64-bit integers, so the distinction
        // survives a round trip through fromPlist.
        if (CFNumberIsFloatType(n)) {
            double v = 0;
            CFNumberGetValue(n, kCFNumberFloat64Type, &v);
            return plist_new_real(v);
        }
        SInt64 v = 0;
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
        return plist_new_uint(uint64_t(v));  // written back as a signed integer
    }
    if (t == CFArrayGetTypeID()) {
        auto a = static_cast<CFArrayRef>(cf);
        plist_t out = plist_new_array();
        // Appending hands the new node to the array, so it isn't freed separately. The same goes
        // for the dictionary items below.
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i)
            plist_array_append_item(out, toPlist(CFArrayGetValueAtIndex(a, i)));
        return out;
    }
    auto d = static_cast<CFDictionaryRef>(cf);
    plist_t out = plist_new_dict();
    std::vector<const void*> keys(size_t(CFDictionaryGetCount(d))), values(keys.size());
    CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
    for (size_t i = 0; i < keys.size(); ++i)
        plist_dict_set_item(out, textOf(static_cast<CFStringRef>(keys[i])).c_str(), toPlist(values[i]));
    return out;
}

// Turns a libplist node into objects and returns a reference for the caller, or null on failure.
// Null from any nested node makes the whole conversion fail, so a caller doesn't receive a tree
// with pieces left out. The depth is checked here because parsed input hasn't been through valid.
CFTypeRef fromPlist(plist_t node, CFOptionFlags options, int depth) {
    if (!node || depth > kMaxDepth) return nullptr;
    const bool containers = options != kCFPropertyListImmutable;
    const bool leaves = options == kCFPropertyListMutableContainersAndLeaves;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            char* s = nullptr;
            // libplist hands out an allocated copy, which has to be freed here once the string
            // object exists.
            plist_get_string_val(node, &s);
            CFStringRef str = CFStringCreateWithCString(nullptr, s ? s : "", kCFStringEncodingUTF8);
            free(s);
            if (str && leaves) {
                CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, str);
                CFRelease(str);
                return m;
            }
            return str;
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b ? kCFBooleanTrue : kCFBooleanFalse;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            // Reads the same 64 bits as signed, undoing the cast in toPlist: 18446744073709551615
            // becomes -1.
            SInt64 s = SInt64(v);
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &s);
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return CFNumberCreate(nullptr, kCFNumberFloat64Type, &v);
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            CFDataRef d = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes), CFIndex(length));
            free(bytes);
            if (leaves) {
                CFMutableDataRef m = CFDataCreateMutableCopy(nullptr, 0, d);
                CFRelease(d);
                return m;
            }
            return d;
        }
        case PLIST_ARRAY: {
            CFMutableArrayRef out = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                CFTypeRef v = fromPlist(plist_array_get_item(node, i), options, depth + 1);
                // One element that can't be converted drops the whole array; the elements gathered
                // so far go with it.
                if (!v) {
                    CFRelease(out);
                    return nullptr;
                }
                CFArrayAppendValue(out, v);
                CFRelease(v);
            }
            if (containers) return out;
            CFArrayRef frozen = CFArrayCreateCopy(nullptr, out);
            CFRelease(out);
            return frozen;
        }
        case PLIST_DICT: {
            CFMutableDictionaryRef out = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                   &kCFTypeDictionaryValueCallBacks);
            // The iterator is allocated by libplist and freed after the loop, on success and
            // failure alike.
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            bool ok = true;
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                // A null value marks the end of the dictionary.
                if (!value) {
                    free(key);
                    break;
                }
                CFStringRef k = CFStringCreateWithCString(nullptr, key ? key : "", kCFStringEncodingUTF8);
                free(key);
                CFTypeRef v = fromPlist(value, options, depth + 1);
                if (k && v) CFDictionarySetValue(out, k, v);
                // Both halves are made before either is judged, so whichever exists is released
                // below before the loop stops. A failure here discards the whole dictionary, as it
                // does for arrays.
                ok = ok && k && v;
                if (k) CFRelease(k);
                if (v) CFRelease(v);
                if (!ok) break;
            }
            free(it);
            if (!ok) {
                CFRelease(out);
                return nullptr;
            }
            if (containers) return out;
            CFDictionaryRef frozen = CFDictionaryCreateCopy(nullptr, out);
            CFRelease(out);
            return frozen;
        }
        default:
            return nullptr;  // dates and UIDs have no object here
    }
}

// Callers may pass null when they don't want the error. Otherwise they own the one stored here.
void setError(CFErrorRef* error, CFIndex code) {
    if (error) *error = CFErrorCreate(nullptr, kCFErrorDomainCocoa, code, nullptr);
}

}  // namespace

// Of the formats, just OpenStep is told apart; any other value gets the same check of the tree.
Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format) {
    return format != kCFPropertyListOpenStepFormat && valid(plist, 0);
}

// Checks the tree first, since deepCopy assumes a valid one. A null or unsupported tree gives
// null.
CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef, CFPropertyListRef propertyList,
                                               CFOptionFlags options) {
    return valid(propertyList, 0) ? deepCopy(propertyList, options) : nullptr;
}

// Checks the format and tree, converts through toPlist, and copies libplist's output into a data
// object the caller releases. The error is cleared at the start, so it is null after success.
CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList,
                                   CFPropertyListFormat format, CFOptionFlags, CFErrorRef* error) {
    if (error) *error = nullptr;
    if ((format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) ||
        !valid(propertyList, 0)) {
        // A format that can't be written and an invalid tree are reported with the same code.
        setError(error, kCFPropertyListWriteStreamError);
        return nullptr;
    }
    plist_t root = toPlist(propertyList);
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == kCFPropertyListXMLFormat_v1_0)
        plist_to_xml(root, &bytes, &length);
    else
        plist_to_bin(root, &bytes, &length);
    // The output is a separate buffer, so the tree can go before the result is examined.
    plist_free(root);
    if (!bytes) {
        setError(error, kCFPropertyListWriteStreamError);
        return nullptr;
    }
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes), CFIndex(length));
    // The buffer goes back through the function that matches the one that made it.
    if (format == kCFPropertyListXMLFormat_v1_0)
        plist_to_xml_free(bytes);
    else
        plist_to_bin_free(bytes);
    return data;
}

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator, CFPropertyListRef propertyList) {
    return CFPropertyListCreateData(allocator, propertyList, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
}

// Parses with libplist, then converts through fromPlist. Bytes that don't parse, nodes with no
// object here and trees that are too deep end in the same read error.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat* format, CFErrorRef* error) {
    if (error) *error = nullptr;
    const CFIndex length = CFDataGetLength(data);
    // libplist takes 32-bit lengths. Without the upper bound the casts below would shorten larger
    // ones: 4294967297 would be read as 1.
    if (!data || length <= 0 || length > CFIndex(UINT32_MAX)) {
        setError(error, kCFPropertyListReadCorruptError);
        return nullptr;
    }
    auto bytes = reinterpret_cast<const char*>(CFDataGetBytePtr(data));
    const bool binary = plist_is_binary(bytes, uint32_t(length));
    plist_t root = nullptr;
    plist_from_memory(bytes, uint32_t(length), &root);
    CFTypeRef out = root ? fromPlist(root, options, 0) : nullptr;
    // The objects hold their own copies of the content, so the tree isn't needed past this point.
    if (root) plist_free(root);
    if (!out) {
        setError(error, kCFPropertyListReadCorruptError);
        return nullptr;
    }
    // Written after success alone, so a failed call leaves the caller's variable as it was. Input
    // not recognised as binary is reported as XML.
    if (format) *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    return out;
}

// The error object serves just to tell failure from success. It is released here and replaced by a
// fixed message for callers that asked for one.
CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator, CFDataRef xmlData,
                                                  CFOptionFlags options, CFStringRef* errorString) {
    CFErrorRef error = nullptr;
    CFPropertyListRef out = CFPropertyListCreateWithData(allocator, xmlData, options, nullptr, &error);
    if (errorString) *errorString = error ? CFSTR("the data is not a property list") : nullptr;
    if (error) CFRelease(error);
    return out;
}
