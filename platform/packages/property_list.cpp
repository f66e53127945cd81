#include "platform/packages/property_list.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

namespace trd::platform::packages {

namespace {

bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

const xmlNode* NextElement(const xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

std::string TextOf(const xmlNode* node) {
  xmlChar* text = xmlNodeGetContent(node);
  std::string value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return value;
}

using DocPointer = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// The value element of `key` in the top-level dictionary; none when the document isn't a
// property list or has no such key. `doc` keeps the parsed document alive.
const xmlNode* ValueOf(std::string_view document, std::string_view key, DocPointer& doc) {
  if (document.size() > PropertyList::kMaxBytes) return nullptr;
  doc.reset(xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return nullptr;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !Named(root, "plist")) return nullptr;
  const xmlNode* dict = NextElement(root->children);
  if (dict == nullptr || !Named(dict, "dict")) return nullptr;
  for (const xmlNode* k = NextElement(dict->children); k != nullptr;) {
    const xmlNode* value = NextElement(k->next);
    if (value == nullptr || !Named(k, "key")) return nullptr;
    if (TextOf(k) == key) return value;
    k = NextElement(value->next);
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> PropertyList::RawValue(std::string_view document, std::string_view key) {
  DocPointer doc(nullptr, xmlFreeDoc);
  const xmlNode* value = ValueOf(document, key, doc);
  if (value == nullptr) return std::nullopt;
  if (Named(value, "string") || Named(value, "integer") || Named(value, "real")) {
    return TextOf(value);
  }
  if (Named(value, "true") || Named(value, "false")) {
    return std::string(reinterpret_cast<const char*>(value->name));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> PropertyList::StringArray(std::string_view document,
                                                                  std::string_view key) {
  DocPointer doc(nullptr, xmlFreeDoc);
  const xmlNode* value = ValueOf(document, key, doc);
  if (value == nullptr || !Named(value, "array")) return std::nullopt;
  std::vector<std::string> strings;
  for (const xmlNode* item = NextElement(value->children); item != nullptr;
       item = NextElement(item->next)) {
    if (!Named(item, "string")) return std::nullopt;
    strings.push_back(TextOf(item));
  }
  return strings;
}

}  // namespace trd::platform::packages
