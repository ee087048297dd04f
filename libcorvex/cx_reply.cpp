// Reading a reply body within its announced length and the reply limits,
// and decoding the parsed reply into a result.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "corvex/cx_invoke.h"
#include "cx_reply_detail.h"

// The body counts as too large from the start when a nonzero limit is below the announced length:
// length 5000 with limit 4096 sets it, so next reads nothing. An unknown (negative) or zero length
// never sets it here.
cx_detail::body_reader::body_reader(shttpc_t *conn, long length, uint64_t limit)
    : conn_(conn), length_(length), limit_(limit)
{
    too_large_ = limit > 0 && length > 0 && static_cast<uint64_t>(length) > limit;
}

int cx_detail::body_reader::next(char *buffer, size_t size)
{
    // Once the body is too large, or every announced byte has arrived, no more reads are made.
    if (too_large_ || (length_ >= 0 && received_ >= static_cast<uint64_t>(length_)))
        return 0;
    uint64_t want = size;
    // Never ask for bytes past the announced end: with length 100 and 60 received, at most 40 are
    // requested.
    if (length_ >= 0)
        want = std::min(want, static_cast<uint64_t>(length_) - received_);
    if (limit_ > 0 && received_ >= limit_) {
        // At the limit with the body not known to end here: one byte more
        // tells whether it goes on.
        char probe;
        too_large_ = shttpc_read(conn_, &probe, 1) > 0;
        return 0;
    }
    if (limit_ > 0)
        want = std::min(want, limit_ - received_);
    // The count is clamped to INT32_MAX because the read takes an int size.
    int n = shttpc_read(conn_, buffer, static_cast<int>(std::min<uint64_t>(want, INT32_MAX)));
    if (n <= 0)
        return 0;
    received_ += static_cast<uint64_t>(n);
    return n;
}

cx_elem_t *cx_detail::reply_too_large(uint64_t limit)
{
    char reason[128];
    snprintf(reason, sizeof reason, "The reply is larger than the limit of %" PRIu64 " bytes.",
             limit);
    return cx_results_new("failed", reason, CX_ERR_RESPONSE);
}

cx_elem_t *cx_detail::reply_over_memory(uint64_t limit)
{
    char reason[128];
    snprintf(reason, sizeof reason,
             "The reply needs more memory than the limit of %" PRIu64 " bytes.", limit);
    return cx_results_new("failed", reason, CX_ERR_RESPONSE);
}

cx_elem_t *cx_reply_decode(cx_xml_entry_t *entry)
{
    if (!entry)
        return cx_results_new("failed", "No elements in response", CX_ERR_RESPONSE);
    cx_elem_t *root = entry->element;
    if (!root || strcmp(root->name, "corvex") != 0)
        return cx_results_new("failed", "No corvex element in response", CX_ERR_RESPONSE);
    cx_elem_t *results = cx_elem_child_get(root, "results");
    if (!results)
        return cx_results_new("failed", "No results element in response", CX_ERR_RESPONSE);
    // Detached from the parse entry, so that freeing the parse state leaves the returned tree
    // alone.
    entry->element = nullptr;
    // A root with more than one child is returned whole. When results is its only child, that
    // child is cut out and returned, and the corvex element is freed.
    if (root->first_child != root->last_child)
        return root;
    cx_elem_child_remove(root, results);
    cx_elem_free(root);
    return results;
}
