#pragma once

// MD5 (RFC 1321) of several messages of one length at once, each lane's digest the same
// as crypto::Md5's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalvorcore::crypto {

// MD5 of up to `lanes` messages of one length at once: the lanes share every step, one
// 32-bit word of each lane in one vector word (a few lanes in integer registers, in turn),
// so several long messages take little more time than one. Each update() adds `bytes`
// bytes to every lane in use (data[k] for lane k; data[k] past them is not read); every
// update but the last must add a multiple of 64 bytes, else ValueError. The vector steps
// run in the widest instruction set of stats::vmath::best_isa(); every variant and every
// number of lanes gives the same digests.
class Md5Lanes {
 public:
  static constexpr std::size_t lanes = 8;
  // Lanes 0 .. used-1 in use; ValueError unless 1 <= used <= lanes.
  explicit Md5Lanes(std::size_t used = lanes);
  Md5Lanes& update(const unsigned char* const* data, std::size_t bytes);
  // The digests of lanes 0 .. count-1 (count <= used); ends the messages.
  std::vector<std::string> hexdigests(std::size_t count);

 private:
  alignas(32) std::uint32_t state_[4][lanes];
  std::size_t used_;
  std::uint64_t length_ = 0;         // bytes per lane so far
  bool open_ = true;                 // a partial block ends the updates
  std::vector<unsigned char> tail_;  // lanes × the partial block's bytes
};

}  // namespace kalvorcore::crypto
