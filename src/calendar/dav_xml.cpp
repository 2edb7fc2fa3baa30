#include "calendar/dav_xml.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "util/text.h"

namespace tevra::calendar {

namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Why a body was not read as a document, when the reason was ours rather than the syntax's.
struct ReadState {
  DavRefusal refusal = DavRefusal::None;
};

ReadState& state_of(void* ctx) { return *static_cast<ReadState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

// A document type declaration stops the parser as soon as it is seen: no DTD is read, no entity is
// declared, so nothing can be expanded. Text that merely mentions one (an HTML description in
// CDATA) is character data like any other.
void refuse_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  state_of(ctx).refusal = DavRefusal::DocumentType;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// Elements nested deeper than any DAV answer needs stop the parser too: HUGE below lifts libxml2's
// own depth bound along with its size bound, and a deep tree costs every walk over it.
void start_element(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nb_namespaces,
                   const xmlChar** namespaces, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (ctxt->nameNr >= kDavMaxDepth) {
    state_of(ctx).refusal = DavRefusal::TooDeep;
    xmlStopParser(ctxt);
    return;
  }
  xmlSAX2StartElementNs(ctx, local, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes);
}

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

bool blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Doc parse(std::string_view body, DavRefusal* refusal = nullptr) {
  // Some servers put a line break before the XML declaration, which the parser takes only as the
  // very first bytes; white space there carries nothing.
  if (const auto start = body.find_first_not_of(" \t\r\n"); start != std::string_view::npos) body.remove_prefix(start);
  if (refusal) *refusal = blank(body) ? DavRefusal::Empty : DavRefusal::NotXml;
  if (blank(body) || body.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return nullptr;
  ReadState state;
  ctxt->_private = &state;
  ctxt->sax->internalSubset = refuse_doctype;
  ctxt->sax->externalSubset = refuse_doctype;
  ctxt->sax->startElementNs = start_element;
  // No network, no DTD loading or validation, no entity substitution. HUGE lifts the 10 MB cap on
  // one text node: an answer is at most 32 MiB, and without a DTD nothing can be amplified.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE;
  Doc doc(xmlCtxtReadMemory(ctxt.get(), body.data(), static_cast<int>(body.size()), nullptr, nullptr, options));
  if (refusal) *refusal = state.refusal;
  // A stopped parser may still hand back the part it read: that is refused as a whole too.
  if (!doc || state.refusal != DavRefusal::None || !ctxt->wellFormed || doc->intSubset != nullptr ||
      doc->extSubset != nullptr || xmlDocGetRootElement(doc.get()) == nullptr) {
    if (refusal && *refusal == DavRefusal::None) *refusal = DavRefusal::NotXml;
    return nullptr;
  }
  return doc;
}

std::string_view sv(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

bool matches(const xmlNode* n, std::string_view ns, std::string_view local) {
  return n->type == XML_ELEMENT_NODE && n->ns != nullptr && n->ns->href != nullptr && sv(n->ns->href) == ns &&
         sv(n->name) == local;
}

bool is_chars(const xmlNode* n) { return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE; }

xmlNode* first_element(xmlNode* n) {
  while (n != nullptr && n->type != XML_ELEMENT_NODE) n = n->next;
  return n;
}

// Document order: the node itself, then its descendants; `visit` answers whether to descend into
// the node's children. Iterative, so the thread's stack never bounds the depth it can take.
template <class F>
void walk(xmlNode* root, F&& visit) {
  if (!visit(root)) return;
  xmlNode* n = first_element(root->children);
  while (n != nullptr) {
    if (visit(n)) {
      if (xmlNode* child = first_element(n->children)) {
        n = child;
        continue;
      }
    }
    while (n != root) {
      if (xmlNode* sibling = first_element(n->next)) {
        n = sibling;
        break;
      }
      n = n->parent;
    }
    if (n == root) return;
  }
}

xmlNode* first_match(xmlNode* root, std::string_view ns, std::string_view local) {
  xmlNode* found = nullptr;
  walk(root, [&](xmlNode* n) {
    if (found) return false;
    if (matches(n, ns, local)) {
      found = n;
      return false;
    }
    return true;
  });
  return found;
}

std::vector<xmlNode*> all_matches(xmlNode* root, std::string_view ns, std::string_view local) {
  std::vector<xmlNode*> out;
  walk(root, [&](xmlNode* n) {
    if (matches(n, ns, local)) out.push_back(n);
    return true;
  });
  return out;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode_whitespace(s)); }

// The first matching element's leading character data, trimmed; none when empty.
std::optional<std::string> element_text(xmlNode* root, std::string_view ns, std::string_view local) {
  xmlNode* e = first_match(root, ns, local);
  if (e == nullptr || e->children == nullptr || !is_chars(e->children)) return std::nullopt;
  std::string text;
  for (xmlNode* c = e->children; c != nullptr && is_chars(c); c = c->next) text += sv(c->content);
  std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  return t;
}

// All character data below root (in nested elements too), in document order.
void collect_text(xmlNode* root, std::string& out) {
  xmlNode* n = root->children;
  while (n != nullptr) {
    if (is_chars(n)) {
      out += sv(n->content);
    } else if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
      n = n->children;
      continue;
    }
    while (n != root && n->next == nullptr) n = n->parent;
    if (n == root) return;
    n = n->next;
  }
}

bool is_event_calendar(xmlNode* response) {
  bool calendar = false;
  for (xmlNode* rt : all_matches(response, kDavNs, "resourcetype")) {
    for (xmlNode* c = rt->children; c != nullptr; c = c->next) {
      if (matches(c, kCaldavNs, "calendar")) calendar = true;
    }
  }
  if (!calendar) return false;
  std::vector<std::string> names;
  for (xmlNode* set : all_matches(response, kCaldavNs, "supported-calendar-component-set")) {
    for (xmlNode* c = set->children; c != nullptr; c = c->next) {
      if (!matches(c, kCaldavNs, "comp")) continue;
      for (xmlAttr* a = c->properties; a != nullptr; a = a->next) {
        if (sv(a->name) != "name") continue;
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNode*>(a));
        names.emplace_back(sv(value));
        xmlFree(value);
        break;
      }
    }
  }
  return names.empty() || std::find(names.begin(), names.end(), "VEVENT") != names.end();
}

std::optional<std::string> shorten_color(std::optional<std::string> color) {
  // #RRGGBBAA loses its alpha pair; a text where the cut would split a character stays whole.
  if (color && color->size() == 9 && color->front() == '#' && is_valid_utf8(color->substr(0, 7))) {
    color->resize(7);
  }
  return color;
}

// A listing or report: a document whose root is the multistatus. Anything else is refused.
Result<Doc, DavRefusal> parse_multistatus(std::string_view body) {
  DavRefusal refusal = DavRefusal::None;
  Doc doc = parse(body, &refusal);
  if (!doc) return std::unexpected(refusal);
  if (!matches(xmlDocGetRootElement(doc.get()), kDavNs, "multistatus")) {
    return std::unexpected(DavRefusal::NotMultistatus);
  }
  return doc;
}

}  // namespace

