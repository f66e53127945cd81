#include "platform/packages/distribution.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

namespace trd::platform::packages {

namespace {

struct ParseState {
  bool declared_type = false;
};

// A document type declaration stops the parse before anything in it is read.
void RefuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  static_cast<ParseState*>(parser->_private)->declared_type = true;
  xmlStopParser(parser);
}

bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->ns == nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::optional<std::string> Attribute(xmlNode* node, const char* name) {
  // Only an attribute without a namespace; xmlHasNsProp gives no defaulted DTD value here.
  xmlAttr* attribute = xmlHasNsProp(node, reinterpret_cast<const xmlChar*>(name), nullptr);
  if (attribute == nullptr || attribute->type != XML_ATTRIBUTE_NODE) return std::nullopt;
  std::unique_ptr<xmlChar, decltype(xmlFree)> value(
      xmlNodeGetContent(reinterpret_cast<xmlNode*>(attribute)), xmlFree);
  if (!value) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value.get()));
}

}  // namespace

std::optional<std::string> Distribution::ProductVersion(std::string_view document,
                                                        std::string_view product_id) {
  if (document.size() > kMaxBytes) return std::nullopt;
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(xmlNewParserCtxt(),
                                                                      xmlFreeParserCtxt);
  if (!parser) return std::nullopt;
  ParseState state;
  parser->_private = &state;
  parser->sax->internalSubset = RefuseDocumentType;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlCtxtReadMemory(parser.get(), document.data(), static_cast<int>(document.size()),
                        "Distribution", nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc || state.declared_type || !parser->wellFormed || doc->intSubset != nullptr ||
      doc->extSubset != nullptr) {
    return std::nullopt;
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !Named(root, "installer-gui-script")) return std::nullopt;
  xmlNode* product = nullptr;
  for (xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (!Named(child, "product")) continue;
    if (product != nullptr) return std::nullopt;
    product = child;
  }
  if (product == nullptr || Attribute(product, "id") != product_id) return std::nullopt;
  std::optional<std::string> version = Attribute(product, "version");
  if (version && version->empty()) return std::nullopt;
  return version;
}

}  // namespace trd::platform::packages
