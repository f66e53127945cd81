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

}  // namespace

std::optional<std::string> PropertyList::RawValue(std::string_view document, std::string_view key) {
  if (document.size() > kMaxBytes) return std::nullopt;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !Named(root, "plist")) return std::nullopt;
  const xmlNode* dict = NextElement(root->children);
  if (dict == nullptr || !Named(dict, "dict")) return std::nullopt;
  for (const xmlNode* k = NextElement(dict->children); k != nullptr;) {
    const xmlNode* value = NextElement(k->next);
    if (value == nullptr || !Named(k, "key")) return std::nullopt;
    if (TextOf(k) == key) {
      if (Named(value, "string") || Named(value, "integer") || Named(value, "real")) {
        return TextOf(value);
      }
      if (Named(value, "true") || Named(value, "false")) {
        return std::string(reinterpret_cast<const char*>(value->name));
      }
      return std::nullopt;
    }
    k = NextElement(value->next);
  }
  return std::nullopt;
}

}  // namespace trd::platform::packages
