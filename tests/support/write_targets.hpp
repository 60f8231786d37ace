#pragma once

// The kinds of path a caller may name for a file the library writes (a new name, a file of
// its own mode, links, a FIFO, /dev/null, a folder), run against one writer: what each
// becomes afterwards, and that no temporary is left beside it.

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
};

// Runs every case in a fresh folder below `base`, with gtest expectations.
void check_write_targets(const std::filesystem::path& base, const WriteTargetWriter& writer);

}  // namespace kalvorcore::testing
