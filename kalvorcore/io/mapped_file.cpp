#include "kalvorcore/io/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kalvorcore/errors/os_error.hpp"
#include "kalvorcore/platform/memory/page_advice.hpp"

namespace kalvorcore::io {
namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Closes the descriptor on every way out of the constructor.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads everything `fd` gives into a buffer of malloc'd memory with zero padding.
char* read_all(int fd, const std::string& filename, std::size_t& size) {
  std::size_t capacity = 65536;
  size = 0;
  char* buffer = static_cast<char*>(std::malloc(capacity + MappedFile::padding));
  if (buffer == nullptr) throw std::bad_alloc();
  while (true) {
    if (capacity - size < 65536) {
      capacity *= 2;
      char* grown = static_cast<char*>(std::realloc(buffer, capacity + MappedFile::padding));
      if (grown == nullptr) {
        std::free(buffer);
        throw std::bad_alloc();
      }
      buffer = grown;
    }
    const ssize_t n = ::read(fd, buffer + size, capacity - size);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      std::free(buffer);
      errors::raise_os_error(err, filename);
    }
    size += static_cast<std::size_t>(n);
  }
  std::memset(buffer + size, 0, MappedFile::padding);
  return buffer;
}

}  // namespace

MappedFile::MappedFile(const std::string& filename) {
  Descriptor file{::open(filename.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) errors::raise_os_error(errno, filename);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) errors::raise_os_error(errno, filename);
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    const std::size_t page = page_size();
    const std::size_t file_pages = (size + page - 1) / page * page;
    // The padding gets pages of its own when the file fills its last page: reserve zero
    // pages for the whole span, then lay the file over their start.
    const std::size_t length = file_pages + (file_pages - size < padding ? page : 0);
    void* reserved = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved != MAP_FAILED) {
      void* over = ::mmap(reserved, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, file.fd, 0);
      if (over == reserved) {
        memory::advise_sequential(reserved, file_pages);
        mapped_ = reserved;
        mapped_length_ = length;
        data_ = static_cast<const char*>(reserved);
        size_ = size;
        populate_to(populate_window);
        return;
      }
      ::munmap(reserved, length);
    }
    // The system would not map it: read it like any other file.
  }
  buffer_ = read_all(file.fd, filename, size_);
  data_ = buffer_;
}

MappedFile::~MappedFile() {
  if (mapped_ != nullptr) ::munmap(mapped_, mapped_length_);
  std::free(buffer_);
}

void MappedFile::release_before(const char* upto) noexcept {
  if (mapped_ == nullptr || upto <= data_) return;
  const std::size_t page = page_size();
  const std::size_t end = std::min(static_cast<std::size_t>(upto - data_), size_) / page * page;
  if (end <= released_) return;
  memory::release_pages(static_cast<char*>(mapped_) + released_, end - released_);
  released_ = end;
  populate_to(end + populate_window);
}

// The file's pages in [populated_, end) (whole pages, within the file) mapped in at once. Only
// advice: an error (a file cut short under the mapping, a system without the call) leaves the
// pages to fault in, and a read past a file's end fails as it would have.
void MappedFile::populate_to(std::size_t end) noexcept {
  const std::size_t page = page_size();
  const std::size_t file_pages = (size_ + page - 1) / page * page;
  end = std::min((end + page - 1) / page * page, file_pages);
  const std::size_t from = std::max(populated_, released_);
  if (end <= from) return;
  memory::populate_for_read(static_cast<char*>(mapped_) + from, end - from);
  populated_ = end;
}

}  // namespace kalvorcore::io
