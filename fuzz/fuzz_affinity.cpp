// Feeds arbitrary bytes to the session-affinity parsers and the partition
// table: corvidParseSessionID, corvidParseCloneIDs, corvidMaskSessionText,
// ParsePartitionIDs, and dwlmUpdateTable with serverGroupMatchPartitionID
// on a server group.  Input: one byte choosing the clone separator, then
// "<tag>\n<text>"; the text, cut at its first tab, is also tried as a
// partition table and its version.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cv_dwlm.h"
#include "cv_list.h"
#include "cv_log.h"
#include "cv_select.h"
#include "cv_server_group.h"
#include "lib_mpool.h"

namespace {

void discardLine(CVLog*, CVLogLevel, const char*) { }

CVServerGroup* gGroup = nullptr;

void checkMask(const char* text, const char* tag, char sep)
{
    for (size_t size : {size_t {1}, size_t {7}, size_t {64}, size_t {CV_LOG_ESCAPE_MAX}}) {
        std::string buf(size + 8, 'Z');
        const char* out = corvidMaskSessionText(buf.data(), size, text, tag, sep);
        if (!out) __builtin_trap();
        // Always terminated inside the buffer; nothing past it is touched.
        if (std::strlen(buf.c_str()) >= size) __builtin_trap();
        for (size_t i = size; i < buf.size(); ++i)
            if (buf[i] != 'Z') __builtin_trap();
    }
}

void checkSessions(DVMemPool* pool, const std::string& text, const std::string& tag, char sep)
{
    std::string copy = text;
    CVList* sessions = corvidParseSessionID(pool, copy.data(), tag.c_str());
    if (!sessions) return;
    if (tag.empty()) __builtin_trap();
    CVListIterator it;
    for (char* s = static_cast<char*>(listGetHead(sessions, &it)); s;
         s = static_cast<char*>(listGetNext(sessions, &it))) {
        // Each session text lies in the copy and starts with "<tag>=".
        if (s < copy.data() || s >= copy.data() + copy.size()) __builtin_trap();
        if (std::strncmp(s, tag.c_str(), tag.size()) != 0 || s[tag.size()] != '=') __builtin_trap();
        if (std::strchr(s, ';')) __builtin_trap();
        checkMask(s, nullptr, sep);
        CVList* clones = corvidParseCloneIDs(pool, s, sep);
        if (!clones) __builtin_trap();
        CVListIterator ci;
        for (char* id = static_cast<char*>(listGetHead(clones, &ci)); id;
             id = static_cast<char*>(listGetNext(clones, &ci))) {
            if (std::strchr(id, sep) || std::strchr(id, '*')) __builtin_trap();
        }
        // The partition table is looked up with the session's clone IDs.
        if (gGroup) {
            DVMutexGuard guard(gGroup->loadBalanceLock);
            serverGroupMatchPartitionID(gGroup, clones);
        }
        listDestroy(clones);
    }
    listDestroy(sessions);
}

void checkTable(const std::string& text)
{
    const size_t tab = text.find('\t');
    const std::string table = text.substr(0, tab);
    const std::string version = tab == std::string::npos ? std::string() : text.substr(tab + 1);

    CVList* pairs = ParsePartitionIDs(table.c_str());
    if (pairs) {
        CVListIterator it;
        for (PCPair* p = static_cast<PCPair*>(listGetHead(pairs, &it)); p;
             p = static_cast<PCPair*>(listGetNext(pairs, &it))) {
            if (!p->partitionID || !p->cloneID || !*p->partitionID || !*p->cloneID) __builtin_trap();
            if (std::strpbrk(p->partitionID, ":;") || std::strpbrk(p->cloneID, ":;")) __builtin_trap();
        }
        listDestroy(pairs);
    }
    if (gGroup) {
        const int installed =
            dwlmUpdateTable(gGroup, table.c_str(), tab == std::string::npos ? nullptr : version.c_str());
        if (installed && !pairs) __builtin_trap();
        if (installed && !serverGroupDWLMVersionEquals(gGroup, tab == std::string::npos ? "" : version.c_str()))
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static CVLog log {};
    log.level = CV_LOG_TRACE;
    log.logFunc = discardLine;
    cvLog = &log;
    gGroup = serverGroupCreate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const char seps[] = {':', '+', '!', '-'};
    const char sep = (data[0] & 0x80) ? static_cast<char>(data[0] & 0x7f) : seps[data[0] % 4];
    // The parsers take C strings: use the input up to its first NUL.
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    rest = rest.substr(0, std::strlen(rest.c_str()));
    const size_t nl = rest.find('\n');
    std::string tag = nl == std::string::npos ? std::string("jsessionid") : rest.substr(0, nl);
    const std::string text = nl == std::string::npos ? rest : rest.substr(nl + 1);
    if (tag.size() > 32) tag.resize(32);
    // Cookie and parameter names never contain the separators of their values.
    if (tag.find_first_of(";=") != std::string::npos) tag = "jsessionid";
    if (sep == '\0') return 0;

    DVMemPool* pool = mpoolCreate();
    if (!pool) return 0;
    checkMask(text.c_str(), tag.c_str(), sep);
    checkMask(text.c_str(), nullptr, sep);
    checkTable(text);
    checkSessions(pool, text, tag, sep);
    mpoolDestroy(pool);
    return 0;
}
