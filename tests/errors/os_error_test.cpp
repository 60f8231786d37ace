// One mapping from errno to the OSError kind, as Python's OSError subclasses name them: the
// library's own file errors and a std::filesystem failure that reaches the error guard get
// the same kind.

#include "kalvorcore/errors/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore {
namespace {

TEST(OsError, EachErrnoHasItsKindWhereverTheFailureComesFrom) {
  const struct {
    int err;
    const char* kind;
  } cases[] = {
      {ENOENT, "FileNotFoundError"}, {EACCES, "PermissionError"},   {EPERM, "PermissionError"},
      {EEXIST, "FileExistsError"},   {ENOTDIR, "NotADirectoryError"}, {EISDIR, "IsADirectoryError"},
      {EPIPE, "BrokenPipeError"},    {ESHUTDOWN, "BrokenPipeError"}, {ENOSPC, "OSError"},
      {EFBIG, "OSError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    try {
      errors::raise_os_error(c.err, "out/result.json");
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      EXPECT_STREQ(e.kind(), c.kind);
      EXPECT_EQ(e.message().substr(0, e.message().find(']') + 1), "[Errno " + std::to_string(c.err) + "]");
      EXPECT_EQ(e.message().substr(e.message().size() - 19), ": 'out/result.json'");
    }
    try {
      _basic_exception_wrapper([&] {
        throw std::filesystem::filesystem_error("create_directories", "out",
                                                std::error_code(c.err, std::generic_category()));
      });
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      EXPECT_STREQ(e.kind(), c.kind);
    }
  }
}

}  // namespace
}  // namespace kalvorcore
