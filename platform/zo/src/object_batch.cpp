#include "object_batch.hpp"

#include <bit>
#include <mutex>

namespace zo {

void ZoObject::destroyInBatch() const noexcept {
    const unsigned shift = batch_;
    void* block = detail::ObjectBatch::blockOf(this, shift);
    const_cast<ZoObject*>(this)->~ZoObject();
    detail::ObjectBatch::leave(block, shift);
}

namespace detail {

namespace {
// Blocks of the largest size let go of lately, kept for the next read: a
// read's worth of them given back to the heap joins its top, which the heap
// hands back to the system, and the next read faults every page in again
// (a third of a 1 MB document's time). At most 4 MB are kept.
struct Spares {
    static constexpr std::size_t kMost = 128;
    std::mutex lock;
    void* first = nullptr;  // each spare's first word is the next
    std::size_t count = 0;

    static Spares& get() {
        static Spares* s = new Spares;  // never destroyed: blocks may go at exit
        return *s;
    }
    void* take() {
        std::lock_guard<std::mutex> g(lock);
        void* b = first;
        if (b) {
            first = *static_cast<void**>(b);
            --count;
        }
        return b;
    }
    bool keep(void* b) {
        std::lock_guard<std::mutex> g(lock);
        if (count == kMost) return false;
        *static_cast<void**>(b) = first;
        first = b;
        ++count;
        return true;
    }
};
}  // namespace

ObjectBatch::ObjectBatch(std::uint64_t expected) {
    // About 48 bytes an object; a smaller first block for a small document.
    const std::uint64_t bytes = expected < (std::uint64_t{1} << kMaxShift) ? expected * 48 + kHeader : std::uint64_t{1} << kMaxShift;
    shift_ = static_cast<unsigned>(std::bit_width(bytes - 1));
    shift_ = std::clamp(shift_, kMinShift, kMaxShift);
}

bool ObjectBatch::refill(std::size_t n) {
    // A large object is made on its own: it would leave much of a block
    // unused.
    if (n > (std::size_t{1} << kMaxShift) / 4) return false;
    unsigned shift = block_ ? std::min(shift_ + 1, kMaxShift) : shift_;
    while ((std::size_t{1} << shift) - kHeader < n) ++shift;
    retire();
    const std::size_t size = std::size_t{1} << shift;
    void* spare = shift == kMaxShift ? Spares::get().take() : nullptr;
    block_ = static_cast<char*>(spare ? spare : ::operator new(size, std::align_val_t{size}));
    new (block_) Header{kHold};
    next_ = block_ + kHeader;
    end_ = block_ + size;
    shift_ = shift;
    placed_ = 0;
    return true;
}

void ObjectBatch::retire() noexcept {
    if (!block_) return;
    // The hold, less the objects made: what is left is those still alive.
    const std::uint32_t hold = kHold - placed_;
    auto* h = reinterpret_cast<Header*>(block_);
    if (h->live.fetch_sub(hold, std::memory_order_acq_rel) == hold) freeBlock(block_, shift_);
    block_ = next_ = end_ = nullptr;
}

void ObjectBatch::freeBlock(void* block, unsigned shift) noexcept {
    static_cast<Header*>(block)->~Header();
    if (shift == kMaxShift && Spares::get().keep(block)) return;
    ::operator delete(block, std::align_val_t{std::size_t{1} << shift});
}

}  // namespace detail
}  // namespace zo
