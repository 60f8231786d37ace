#pragma once

// Writing a file at a path the caller names, the way a guest in the caller's file system
// should: through the path, atomically, durably, leaving nothing behind.

#include <string>
#include <string_view>

#include "kalvorcore/export.hpp"

namespace kalvorcore::files {

// Writes the bytes handed to write() as the new content of `path`, once commit() is called.
//
// What `path` is decides how:
//   - a symbolic link (absolute or relative, chains included) is followed; what follows
//     applies to its final target, and the link stays a link;
//   - a regular file, or no file yet, is replaced atomically: the bytes go into a temporary
//     in the target's own folder, unnamed (O_TMPFILE) where the file system allows, else
//     named ".<name>.XXXXXX"; commit() flushes it (fsync), puts it in the target's place
//     (link or rename) and flushes the folder. Until then an old file stays as it was, and
//     a writer that goes without commit() (an error, an exception) removes its temporary.
//     A process killed before commit leaves no file behind where O_TMPFILE works;
//   - an existing regular file's permission bits are kept, and its owner and group where
//     the process may set them; a new file gets mode 0666 less the umask;
//   - a regular file in a folder the process may not write, or one reached through the
//     links of /proc to open descriptors (/dev/stdout redirected to a file), is written in
//     place (truncated, then written), as the file's own permission allows;
//   - anything else that is not a folder (a character device such as /dev/null or a
//     terminal, a FIFO, a pipe behind /dev/stdout) is opened for writing and streamed into: never
//     replaced, renamed or truncated. A FIFO's open waits for its reader;
//   - a folder is refused.
// The temporary (or the device) is opened only by the first write() or by commit().
//
// Errors raise the OSError kind of the system's errno (errors/os_error.hpp) naming `path`
// as given: "[Errno 21] Is a directory: 'out/result.json'", "[Errno 28] No space left on
// device: '...'". The constructor refuses what can be told before any byte is written: a
// folder, a target or folder the process may not write, a missing folder, a link loop.
class KALVOR_API FileWriter {
 public:
  explicit FileWriter(std::string path);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Appends `bytes` to the new content (all of them, or raises).
  void write(std::string_view bytes);
  // Makes the written bytes the content of the path (see above). Call at most once; after
  // an error the writer is spent and its destructor cleans up.
  void commit();

  // The path as given.
  const std::string& path() const { return path_; }

 private:
  enum class Mode { replace, in_place, stream };
  void open();
  [[noreturn]] void fail(int err) const;

  std::string path_;    // as given, for messages
  std::string target_;  // the final target of any links
  std::string folder_;  // the target's folder ("." for a bare name)
  Mode mode_ = Mode::replace;
  bool exists_ = false;  // a regular file is in the target's place
  unsigned mode_bits_ = 0;
  unsigned owner_ = 0, group_ = 0;
  int fd_ = -1;
  bool unnamed_ = false;   // fd_ is an O_TMPFILE file
  std::string temporary_;  // the named temporary, while it exists
  bool committed_ = false;
};

// FileWriter in one call: `bytes` as the new content of `path`.
KALVOR_API void write_file(const std::string& path, std::string_view bytes);

}  // namespace kalvorcore::files
