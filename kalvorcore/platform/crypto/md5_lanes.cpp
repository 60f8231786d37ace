#include "kalvorcore/platform/crypto/md5_lanes.hpp"

#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/stats/vector_dispatch.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kalvorcore::crypto {
namespace {

namespace vmath = stats::vmath;
constexpr std::size_t lanes = Md5Lanes::lanes;

// One 32-bit word of every lane: one ymm register under AVX2, two xmm registers in the
// baseline build. Values of this type never cross a call that is not inlined, so the
// variants' calling conventions never meet.
typedef std::uint32_t Words __attribute__((vector_size(4 * lanes)));
typedef std::uint32_t HalfWords __attribute__((vector_size(2 * lanes)));

constexpr std::uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int md5_shift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                               14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                               4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

// The 4 × 4 transposition of 32-bit words within each 128-bit half, on vectors of one or two
// such halves: rows[j] holds words w .. w+3 of some lane, out[j] word w+j of those lanes.
template <class V, class Unpack>
[[gnu::always_inline]] inline void transpose4(const V (&rows)[4], V (&out)[4], Unpack unpack) {
  V t0, t1, t2, t3;
  unpack.lo32(rows[0], rows[1], t0);
  unpack.lo32(rows[2], rows[3], t1);
  unpack.hi32(rows[0], rows[1], t2);
  unpack.hi32(rows[2], rows[3], t3);
  unpack.lo64(t0, t1, out[0]);
  unpack.hi64(t0, t1, out[1]);
  unpack.lo64(t2, t3, out[2]);
  unpack.hi64(t2, t3, out[3]);
}

// The interleaving shuffles on whole vector words, within each 128-bit half (the AVX2
// unpack instructions).
// (Results are written through references: a function that returns a 256-bit vector by
// value has another calling convention in each variant.)
struct UnpackWords {
  [[gnu::always_inline]] static void lo32(const Words& a, const Words& b, Words& out) {
    out = __builtin_shuffle(a, b, Words{0, 8, 1, 9, 4, 12, 5, 13});
  }
  [[gnu::always_inline]] static void hi32(const Words& a, const Words& b, Words& out) {
    out = __builtin_shuffle(a, b, Words{2, 10, 3, 11, 6, 14, 7, 15});
  }
  [[gnu::always_inline]] static void lo64(const Words& a, const Words& b, Words& out) {
    out = __builtin_shuffle(a, b, Words{0, 1, 8, 9, 4, 5, 12, 13});
  }
  [[gnu::always_inline]] static void hi64(const Words& a, const Words& b, Words& out) {
    out = __builtin_shuffle(a, b, Words{2, 3, 10, 11, 6, 7, 14, 15});
  }
};

#if defined(__x86_64__)
struct Unpack128 {
  [[gnu::always_inline]] static void lo32(__m128i a, __m128i b, __m128i& out) { out = _mm_unpacklo_epi32(a, b); }
  [[gnu::always_inline]] static void hi32(__m128i a, __m128i b, __m128i& out) { out = _mm_unpackhi_epi32(a, b); }
  [[gnu::always_inline]] static void lo64(__m128i a, __m128i b, __m128i& out) { out = _mm_unpacklo_epi64(a, b); }
  [[gnu::always_inline]] static void hi64(__m128i a, __m128i b, __m128i& out) { out = _mm_unpackhi_epi64(a, b); }
};
#endif

// m[w] = word w (little-endian) of the 64-byte block at data[k] + at, for every lane k.
// Each piece of m is loaded back by the steps as it was stored (a load that spans two
// stores waits for both to reach the cache, which costs more than the steps themselves).
template <vmath::Isa I>
[[gnu::always_inline]] inline void transpose(const unsigned char* const* data, std::size_t at, Words (&m)[16]) {
  if constexpr (std::endian::native != std::endian::little) {
    for (std::size_t k = 0; k < lanes; ++k)
      for (std::size_t w = 0; w < 16; ++w) {
        const unsigned char* b = data[k] + at + 4 * w;
        m[w][k] =
            std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
      }
#if defined(__x86_64__)
  } else if constexpr (I == vmath::Isa::baseline) {
    // Two 128-bit registers per vector word: lanes l .. l+3 fill its half l / 4.
    for (std::size_t l = 0; l < lanes; l += 4)
      for (std::size_t w = 0; w < 16; w += 4) {
        __m128i rows[4], out[4];
        for (std::size_t j = 0; j < 4; ++j)
          rows[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[l + j] + at + 4 * w));
        transpose4(rows, out, Unpack128{});
        for (std::size_t j = 0; j < 4; ++j) reinterpret_cast<__m128i*>(&m[w + j])[l / 4] = out[j];
      }
#endif
  } else {
    // Row j holds lane j's words in its low half and lane j+4's in its high half, so the
    // transposition within the halves gives the words in lane order 0 .. 7.
    for (std::size_t w = 0; w < 16; w += 4) {
      Words rows[4], out[4];
      for (std::size_t j = 0; j < 4; ++j) {
        // Joined in registers (vinserti128): halves stored apart would be loaded back whole.
        HalfWords low, high;
        std::memcpy(&low, data[j] + at + 4 * w, sizeof low);
        std::memcpy(&high, data[j + 4] + at + 4 * w, sizeof high);
        rows[j] = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
      }
      transpose4(rows, out, UnpackWords{});
      for (std::size_t j = 0; j < 4; ++j) m[w + j] = out[j];
    }
  }
}