std::string_view refusal_text(DavRefusal refusal) {
  switch (refusal) {
    case DavRefusal::None: return "";
    case DavRefusal::Empty: return "empty_body";
    case DavRefusal::NotXml: return "not_xml";
    case DavRefusal::DocumentType: return "document_type_refused";
    case DavRefusal::TooDeep: return "too_deep";
    case DavRefusal::NotMultistatus: return "not_multistatus";
  }
  return "";
}

std::optional<std::string> find_principal_href(std::string_view body) {
  Doc doc = parse(body);
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  for (std::string_view prop : {"current-user-principal", "principal-URL"}) {
    if (xmlNode* e = first_match(root, kDavNs, prop)) {
      if (auto href = element_text(e, kDavNs, "href")) return href;
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_calendar_home(std::string_view body) {
  Doc doc = parse(body);
  if (!doc) return std::nullopt;
  xmlNode* e = first_match(xmlDocGetRootElement(doc.get()), kCaldavNs, "calendar-home-set");
  if (e == nullptr) return std::nullopt;
  return element_text(e, kDavNs, "href");
}

Result<std::vector<CaldavCalendar>, DavRefusal> parse_calendar_listing(std::string_view body, const CalUrl& base,
                                                                       std::string_view server_host) {
  Doc doc = TRY(parse_multistatus(body));
  std::vector<CaldavCalendar> out;
  for (xmlNode* response : all_matches(xmlDocGetRootElement(doc.get()), kDavNs, "response")) {
    auto href = element_text(response, kDavNs, "href");
    if (!href || !is_event_calendar(response)) continue;
    auto url = resolve_url(base, *href);
    if (!url) continue;
    if (!same_site(server_host, *url)) continue;
    CaldavCalendar cal;
    cal.url = url->text;
    cal.name = element_text(response, kDavNs, "displayname").value_or("Calendar");
    cal.color = shorten_color(element_text(response, kAppleIcalNs, "calendar-color"));
    out.push_back(std::move(cal));
  }
  return out;
}

DavRefusal dav_refusal(std::string_view body) {
  DavRefusal refusal = DavRefusal::None;
  parse(body, &refusal);
  return refusal;
}

Result<std::vector<ReportItem>, DavRefusal> parse_caldav_report(std::string_view body, const CalUrl& base) {
  Doc doc = TRY(parse_multistatus(body));
  std::vector<ReportItem> out;
  for (xmlNode* response : all_matches(xmlDocGetRootElement(doc.get()), kDavNs, "response")) {
    std::string href = element_text(response, kDavNs, "href").value_or("");
    xmlNode* cd = first_match(response, kCaldavNs, "calendar-data");
    if (cd == nullptr) continue;
    std::string data;
    collect_text(cd, data);
    data = trimmed(data);
    if (data.empty()) continue;
    ReportItem item;
    item.etag = element_text(response, kDavNs, "getetag").value_or("");
    auto url = resolve_url(base, href);
    item.url = url ? url->text : href;
    item.data = std::move(data);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tevra::calendar
