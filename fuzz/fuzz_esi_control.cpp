// Feeds arbitrary bytes to the ESI processor's two small parsers: the
// Surrogate-Control header parser (on the input up to its first NUL) and
// the markup scanner (on the whole input, NUL bytes included).  Every data
// piece the scanner makes must lie inside the body, in order, and add up
// to the size it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "esi.h"
#include "esiControl.h"
#include "esiUtil.h"

namespace {

ESI_CallBacks callBacks {};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // ESI level 0: no message is formatted, so only the parsers run.
    esiUtilInit("CV-ESI", 10, 0, &callBacks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::string header(bytes, size);
    if (ESI_Control* ctrl = esiControlCreate(nullptr, header.c_str())) {
        if (ctrl->shouldCache && !ctrl->rules) abort();
        if (ctrl->expireTime < ctrl->createTime) abort();
        esiControlDestroy(ctrl);
    }

    ESI_List* eles = esiListCreate(nullptr, esiResponseEleDestroy);
    if (!eles) return 0;
    int64_t total = 0;
    ESI_boolean hasInclude = 0;
    if (esiMarkupScan(bytes, static_cast<int64_t>(size), 1, eles, &total, &hasInclude) == 0) {
        int64_t sum = 0;
        const char* last = bytes;
        for (ESI_ListEle* e = esiListGetHead(eles); e; e = esiListGetNext(e)) {
            const ESI_ResponseEle* ele = static_cast<const ESI_ResponseEle*>(esiListGetObj(e));
            if (ele->type == EsiIncludeEle) {
                if (!ele->include.src) abort();
                continue;
            }
            if (ele->buf.len <= 0 || ele->buf.ptr < last || ele->buf.ptr + ele->buf.len > bytes + size) abort();
            last = ele->buf.ptr + ele->buf.len;
            sum += ele->buf.len;
        }
        if (sum != total) abort();
    }
    esiListDestroy(eles);
    return 0;
}
