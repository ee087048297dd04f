// XPath over a call's result: the element tree made into a libxml2
// document node by node (no writing and parsing again), and the values
// runbook captures and checks take from it.
#pragma once

#include <string>

#include "corvex/cx_elem.h"

struct corvex_xpath_doc;

// The document of result (its root the result's root); null when memory
// runs out. Freed with corvex_xpath_free.
corvex_xpath_doc *corvex_xpath_make(const cx_elem_t *result);
void corvex_xpath_free(corvex_xpath_doc *doc);

// What an XPath selects in doc.
struct corvex_xpath_value {
    bool ok = false;     // it compiled and ran
    bool found = false;  // it selected a node, or is not a node set
    std::string text;    // the string value (the first node's for a node set)
    double number = 0;   // the number value
    long count = 0;      // the nodes selected (0 for a value that is not a node set)
    std::string problem; // why not ok
};
corvex_xpath_value corvex_xpath_eval(corvex_xpath_doc *doc, const std::string &xpath);

// Whether xpath compiles; the reason in *problem when it does not.
bool corvex_xpath_compiles(const std::string &xpath, std::string *problem);