// Step i of RFC 1321: b += (a + f(b, c, d) + K[i] + m[g]) <<< s, then (a, b, c, d) turn to
// (d, b', b, c). Vector additions, logic and shifts each take a cycle or two and the steps
// wait on one another through b, so the time goes into the chain from b to b': a, K[i] and
// m[g] (and in round 2 the half of f without b) are added first, and only the rest of f,
// the rotate and the last addition wait on the previous step.
// W is Words (every lane at once) or one lane's std::uint32_t.
template <vmath::Isa I, int i, class W>
[[gnu::always_inline]] inline void step(W& a, W& b, W& c, W& d, const W (&m)[16]) {
  constexpr bool vector = std::is_same_v<W, Words>;
  constexpr int g = i < 16 ? i : i < 32 ? (5 * i + 1) % 16 : i < 48 ? (3 * i + 5) % 16 : (7 * i) % 16;
  W early = a + (m[g] + md5_k[i]);
  W late;
  if constexpr (i < 16) {
    late = d ^ (b & (c ^ d));  // F = (b & c) | (~b & d)
  } else if constexpr (i < 32) {
    // G = (b & d) | (c & ~d), the two parts without common bits, so | is +.
    early += c & ~d;
    late = b & d;
  } else if constexpr (i < 48) {
    late = b ^ (c ^ d);  // H
  } else {
    late = c ^ (b | ~d);  // I
  }
  // Kept a sum of its own: folded into the other additions, it would wait on b too.
  if constexpr (vector && vmath::has_avx2(I)) asm("" : "+x"(early));
  const W sum = early + late;
  constexpr int s = md5_shift[i];
  W rotated;
  if constexpr (vector && s == 16) {
    // Swapping the 16-bit halves is one shuffle instead of two shifts and an or.
    typedef std::uint16_t Halves __attribute__((vector_size(sizeof(Words))));
    rotated = reinterpret_cast<Words>(
        __builtin_shuffle(reinterpret_cast<Halves>(sum), Halves{1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14}));
  } else {
    rotated = (sum << s) | (sum >> (32 - s));
  }
  a = d;
  d = c;
  c = b;
  b = b + rotated;
}

template <vmath::Isa I, int... i>
[[gnu::always_inline]] inline void steps(std::integer_sequence<int, i...>, Words& a, Words& b, Words& c, Words& d,
                                         const Words (&m)[16]) {
  (step<I, i>(a, b, c, d, m), ...);
}

// Step i of N single lanes in turn, so that their chains overlap.
template <int i, std::size_t N>
[[gnu::always_inline]] inline void step_each(std::uint32_t (&a)[N], std::uint32_t (&b)[N], std::uint32_t (&c)[N],
                                             std::uint32_t (&d)[N], const std::uint32_t (&m)[N][16]) {
#pragma GCC unroll 8
  for (std::size_t k = 0; k < N; ++k) step<vmath::Isa::baseline, i>(a[k], b[k], c[k], d[k], m[k]);
}

template <std::size_t N, int... i>
[[gnu::always_inline]] inline void steps_each(std::integer_sequence<int, i...>, std::uint32_t (&a)[N],
                                              std::uint32_t (&b)[N], std::uint32_t (&c)[N], std::uint32_t (&d)[N],
                                              const std::uint32_t (&m)[N][16]) {
  (step_each<i>(a, b, c, d, m), ...);
}

// `blocks` blocks of 64 bytes from lanes 0 .. N-1 in the integer registers, one lane's word
// in each. Where a vector addition or shift takes two cycles and a scalar one takes one,
// a few lanes finish sooner this way than all lanes in vector words.
// (Not vectorised: packed into vector words, the lanes would be back on the slow chain.)
template <std::size_t N>
[[gnu::optimize("no-tree-vectorize")]] void compress_scalar(std::uint32_t (&state)[4][lanes],
                                                            const unsigned char* const* data, std::size_t blocks) {
  std::uint32_t a[N], b[N], c[N], d[N];
  for (std::size_t k = 0; k < N; ++k) {
    a[k] = state[0][k];
    b[k] = state[1][k];
    c[k] = state[2][k];
    d[k] = state[3][k];
  }
  std::uint32_t m[N][16];
  for (std::size_t at = 0; at < 64 * blocks; at += 64) {
    for (std::size_t k = 0; k < N; ++k) {
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(m[k], data[k] + at, sizeof m[k]);
      } else {
        for (std::size_t w = 0; w < 16; ++w) {
          const unsigned char* p = data[k] + at + 4 * w;
          m[k][w] =
              std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
        }
      }
    }
    std::uint32_t a0[N], b0[N], c0[N], d0[N];
    std::memcpy(a0, a, sizeof a);
    std::memcpy(b0, b, sizeof b);
    std::memcpy(c0, c, sizeof c);
    std::memcpy(d0, d, sizeof d);
    steps_each<N>(std::make_integer_sequence<int, 64>{}, a, b, c, d, m);
    for (std::size_t k = 0; k < N; ++k) {
      a[k] += a0[k];
      b[k] += b0[k];
      c[k] += c0[k];
      d[k] += d0[k];
    }
  }
  for (std::size_t k = 0; k < N; ++k) {
    state[0][k] = a[k];
    state[1][k] = b[k];
    state[2][k] = c[k];
    state[3][k] = d[k];
  }
}

