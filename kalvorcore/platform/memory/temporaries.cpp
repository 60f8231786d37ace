#include "kalvorcore/platform/memory/temporaries.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "kalvorcore/platform/memory/page_advice.hpp"
#include "kalvorcore/platform/memory/pooled_vector.hpp"


namespace kalvorcore::memory {

namespace {
constexpr std::size_t mapping_threshold = std::size_t{8} << 20;
constexpr std::size_t pooled_threshold = pooled_min_bytes;
}  // namespace

namespace detail {

// Shared by the pool and the blocks it handed out: the last of them to go deletes it, so a
// buffer that outlives its pool still finds where to return its pages.
struct PoolState {
  struct Block {
    void* data;
    std::size_t bytes;
  };
  mutable std::mutex mutex;
  std::vector<Block> kept;  // ordered by size
  std::size_t kept_bytes = 0, mapped_bytes = 0, reused = 0, fresh = 0;
  std::size_t holders = 1;  // the pool itself and every block out
  bool open = true;
};

}  // namespace detail

namespace {

constexpr std::size_t page_bytes = std::size_t{4} << 10;

thread_local BufferPool* current = nullptr;

void* map_block(std::size_t bytes) {
#if defined(__linux__)
  void* p = map_pages(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
#else
  return ::operator new(bytes);
#endif
}

void unmap_block(void* p, std::size_t bytes) noexcept {
#if defined(__linux__)
  unmap_pages(p, bytes);
#else
  (void)bytes;
  ::operator delete(p);
#endif
}

// A block's length: whole pages. (Rounding up to whole huge pages would let more sizes share
// a block, but a huge page is faulted in whole, so a 2.4 MB buffer would hold 4 MB.)
std::size_t block_bytes(std::size_t bytes) { return (bytes + page_bytes - 1) / page_bytes * page_bytes; }

void release(detail::PoolState* state) noexcept {
  bool last = false;
  {
    const std::lock_guard lock(state->mutex);
    last = --state->holders == 0;
  }
  if (last) delete state;
}

// The smallest kept block of at least `bytes`, or a fresh one; the returned block counts as
// a holder of the state.
detail::PoolState::Block take(detail::PoolState& state, std::size_t bytes) {
  const std::size_t want = block_bytes(bytes);
  std::vector<detail::PoolState::Block> dropped;
  {
    const std::lock_guard lock(state.mutex);
    auto& kept = state.kept;
    const auto fit = std::lower_bound(kept.begin(), kept.end(), want,
                                      [](const detail::PoolState::Block& b, std::size_t n) { return b.bytes < n; });
    if (fit != kept.end()) {
      const detail::PoolState::Block block = *fit;
      kept.erase(fit);
      state.kept_bytes -= block.bytes;
      ++state.reused;
      ++state.holders;
      return block;
    }
    // Nothing kept is large enough: give back the largest kept blocks, up to what the new
    // one takes, so that requests the pool cannot serve do not grow it.
    std::size_t freed = 0;
    while (!kept.empty() && freed < want) {
      dropped.push_back(kept.back());
      freed += kept.back().bytes;
      state.kept_bytes -= kept.back().bytes;
      state.mapped_bytes -= kept.back().bytes;
      kept.pop_back();
    }
  }
  for (const auto& block : dropped) unmap_block(block.data, block.bytes);
  void* p = map_block(want);
  const std::lock_guard lock(state.mutex);
  state.mapped_bytes += want;
  ++state.fresh;
  ++state.holders;
  return {p, want};
}

void give_back(detail::PoolState* state, void* data, std::size_t bytes) noexcept {
  bool keep = false;
  {
    const std::lock_guard lock(state->mutex);
    keep = state->open;
    if (keep) {
      try {
        auto& kept = state->kept;
        const auto at = std::lower_bound(kept.begin(), kept.end(), bytes,
                                         [](const detail::PoolState::Block& b, std::size_t n) { return b.bytes < n; });
        kept.insert(at, {data, bytes});
        state->kept_bytes += bytes;
      } catch (...) {
        keep = false;  // no room to note the block: give it back instead
      }
    }
    if (!keep) state->mapped_bytes -= bytes;
  }
  if (!keep) unmap_block(data, bytes);
  release(state);
}

}  // namespace

BufferPool::BufferPool() : state_(new detail::PoolState) {}

BufferPool::~BufferPool() {
  std::vector<detail::PoolState::Block> kept;
  {
    const std::lock_guard lock(state_->mutex);
    state_->open = false;
    kept.swap(state_->kept);
    state_->mapped_bytes -= state_->kept_bytes;
    state_->kept_bytes = 0;
  }
  for (const auto& block : kept) unmap_block(block.data, block.bytes);
  release(state_);
}

std::size_t BufferPool::kept_bytes() const {
  const std::lock_guard lock(state_->mutex);
  return state_->kept_bytes;
}
std::size_t BufferPool::mapped_bytes() const {
  const std::lock_guard lock(state_->mutex);
  return state_->mapped_bytes;
}
std::size_t BufferPool::reused() const {
  const std::lock_guard lock(state_->mutex);
  return state_->reused;
}
std::size_t BufferPool::fresh() const {
  const std::lock_guard lock(state_->mutex);
  return state_->fresh;
}

PoolScope::PoolScope(BufferPool& pool) noexcept : previous_(std::exchange(current, &pool)) {}
PoolScope::~PoolScope() { current = previous_; }

BufferPool* current_pool() noexcept { return current; }

namespace detail {

namespace {
// A large block starts with the TemporaryBuffer that owns it (empty for one from operator
// new), so that giving it back needs nothing but the pointer.
constexpr std::size_t header_bytes = 64;
static_assert(sizeof(TemporaryBuffer) <= header_bytes && alignof(TemporaryBuffer) <= header_bytes);
}  // namespace

void* pooled_allocate(std::size_t bytes) {
  if (bytes < pooled_threshold) return ::operator new(bytes);
  if (bytes > static_cast<std::size_t>(-1) - header_bytes) throw std::bad_alloc();
  void* base = nullptr;
  TemporaryBuffer block;
  if (current != nullptr) {
    TemporaryBuffer(bytes + header_bytes).swap(block);
    base = block.data();
  } else {
    base = ::operator new(bytes + header_bytes);
  }
  ::new (base) TemporaryBuffer(std::move(block));
  return static_cast<unsigned char*>(base) + header_bytes;
}

void pooled_deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < pooled_threshold) {
    ::operator delete(p);
    return;
  }
  void* base = static_cast<unsigned char*>(p) - header_bytes;
  auto* header = static_cast<TemporaryBuffer*>(base);
  TemporaryBuffer block(std::move(*header));
  header->~TemporaryBuffer();
  if (block.data() == nullptr) ::operator delete(base);
  // else the block goes back to its pool (or the system) here, with `block`
}

}  // namespace detail

