#pragma once

// Writing a file at a path the caller names, the way a guest in the caller's file system
// should: through the path, atomically, durably, leaving nothing behind.

#include <cstdint>
#include <string>
#include <string_view>

#include "kalvorcore/export.hpp"

namespace kalvorcore::files {

// Writes the bytes handed to write() as the new content of `path`, once commit() is called.
//
// The constructor follows the path link by link, each link looked up in a handle on its own
// folder, and keeps a handle on the final folder until the writer goes: the temporary is
// made in that folder, put in place and flushed through that handle, so a folder of the
// path renamed or replaced by a link after the check does not redirect the file.
//
// What `path` is decides how:
//   - a symbolic link (absolute or relative, chains included) is followed; what follows
//     applies to its final target, and the link stays a link;
//   - a link of /proc to an open descriptor of this process (/dev/stdout, /dev/stderr,
//     /dev/fd/N, /proc/self/fd/N, or any link that leads to one; told apart as a link on
//     procfs whose target is not a name in procfs) is written through a duplicate of that
//     descriptor: at the descriptor's own offset, at the end where it was opened O_APPEND,
//     never truncated, as `> /dev/stdout` in a shell script writes to wherever the script's
//     output goes. A descriptor that is not open, or open only for reading, is refused by the
//     constructor ("[Errno 9] Bad file descriptor"); no file is ever made in /proc. Bytes the
//     host buffered for that descriptor (stdio, std::cout) are the host's to flush first. A
//     descriptor link of another process is opened through the link and appended to (one that
//     holds a socket is refused: "[Errno 6] No such device or address");
//   - a regular file, or no file yet, is replaced atomically: the bytes go into a temporary
//     in the target's own folder, unnamed (O_TMPFILE) where the file system allows, else
//     named ".<name>.XXXXXX"; commit() flushes it (fsync), puts it in the target's place
//     (linkat for a new file, else linkat to ".<name>.XXXXXX" and renameat) and flushes the
//     folder. A folder the process may write but not read (mode 0733) cannot be flushed;
//     the file is in place all the same and commit() succeeds. Until commit an old file
//     stays as it was, and a writer that goes without commit() (an error, an exception)
//     removes its temporary. A process killed before commit leaves no file behind where
//     O_TMPFILE works (else its half-written ".<name>.XXXXXX"); one killed in the instant
//     between the link and the rename over an old file leaves the complete new content as
//     ".<name>.XXXXXX" beside the old file;
//   - an existing regular file's permission bits are kept as its st_mode holds them, and its
//     owner and group where the process may set them; so are its access ACL
//     (system.posix_acl_access) and its extended attributes of the user., security. and
//     trusted. namespaces, copied onto the temporary before it is put in place. An attribute
//     the process may not read or set is named in a warning on the "Kalvor" log and the write
//     goes on. An access ACL that cannot be copied (or one that the temporary took from a
//     folder's default ACL and that cannot be removed from it) would leave other rights on the
//     file than before: such a file is written in place instead (below), keeping its inode,
//     with a warning. A new file gets mode 0666 less the umask, or its folder's default ACL;
//   - a regular file the process may write in a folder it may not is written in place: the
//     new content is held in memory until commit(), which checks it against the process's
//     file-size limit and reserves its space (fallocate) before the first byte of the old
//     file changes, then writes it from the start and cuts the file to its length. A limit
//     or a full disk found then fails with the system's reason and leaves the old file as
//     it was. A file system that cannot reserve space ("[Errno 95] Operation not
//     supported") is not written in place at all: commit() fails with that reason and the old
//     file stays as it was. Only an error of the device while those bytes are written (or a
//     kill, or a crash) can leave the file holding the new content's start and the old
//     content's rest;
//   - anything else that is not a folder (a character device such as /dev/null or a
//     terminal, a FIFO) is opened for writing and streamed into: never replaced, renamed or
//     truncated. A FIFO's open waits for its reader;
//   - a folder is refused, and so is a socket file ("[Errno 6] No such device or address").
// A regular file is never written past the process's file-size limit (RLIMIT_FSIZE): the
// write that would cross it fails with EFBIG before it is made, so the kernel's SIGXFSZ,
// which ends a process by default, is never sent. The temporary (or the device, or the
// duplicate descriptor) is opened only by the first write() or by commit(). Every system
// call is made again where a signal interrupts it (EINTR); a write that takes no byte fails
// with "[Errno 5] Input/output error" after a few attempts. The writer's own descriptors
// are numbered from 3 up, so that a standard descriptor the host closed stays closed.
//
// Errors raise the OSError kind of the system's errno (errors/os_error.hpp) naming `path`
// as given: IsADirectoryError "[Errno 21] Is a directory: 'out/result.json'",
// NotADirectoryError "[Errno 20] Not a directory: 'a-file/result.json'", OSError "[Errno 28]
// No space left on device: '...'". The constructor refuses what can be told before any byte
// is written: a folder, a socket file, a descriptor that is not open or open only for
// reading, a target or folder the process may not write, a missing folder, a folder of the
// path that is a file, a link loop.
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
  enum class Mode { replace, in_place, stream, descriptor };
  void open();
  void open_temporary();
  bool copy_attributes();
  void write_out(std::string_view bytes);
  void commit_in_place();
  void put_in_place();
  [[noreturn]] void fail(int err) const;

  std::string path_;  // as given, for messages
  int folder_ = -1;   // the final target's folder, from the check to the flush
  std::string name_;  // the target's name in that folder
  Mode mode_ = Mode::replace;
  bool exists_ = false;  // a regular file is in the target's place
  unsigned mode_bits_ = 0;
  unsigned owner_ = 0, group_ = 0;
  int descriptor_ = -1;                   // Mode::descriptor: this process's descriptor (-1: another's, reopened)
  std::uint64_t device_ = 0, inode_ = 0;  // what that descriptor held at the check
  int fd_ = -1;
  bool regular_ = false;              // fd_ is a regular file: the file-size limit applies
  std::uint64_t limit_ = UINT64_MAX;  // RLIMIT_FSIZE when fd_ was opened
  std::uint64_t written_ = 0;         // bytes written into a fresh temporary
  bool unnamed_ = false;              // fd_ is an O_TMPFILE file
  std::string temporary_;             // the named temporary in folder_, while it exists
  std::string content_;               // Mode::in_place: the new content until commit
  bool committed_ = false;
};

// FileWriter in one call: `bytes` as the new content of `path`.
KALVOR_API void write_file(const std::string& path, std::string_view bytes);

}  // namespace kalvorcore::files
