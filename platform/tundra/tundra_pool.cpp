// The per-loop pools of input buffers and request states that connections
// take when bytes arrive and give back when they go idle.
#include <new>

#include "tundra_conn.h"

namespace tundra {

namespace {

// A state that grew for a large request is not kept: the pool would hold
// that memory for every later small one.
constexpr size_t kKeepCapacity = 8192;
constexpr size_t kKeepFields = 256;

bool smallEnough(const RequestState& r)
{
    return r.head.capacity() <= kKeepCapacity && r.body.capacity() <= kKeepCapacity &&
        r.out.capacity() <= kKeepCapacity && r.allHeaders.capacity() <= kKeepCapacity &&
        r.respAll.capacity() <= kKeepCapacity && r.url.capacity() <= kKeepCapacity &&
        r.fieldText.capacity() <= kKeepCapacity && r.fieldList.capacity() <= kKeepFields &&
        r.fields.capacity() <= kKeepFields && r.h.fields.capacity() <= kKeepFields &&
        r.respHeaders.capacity() <= kKeepFields;
}

// Holds the pools' lock unless only the loop's thread uses them.
class PoolLock {
public:
    explicit PoolLock(ConnPools& p) : mu_(p.loopOnly ? nullptr : &p.mu)
    {
        if (mu_) mu_->lock();
    }
    ~PoolLock()
    {
        if (mu_) mu_->unlock();
    }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    std::mutex* mu_;
};

}  // namespace

ConnPools::~ConnPools()
{
    for (char* b : buffers) delete[] b;
    for (RequestState* r : requests) delete r;
}

char* ConnPools::takeBuffer()
{
    {
        PoolLock lk(*this);
        if (!buffers.empty()) {
            char* b = buffers.back();
            buffers.pop_back();
            return b;
        }
    }
    return new char[kBlock];
}

void ConnPools::giveBuffer(char* b)
{
    {
        PoolLock lk(*this);
        if (buffers.size() < kKeep) {
            try {
                buffers.push_back(b);
                return;
            } catch (...) { }
        }
    }
    delete[] b;
}

RequestState* ConnPools::takeRequest()
{
    {
        PoolLock lk(*this);
        if (!requests.empty()) {
            RequestState* r = requests.back();
            requests.pop_back();
            return r;
        }
    }
    return new RequestState;
}

void ConnPools::giveRequest(RequestState* r)
{
    if (!r) return;
    r->reset();
    if (smallEnough(*r)) {
        PoolLock lk(*this);
        if (requests.size() < kKeep) {
            try {
                requests.push_back(r);
                return;
            } catch (...) { }
        }
    }
    delete r;
}

}  // namespace tundra
