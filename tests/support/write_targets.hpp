#pragma once

// The kinds of path a caller may name for a file the library writes (a new name, a file of
// its own mode, links, a FIFO, /dev/null, a folder; a child's standard output redirected to
// a file as with `>` and `>>` and named through /proc; a folder it may write but not read;
// a file in a folder it may not write, under a file-size limit too; a folder swapped for a
// link while the writer runs; files with an ACL or extended attributes, a folder with a
// default ACL; the paths each kind of OSError stands for), run against one writer: what each
// becomes afterwards, the kind and message of each refusal, and that no temporary is left
// beside it.

#include <filesystem>
#include <functional>
#include <string>

namespace kalvorcore::testing {

struct WriteTargetWriter {
  // The file name the writer writes inside the folder it is given ("report.pdf"), or any.
  std::string name;
  // Writes into `folder / name`; raises as the writer does.
  std::function<void(const std::filesystem::path& folder)> write;
  // Whether `bytes` are what the writer writes (checked on the file, or as the FIFO's reader
  // received them).
  std::function<bool(const std::string& bytes)> is_content;
  // Optional: writes as `write` does, calling `between` once after the path was checked
  // and before the file is put in place (the cases that change the folders meanwhile).
  std::function<void(const std::filesystem::path& folder, const std::function<void()>& between)> write_pausing =
      nullptr;
  // Optional, for writers that take any path: writes the file `path`.
  std::function<void(const std::filesystem::path& path)> write_to = nullptr;
};

// Runs every case in a fresh folder below `base`, with gtest expectations.
void check_write_targets(const std::filesystem::path& base, const WriteTargetWriter& writer);

// What a body run in a child process came to: whether it returned, else the message of
// what it raised ("killed by signal N" where a signal ended it).
struct ChildOutcome {
  bool returned = false;
  std::string error;
  std::string kind;  // the kind of what it raised, where it was one of the library's errors
};

struct ChildOptions {
  // The child's working folder (empty: the parent's). Set before privileges are dropped,
  // so that the child reaches it by relative names whatever the folders above it allow.
  std::filesystem::path cwd;
  // Run as the unprivileged user nobody (65534, no groups) where the tests run as root;
  // as the test's own user otherwise.
  bool unprivileged = false;
  // A descriptor that becomes the child's descriptor 1 (-1: the parent's).
  int standard_output = -1;
};

// Leaves a UNIX socket file at `path` (bound from inside its folder, so that the path may be
// longer than a socket address holds); gtest assertions on failure.
void make_socket_file(const std::filesystem::path& path);

// Runs `body` in a forked child and waits for it.
ChildOutcome run_in_child(const std::function<void()>& body, const ChildOptions& options = {});

}  // namespace kalvorcore::testing
