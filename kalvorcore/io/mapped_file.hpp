#pragma once

// A file's bytes for a one-pass parser: a regular file is mapped (no copy into a fresh
// buffer), anything else (a pipe, a terminal, an empty or special file, or a file the
// system refuses to map) is read into memory. Either way `padding` zero bytes follow the
// last byte, so scanners may read a word past the end.

#include <cstddef>
#include <string>
#include <string_view>

namespace kalvorcore::io {

class MappedFile {
 public:
  static constexpr std::size_t padding = 64;

  // Raises the OSError kind of the failure (raise_os_error) when the file cannot be
  // opened or read.
  explicit MappedFile(const std::string& filename);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view text() const noexcept { return {data_, size_}; }
  bool mapped() const noexcept { return mapped_ != nullptr; }

  // Hands the memory holding the bytes before `upto` back to the system: a mapped file's
  // pages leave the process (reading them again brings them back from the page cache), so
  // a parser that calls this behind itself holds only a window of the file at a time.
  // Does nothing for a file read into memory.
  // A mapped file's pages from `upto` on, up to `populate_window` bytes, are mapped in ahead
  // of the parser by one call (as the first window is when the file is opened), instead of
  // by a page fault every few pages; where the system offers no such call, or refuses it,
  // the pages fault in as they are read, as they otherwise would.
  void release_before(const char* upto) noexcept;

  static constexpr std::size_t populate_window = std::size_t{32} << 20;

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapped_ = nullptr;  // the whole reservation (file pages and padding pages)
  std::size_t mapped_length_ = 0;
  std::size_t released_ = 0;   // bytes from the start already handed back
  std::size_t populated_ = 0;  // bytes from the start whose pages were mapped in ahead
  void populate_to(std::size_t end) noexcept;
  char* buffer_ = nullptr;  // the bytes read, when not mapped
};

}  // namespace kalvorcore::io
