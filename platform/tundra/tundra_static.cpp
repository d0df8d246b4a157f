// Serving files from the document root.  A request path is decoded and
// checked segment by segment ("..", NUL and encoded slashes are refused),
// and the file is opened relative to the root directory with the kernel
// refusing any resolution that leaves it (symbolic links included).
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "tundra_request.h"
#include "tundra_server.h"
#include "tundra_util.h"

namespace tundra {

namespace {

constexpr size_t kInlineFileBytes = 65536;
constexpr size_t kMaxPath = 4096;

int hexDigit(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Turns a decoded absolute path into "a/b/c" relative to the root.
// Returns 0, or the status refusing it.
int normalise(std::string_view path, std::string& rel)
{
    rel.clear();
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view seg = path.substr(i, j - i);
        i = j;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") return 403;
        if (seg.find('\0') != std::string_view::npos) return 403;
        if (!rel.empty()) rel += '/';
        rel.append(seg);
    }
    return rel.size() >= kMaxPath ? 404 : 0;
}

// Percent-decodes the path part of a target.  An encoded slash or NUL is
// refused (403): it would change how the path divides into segments.
int decodePath(std::string_view target, std::string& out)
{
    out.clear();
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    for (size_t i = 0; i < path.size(); ++i) {
        char ch = path[i];
        if (ch != '%') {
            out.push_back(ch);
            continue;
        }
        if (i + 2 >= path.size()) return 400;
        int hi = hexDigit(path[i + 1]);
        int lo = hexDigit(path[i + 2]);
        if (hi < 0 || lo < 0) return 400;
        char dec = static_cast<char>(hi * 16 + lo);
        if (dec == '\0' || dec == '/') return 403;
        out.push_back(dec);
        i += 2;
    }
    return 0;
}

int openWalk(int root, const std::string& rel)
{
    // Without openat2: walk the components, refusing every symbolic link.
    int cur = ::dup(root);
    if (cur < 0) return -1;
    size_t i = 0;
    while (true) {
        size_t j = rel.find('/', i);
        bool last = j == std::string::npos;
        std::string seg = rel.substr(i, last ? std::string::npos : j - i);
        int flags = O_NOFOLLOW | O_CLOEXEC | (last ? (O_RDONLY | O_NONBLOCK | O_NOCTTY) : (O_PATH | O_DIRECTORY));
        int next = ::openat(cur, seg.c_str(), flags);
        int saved = errno;
        ::close(cur);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        if (last) return next;
        cur = next;
        i = j + 1;
    }
}

int openBeneath(int root, const std::string& rel)
{
    const char* p = rel.empty() ? "." : rel.c_str();
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root, p, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    if (rel.empty()) return ::openat(root, ".", O_RDONLY | O_CLOEXEC);
    return openWalk(root, rel);
}

int statusForOpenError(int err)
{
    switch (err) {
    case EXDEV:
    case ELOOP:
    case EACCES:
    case EPERM:
        return 403;
    default:
        return 404;
    }
}

}  // namespace

void staticServe(Conn* c)
{
    Server* srv = c->srv;
    RequestState& rq = *c->req;
    if (srv->docrootFd < 0) {
        responseSimple(c, 404);
        return;
    }
    if (rq.h.method != "GET" && !rq.isHead) {
        responseSimple(c, 405, "Allow", "GET, HEAD");
        return;
    }
    // The request's own: a filter's map-URL event may park this fiber.
    std::string decoded;
    std::string rel;
    int st = decodePath(rq.h.pathQuery, decoded);
    if (st == 0) st = normalise(decoded, rel);
    if (st != 0) {
        responseSimple(c, st);
        return;
    }
    bool wantsDir = decoded.empty() || decoded.back() == '/';

    if (srv->eventMask & TS_NOTIFY_MAP_URL) {
        char phys[kMaxPath + 2];
        phys[0] = '/';
        std::memcpy(phys + 1, rel.data(), rel.size());
        phys[rel.size() + 1] = '\0';
        TSFilterMapURL map;
        map.URL = rq.url.c_str();
        map.physicalPath = phys;
        map.physicalPathSize = sizeof phys;
        for (size_t i = 0; i < srv->filters.size(); ++i) {
            const Filter& f = srv->filters[i];
            if (!(f.eventFlags & TS_NOTIFY_MAP_URL)) continue;
            unsigned int r;
            try {
                r = f.proc(&rq.contexts[i], TS_NOTIFY_MAP_URL, &map);
            } catch (...) {
                r = TS_REQ_ERROR;
            }
            if (r == TS_REQ_ERROR) {
                responseSimple(c, 500);
                return;
            }
            if (r == TS_REQ_HANDLED) return;
        }
        phys[sizeof phys - 1] = '\0';
        st = normalise(phys, rel);
        if (st != 0) {
            responseSimple(c, st);
            return;
        }
    }

    int fd = openBeneath(srv->docrootFd, rel);
    if (fd < 0) {
        responseSimple(c, statusForOpenError(errno));
        return;
    }
    struct stat sb;
    if (::fstat(fd, &sb) != 0) {
        ::close(fd);
        responseSimple(c, 404);
        return;
    }
    if (S_ISDIR(sb.st_mode)) {
        ::close(fd);
        if (!wantsDir) {
            // "/dir" -> "/dir/", so that relative links in its index work.
            std::string loc(rq.h.pathQuery.substr(0, rq.h.pathQuery.find('?')));
            loc += '/';
            responseSimple(c, 301, "Location", loc);
            return;
        }
        if (!rel.empty()) rel += '/';
        rel += "index.html";
        fd = openBeneath(srv->docrootFd, rel);
        if (fd < 0 || ::fstat(fd, &sb) != 0) {
            if (fd >= 0) ::close(fd);
            responseSimple(c, 404);
            return;
        }
    }
    if (!S_ISREG(sb.st_mode)) {
        ::close(fd);
        responseSimple(c, 404);
        return;
    }
    size_t size = static_cast<size_t>(sb.st_size);
    char lm[40];
    utilFormatHttpDate(sb.st_mtime, lm, sizeof lm);
    rq.respHeaders.clear();
    rq.respHeaders.push_back({"Content-Type", utilContentType(rel)});
    rq.respHeaders.push_back({"Content-Length", rq.owned.emplace_back(std::to_string(size))});
    rq.respHeaders.push_back({"Last-Modified", lm});
    responseHead(c, 200, {});
    if (rq.noBody || size == 0) {
        ::close(fd);
        return;
    }
    if (size <= kInlineFileBytes) {
        // Small file: head and body leave in one write.
        // The request's own: the write may park and another request of
        // this thread run meanwhile.
        std::unique_ptr<char[]> owned(new (std::nothrow) char[size]);
        if (!owned) {
            ::close(fd);
            rq.ioError = rq.closeAfter = true;
            return;
        }
        char* buf = owned.get();
        size_t have = 0;
        while (have < size) {
            ssize_t r = ::pread(fd, buf + have, size - have, static_cast<off_t>(have));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            have += static_cast<size_t>(r);
        }
        ::close(fd);
        responseWrite(c, buf, have);  // a shrunken file leaves the length short: closed
        return;
    }
    if (responseFlush(c)) {
        if (connSendFile(c, fd, 0, size)) {
            rq.bodySent += size;
            rq.bytesSent += size;
        } else {
            rq.ioError = true;
            rq.closeAfter = true;
        }
    }
    ::close(fd);
}

}  // namespace tundra
