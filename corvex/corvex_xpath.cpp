/*
 * Builds a libxml2 document straight from a result's element tree and evaluates XPath against it.
 * corvex_xpath_make copies the root, then its attributes, text and children recursively; the
 * opaque corvex_xpath_doc owns the xmlDoc until corvex_xpath_free. Evaluation and compile checks
 * each install a silent error handler for their duration, take the message from libxml2's last
 * error instead, and remove the handler before returning.
 */
#include "corvex_xpath.h"

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include "corvex_output.h"
#include "cli_json.h"
#include "vovedi/stab.h"

struct corvex_xpath_doc {
    xmlDocPtr doc;
};

namespace
{

const xmlChar *chars(const char *text)
{
    return reinterpret_cast<const xmlChar *>(text);
}

// elem's attributes, text and children onto node.
bool copy_into(xmlDocPtr doc, xmlNodePtr node, const cx_elem_t *elem)
{
    stab_iter_t cursor;
    for (const char *name = elem->attributes ? stab_first(elem->attributes, &cursor) : nullptr;
         name; name = stab_next(elem->attributes, &cursor)) {
        // Attribute values pass through corvex_readable before storing; any failed step abandons
        // the whole copy.
        if (!xmlNewProp(node, chars(name),
                        chars(corvex_readable(stab_iter_value(&cursor)).c_str())))
            return false;
    }
    // The element's content becomes one text node placed before its child elements.
    if (elem->content && !xmlAddChild(node, xmlNewDocText(doc, chars(elem->content))))
        return false;
    for (const cx_elem_t *c = elem->first_child; c; c = c->next_sibling) {
        xmlNodePtr child = xmlNewDocNode(doc, nullptr, chars(c->name), nullptr);
        if (!child || !xmlAddChild(node, child) || !copy_into(doc, child, c))
            return false;
    }
    return true;
}

// XPath's messages are for the caller to word; none on standard error.
void quiet(void *, xmlErrorPtr) {}

} // namespace

corvex_xpath_doc *corvex_xpath_make(const cx_elem_t *result)
{
    xmlDocPtr doc = xmlNewDoc(chars("1.0"));
    xmlNodePtr root = doc ? xmlNewDocNode(doc, nullptr, chars(result->name), nullptr) : nullptr;
    if (root)
        xmlDocSetRootElement(doc, root);
    // On failure the partly built document is freed whole, since every node already added belongs
    // to it.
    if (!root || !copy_into(doc, root, result)) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return new corvex_xpath_doc{doc};
}

void corvex_xpath_free(corvex_xpath_doc *doc)
{
    if (doc)
        xmlFreeDoc(doc->doc);
    delete doc;
}

corvex_xpath_value corvex_xpath_eval(corvex_xpath_doc *doc, const std::string &xpath)
{
    corvex_xpath_value value;
    xmlSetStructuredErrorFunc(nullptr, quiet);
    xmlXPathContextPtr context = xmlXPathNewContext(doc->doc);
    xmlXPathObjectPtr object =
        context ? xmlXPathEvalExpression(chars(xpath.c_str()), context) : nullptr;
    if (!object) {
        const xmlError *error = xmlGetLastError();
        value.problem = error && error->message ? error->message : "the XPath does not run";
        while (!value.problem.empty() && value.problem.back() == '\n')
            value.problem.pop_back();
    } else {
        value.ok = true;
        // A number, string or boolean result counts as found with count 0, so count(//x) is found
        // even when it is 0; an empty node set is not found.
        bool nodes = object->type == XPATH_NODESET;
        value.count = nodes && object->nodesetval ? object->nodesetval->nodeNr : 0;
        value.found = !nodes || value.count > 0;
        // For a node set the string is the first node's value in document order; text that is not
        // numeric casts to NaN.
        xmlChar *text = xmlXPathCastToString(object);
        value.text = text ? reinterpret_cast<const char *>(text) : "";
        xmlFree(text);
        value.number = xmlXPathCastToNumber(object);
    }
    xmlXPathFreeObject(object);
    xmlXPathFreeContext(context);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    return value;
}

bool corvex_xpath_compiles(const std::string &xpath, std::string *problem)
{
    xmlSetStructuredErrorFunc(nullptr, quiet);
    // Resetting first keeps an earlier error from being reported as this expression's reason.
    xmlResetLastError();
    xmlXPathCompExprPtr compiled = xmlXPathCompile(chars(xpath.c_str()));
    if (!compiled && problem) {
        const xmlError *error = xmlGetLastError();
        *problem = error && error->message ? error->message : "it does not compile";
        while (!problem->empty() && problem->back() == '\n')
            problem->pop_back();
    }
    xmlXPathFreeCompExpr(compiled);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    return compiled != nullptr;
}
