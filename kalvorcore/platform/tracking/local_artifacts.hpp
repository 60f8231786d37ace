#pragma once

// Artifact writing into a local folder, shared by the file store and by a tracking server
// whose runs keep their artifacts in a "file:" location (internal).

#include <filesystem>
#include <string>
#include <string_view>

namespace kalvorcore::tracking {

// The local folder of an artifact URI: a "file:" URI or a plain path. Throws ValueError
// for any other scheme.
std::filesystem::path local_artifact_root(std::string_view artifact_uri);

// Writes `bytes` to root/artifact_file (a normalised relative path), creating folders.
void write_local_artifact(const std::filesystem::path& root, const std::string& artifact_file, std::string_view bytes);
// Copies the regular file `local_file` to root/artifact_dir/<file name>.
void copy_local_artifact(const std::filesystem::path& root, const std::filesystem::path& local_file,
                         const std::string& artifact_dir);
// Reads a whole file; throws FileNotFoundError, or OSError when it is not a regular file.
std::string read_local_file(const std::filesystem::path& path);
// Writes through files::FileWriter: readers never see half a file, and on a failure the
// target stays as it was and no temporary remains.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);
// Appends `content` to `path`, creating the file; all of it or nothing (a new file that
// cannot take it is removed, an old one keeps its former length).
void append_to_file(const std::filesystem::path& path, std::string_view content);
// Creates `path` and its missing parents.
void create_folders(const std::filesystem::path& path);

// Every failure of the functions above that the system reports raises the OSError kind of
// its errno (FileNotFoundError, PermissionError, ...) with the message
// "[Errno 28] No space left on device: '<path>'", the path being the file or folder asked for.
[[noreturn]] void raise_file_error(int err, const std::filesystem::path& path);

}  // namespace kalvorcore::tracking
