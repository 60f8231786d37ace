#pragma once

// A file size limit for the life of the object: a write past it fails with EFBIG, as one on
// a full disk fails with ENOSPC, so "the disk is full" can be tested without a small file
// system. SIGXFSZ is ignored meanwhile, so the write returns its error instead of ending the
// process.

#include <sys/resource.h>

#include <csignal>

namespace kalvorcore::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previous_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_signal_)(int);
};

}  // namespace kalvorcore::testing