// `blocks` blocks of 64 bytes from every lane, the state kept in registers throughout.
struct Compress {
  template <vmath::Isa I>
  [[gnu::always_inline]] static void run(std::uint32_t (&state)[4][lanes], const unsigned char* const* data,
                                         std::size_t blocks) {
    Words a, b, c, d;
    std::memcpy(&a, state[0], sizeof a);
    std::memcpy(&b, state[1], sizeof b);
    std::memcpy(&c, state[2], sizeof c);
    std::memcpy(&d, state[3], sizeof d);
    alignas(sizeof(Words)) Words m[16];
    for (std::size_t at = 0; at < 64 * blocks; at += 64) {
      transpose<I>(data, at, m);
      const Words a0 = a, b0 = b, c0 = c, d0 = d;
      steps<I>(std::make_integer_sequence<int, 64>{}, a, b, c, d, m);
      a += a0;
      b += b0;
      c += c0;
      d += d0;
    }
    std::memcpy(state[0], &a, sizeof a);
    std::memcpy(state[1], &b, sizeof b);
    std::memcpy(state[2], &c, sizeof c);
    std::memcpy(state[3], &d, sizeof d);
  }
};

// Up to three lanes in use go in integer registers (more run short of them), else all
// lanes in vector words.
void compress(std::uint32_t (&state)[4][lanes], std::size_t used, const unsigned char* const* data,
              std::size_t blocks) {
  switch (used) {
    case 1:
      return compress_scalar<1>(state, data, blocks);
    case 2:
      return compress_scalar<2>(state, data, blocks);
    case 3:
      return compress_scalar<3>(state, data, blocks);
    default: {
      // The vector words take every lane: those not in use digest lane 0's bytes again.
      const unsigned char* all[lanes];
      for (std::size_t k = 0; k < lanes; ++k) all[k] = data[k < used ? k : 0];
      return vmath::run_widest<Compress>(state, all, blocks);
    }
  }
}

}  // namespace

Md5Lanes::Md5Lanes(std::size_t used) : used_(used) {
  if (used == 0 || used > lanes) throw ValueError("Md5Lanes: 1 to 8 lanes can be used, not " + std::to_string(used));
  constexpr std::uint32_t initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (int w = 0; w < 4; ++w)
    for (std::size_t k = 0; k < lanes; ++k) state_[w][k] = initial[w];
}

Md5Lanes& Md5Lanes::update(const unsigned char* const* data, std::size_t bytes) {
  if (!open_) throw ValueError("Md5Lanes: only the last update may add a partial block");
  const std::size_t whole = bytes / 64 * 64;
  if (whole > 0) compress(state_, used_, data, whole / 64);
  length_ += bytes;
  const std::size_t rest = bytes - whole;
  if (rest > 0) {
    open_ = false;
    tail_.assign(lanes * rest, 0);
    for (std::size_t k = 0; k < used_; ++k) std::memcpy(tail_.data() + k * rest, data[k] + whole, rest);
  }
  return *this;
}

std::vector<std::string> Md5Lanes::hexdigests(std::size_t count) {
  // The padding: 0x80, zeros, the bit length; one or two blocks after the partial one.
  const std::size_t rest = length_ % 64;
  const std::size_t padded = rest + 1 + 8 <= 64 ? 64 : 128;
  std::vector<unsigned char> last(lanes * padded, 0);
  const std::uint64_t bits = length_ * 8;
  const unsigned char* blocks[lanes];
  for (std::size_t k = 0; k < lanes; ++k) {
    unsigned char* block = last.data() + k * padded;
    if (rest > 0) std::memcpy(block, tail_.data() + k * rest, rest);
    block[rest] = 0x80;
    for (int i = 0; i < 8; ++i)
      block[padded - 8 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
    blocks[k] = block;
  }
  compress(state_, used_, blocks, padded / 64);
  open_ = false;
  static constexpr char hex[] = "0123456789abcdef";
  std::vector<std::string> out;
  for (std::size_t k = 0; k < count && k < used_; ++k) {
    std::string digest;
    for (int w = 0; w < 4; ++w)
      for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(state_[w][k] >> (8 * i));
        digest.push_back(hex[byte >> 4]);
        digest.push_back(hex[byte & 0x0f]);
      }
    out.push_back(std::move(digest));
  }
  return out;
}

}  // namespace kalvorcore::crypto
