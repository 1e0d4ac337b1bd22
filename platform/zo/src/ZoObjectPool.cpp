// Pooled blocks for ZO_POOLED_ALLOCATION classes.
//
// Why: an expansion of a long span makes tens of thousands of small objects
// and drops them all at once. Through the heap, their megabytes go back to
// the system at the drop (the heap's top is trimmed) and come back as fresh
// pages, each one faulted in and cleared, at the next expansion: a cost per
// object that grows with the count. Kept here, the same blocks serve again.
//
// Each thread has, per size, the list it takes from and frees to and one
// full list in reserve; past that, full lists (a batch) go to a shared depot,
// from which any thread takes them. A thread that ends gives its blocks to
// the depot. Blocks are never given back to the system: what is kept is what
// the busiest moment needed.
#include <cstdint>
#include <mutex>
#include <new>

#include "zo/ZoString.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ZO_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ZO_POOL_OFF 1
#endif
#endif
// Windows: no thread-end hook is relied on there.
#if defined(_WIN32)
#define ZO_POOL_OFF 1
#endif

#ifndef ZO_POOL_OFF
#include <pthread.h>
#endif

namespace zo::detail {

#ifdef ZO_POOL_OFF

// Each object a heap block of its own, as the address checker wants.
void* pooledAllocate(std::size_t size) { return ::operator new(size); }
void pooledFree(void* p, std::size_t) noexcept { ::operator delete(p); }

#else

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kSizes = kLargestPooledSize / kGrain;
// A batch: what moves between a thread and the depot at once.
constexpr std::size_t kBatchBytes = 32 * 1024;

// A free block; the first of a full batch in the depot links the next batch.
struct Block {
    Block* next;
    Block* nextBatch;
};
static_assert(sizeof(Block) <= kGrain);

struct List {
    Block* head;
    std::uint32_t count;
};

constexpr std::size_t blockSize(std::size_t c) { return (c + 1) * kGrain; }
constexpr std::uint32_t batchCount(std::size_t c) { return static_cast<std::uint32_t>(kBatchBytes / blockSize(c)); }

struct Depot {
    std::mutex lock;
    Block* batches[kSizes] = {};  // full batches
    List loose[kSizes] = {};      // the rest: lists of threads that ended
};
Depot& depot() {
    // Never destroyed: objects are still freed while the program exits. Held
    // across a fork, so that a child never finds it locked by a thread it
    // does not have.
    static Depot* const d = [] {
        auto* made = new Depot;
        pthread_atfork([] { depot().lock.lock(); }, [] { depot().lock.unlock(); }, [] { depot().lock.unlock(); });
        return made;
    }();
    return *d;
}

// All zero when a thread starts; `room` stays 0 until the thread's first
// block of a size, and is 0 again once the thread has ended, so both the
// first free and those after the end go the slow way.
struct Cache {
    List current[kSizes];
    List spare[kSizes];
    std::uint32_t room[kSizes];
    bool armed;
    bool ended;
};
thread_local Cache cache;

void giveLoose(Depot& d, std::size_t c, List l) {
    if (!l.head) return;
    Block* tail = l.head;
    while (tail->next) tail = tail->next;
    tail->next = d.loose[c].head;
    d.loose[c] = {l.head, d.loose[c].count + l.count};
}

void giveBatch(Depot& d, std::size_t c, List l) {
    if (l.count == batchCount(c)) {
        l.head->nextBatch = d.batches[c];
        d.batches[c] = l.head;
    } else {
        giveLoose(d, c, l);
    }
}

// Hands the thread's blocks to the depot when it ends.
struct Flush {
    bool on = false;
    ~Flush() {
        Depot& d = depot();
        std::lock_guard<std::mutex> g(d.lock);
        for (std::size_t c = 0; c < kSizes; ++c) {
            giveBatch(d, c, cache.current[c]);
            giveBatch(d, c, cache.spare[c]);
            cache.current[c] = cache.spare[c] = {nullptr, 0};
            cache.room[c] = 0;
        }
        cache.ended = true;
    }
};
thread_local Flush flush;

// A list of fresh blocks in address order, so that they are handed out so.
List carve(std::size_t c) {
    const std::size_t size = blockSize(c);
    const std::uint32_t n = batchCount(c);
    char* slab = static_cast<char*>(::operator new(size * n));
    for (std::uint32_t i = 0; i + 1 < n; ++i) reinterpret_cast<Block*>(slab + i * size)->next = reinterpret_cast<Block*>(slab + (i + 1) * size);
    reinterpret_cast<Block*>(slab + (n - 1) * size)->next = nullptr;
    return {reinterpret_cast<Block*>(slab), n};
}

// A list from the depot (a full batch first, else the loose blocks), or
// fresh blocks.
List take(std::size_t c) {
    Depot& d = depot();
    {
        std::lock_guard<std::mutex> g(d.lock);
        if (Block* b = d.batches[c]) {
            d.batches[c] = b->nextBatch;
            return {b, batchCount(c)};
        }
        if (d.loose[c].head) {
            List l = d.loose[c];
            d.loose[c] = {nullptr, 0};
            return l;
        }
    }
    return carve(c);
}

void arm(std::size_t c) {
    if (!cache.armed) {
        cache.armed = true;
        flush.on = true;  // registers the thread's flush
    }
    cache.room[c] = batchCount(c);
}

[[gnu::noinline]] void* allocateSlow(std::size_t c) {
    Cache& k = cache;
    if (k.ended) {
        // After the thread's end: one block, the rest back to the depot.
        List l = take(c);
        Block* b = l.head;
        Depot& d = depot();
        std::lock_guard<std::mutex> g(d.lock);
        giveLoose(d, c, {b->next, l.count - 1});
        return b;
    }
    if (k.room[c] == 0) arm(c);
    if (k.spare[c].head) {
        k.current[c] = k.spare[c];
        k.spare[c] = {nullptr, 0};
    } else {
        k.current[c] = take(c);
    }
    List& l = k.current[c];
    Block* b = l.head;
    l.head = b->next;
    --l.count;
    return b;
}

[[gnu::noinline]] void freeSlow(std::size_t c, Block* b) noexcept {
    Cache& k = cache;
    if (k.ended) {
        Depot& d = depot();
        std::lock_guard<std::mutex> g(d.lock);
        b->next = d.loose[c].head;
        d.loose[c] = {b, d.loose[c].count + 1};
        return;
    }
    if (k.room[c] == 0) {
        arm(c);
    } else {
        // The list in use is full: it becomes the reserve, and the reserve
        // before it goes to the depot.
        if (k.spare[c].head) {
            Depot& d = depot();
            std::lock_guard<std::mutex> g(d.lock);
            giveBatch(d, c, k.spare[c]);
        }
        k.spare[c] = k.current[c];
        k.current[c] = {nullptr, 0};
    }
    List& l = k.current[c];
    b->next = l.head;
    l.head = b;
    ++l.count;
}

}  // namespace

void* pooledAllocate(std::size_t size) {
    if (size - 1 >= kLargestPooledSize) return ::operator new(size);
    const std::size_t c = (size - 1) / kGrain;
    List& l = cache.current[c];
    if (Block* b = l.head) {
        l.head = b->next;
        --l.count;
        return b;
    }
    return allocateSlow(c);
}

void pooledFree(void* p, std::size_t size) noexcept {
    if (!p) return;
    if (size - 1 >= kLargestPooledSize) {
        ::operator delete(p);
        return;
    }
    const std::size_t c = (size - 1) / kGrain;
    auto* b = static_cast<Block*>(p);
    List& l = cache.current[c];
    if (l.count < cache.room[c]) {
        b->next = l.head;
        l.head = b;
        ++l.count;
        return;
    }
    freeSlow(c, b);
}

#endif

}  // namespace zo::detail
