#pragma once
// The registry editor's text form of one root, read and written.
#include <cstdint>
#include <string>
#include <vector>

namespace registry::regfile {

struct Value {
    std::u16string name;  // empty: the key's default value
    std::uint32_t type = 0;
    std::string bytes;
};

struct KeyNode {
    std::u16string path;  // below the root, "\"-separated, as first created; empty: the root
    std::vector<Value> values;

    const Value* value(const std::u16string& name) const;
    void set(const std::u16string& name, std::uint32_t type, const std::string& bytes);
    bool remove(const std::u16string& name);
};

// Keys in file order; a key's parents always come before it.
struct Hive {
    std::vector<KeyNode> keys{KeyNode{}};  // keys[0] is the root

    KeyNode* find(const std::u16string& path);
    const KeyNode* find(const std::u16string& path) const;
    // The key, created with any missing parents.
    KeyNode& ensure(const std::u16string& path, bool& created);
    bool hasChildren(const std::u16string& path) const;
    // Removes the key and everything below it.
    void erase(const std::u16string& path);
};

// Names compare without case, as the registry compares them.
bool sameName(const std::u16string& a, const std::u16string& b);
// base + "\" + sub with empty components dropped.
std::u16string joinPath(const std::u16string& base, const std::u16string& sub);

// Reads a file's bytes (UTF-16LE with its byte-order mark, or UTF-8) whose
// sections all lie under rootName; false for anything malformed.
bool parse(const std::string& bytes, const char* rootName, Hive& hive);
std::string serialize(const Hive& hive, const char* rootName);

}  // namespace registry::regfile
