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
  void release_before(const char* upto) noexcept;

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapped_ = nullptr;  // the whole reservation (file pages and padding pages)
  std::size_t mapped_length_ = 0;
  std::size_t released_ = 0;  // bytes from the start already handed back
  char* buffer_ = nullptr;    // the bytes read, when not mapped
};

}  // namespace kalvorcore::io