TemporaryBuffer::TemporaryBuffer(std::size_t bytes) : bytes_(bytes) {
  if (bytes == 0) return;
  if (BufferPool* pool = current; pool != nullptr && bytes >= pooled_threshold) {
    const detail::PoolState::Block block = take(*pool->state_, bytes);
    data_ = block.data;
    mapped_bytes_ = block.bytes;
    pool_ = pool->state_;
    kind_ = Kind::pooled;
    return;
  }
#if defined(__linux__)
  if (bytes >= mapping_threshold) {
    data_ = map_block(bytes);
    mapped_bytes_ = bytes;
    kind_ = Kind::mapped;
    return;
  }
#endif
  data_ = ::operator new(bytes);
}

TemporaryBuffer::TemporaryBuffer(TemporaryBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)),
      pool_(std::exchange(other.pool_, nullptr)),
      kind_(std::exchange(other.kind_, Kind::heap)) {}

TemporaryBuffer& TemporaryBuffer::operator=(TemporaryBuffer&& other) noexcept {
  TemporaryBuffer(std::move(other)).swap(*this);
  return *this;
}

void TemporaryBuffer::swap(TemporaryBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(bytes_, other.bytes_);
  std::swap(mapped_bytes_, other.mapped_bytes_);
  std::swap(pool_, other.pool_);
  std::swap(kind_, other.kind_);
}

void TemporaryBuffer::give_back_to_system() noexcept {
  if (data_ != nullptr && kind_ == Kind::pooled) {
    {
      const std::lock_guard lock(pool_->mutex);
      pool_->mapped_bytes -= mapped_bytes_;
    }
    unmap_block(data_, mapped_bytes_);
    release(pool_);
    data_ = nullptr;
    bytes_ = mapped_bytes_ = 0;
    pool_ = nullptr;
    kind_ = Kind::heap;
    return;
  }
  TemporaryBuffer().swap(*this);
}

TemporaryBuffer::~TemporaryBuffer() {
  if (data_ == nullptr) return;
  switch (kind_) {
    case Kind::pooled:
      give_back(pool_, data_, mapped_bytes_);
      return;
    case Kind::mapped:
      unmap_block(data_, mapped_bytes_);
      return;
    case Kind::heap:
      ::operator delete(data_);
      return;
  }
}

}  // namespace kalvorcore::memory
