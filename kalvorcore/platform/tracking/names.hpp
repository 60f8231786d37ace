#pragma once

// Checks and spellings shared by the tracking backends (internal).

#include <cstdint>
#include <string>
#include <string_view>

namespace kalvorcore::tracking {

// Normalises a relative artifact path: "." components and repeated or trailing "/" are
// dropped, "a/../b" becomes "b". Throws ValueError when the path is absolute, climbs out of
// the artifact root through "..", or holds a NUL byte; returns "" for the root itself.
std::string normalize_artifact_path(std::string_view path);

// As normalize_artifact_path, and the result must name a file (not the root).
std::string normalize_artifact_file(std::string_view path);

// MLflow's rule for metric, parameter and tag keys, which it applies when it reads a store
// as well: Unicode word characters (letters, digits, anything with a numeric value, "_"),
// "-", ".", " ", ":" and "/"; at most 250 characters (code points); and the key must not
// change when read as a relative path ("a//b", "./a", "a/..", "/a", "..a" are rejected).
// Throws ValueError naming the key.
enum class KeyKind { metric, parameter, tag };
void validate_key(std::string_view key, KeyKind kind);
inline void validate_metric_key(std::string_view key) { validate_key(key, KeyKind::metric); }

// Whether Python's regular expressions count the code point as a word character (\w).
bool is_word_code_point(char32_t c);

// Run and experiment ids become folder names in the file store: a letter or digit followed
// by letters, digits, "_" or "-" (at most 256 bytes). Throws ValueError otherwise.
void validate_run_id(std::string_view run_id);
void validate_experiment_id(std::string_view experiment_id);

// A fresh random 32-digit lower-case hexadecimal id (a version-4 UUID without dashes).
std::string new_run_id();
// A readable random run name such as "calm-owl-417".
std::string new_run_name();
// The login name of the process's user, as MLflow's clients record it.
std::string current_user_name();
// Milliseconds since the epoch.
std::int64_t now_ms();

}  // namespace kalvorcore::tracking
