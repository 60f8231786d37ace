/*
 * Checks and builds the names the tracking code stores. Artifact paths are split on "/" by
 * split_path and rebuilt without empty, "." or ".." parts. Metric, parameter and tag keys are
 * checked against a code-point character set, a length limit and the same path rule, and run and
 * experiment ids against a folder-name rule. It also makes fresh run ids and readable run names,
 * and reads the user name and the wall clock. Every check throws ValueError naming the offending
 * text, and nothing here keeps state between calls.
 */
#include "kalvorcore/platform/tracking/names.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore::tracking {
namespace {

// Splits on every "/" and keeps empty parts, so "a//b/" gives "a", "", "b", "" and an empty path
// gives one empty part; callers rely on seeing these empties. The loop runs while start <= size so
// that the part after a trailing slash is produced.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

void validate_id(std::string_view id, const char* what) {
  // The first character must be alphanumeric and the length counts bytes, so "-x" and a 257-byte
  // id both fail.
  bool ok = !id.empty() && id.size() <= 256 && std::isalnum(static_cast<unsigned char>(id[0])) != 0;
  for (const char c : id) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-');
  if (!ok) throw ValueError(std::string("Invalid ") + what + " '" + std::string(id) + "'");
}

}  // namespace

std::string normalize_artifact_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw ValueError("Artifact path holds a NUL byte");
  if (!path.empty() && path.front() == '/') {
    throw ValueError("Artifact path '" + std::string(path) +
                     "' is absolute; artifact paths are relative to the run's artifact root");
  }
  std::vector<std::string_view> kept;
  // The parts are walked as a stack: "a/./b/../c" keeps a, pushes b, pops it for "..", then pushes
  // c, giving "a/c".
  for (const std::string_view part : split_path(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing kept would leave the root, so "a/../../b" fails at its second "..".
      if (kept.empty()) {
        throw ValueError("Artifact path '" + std::string(path) + "' climbs out of the run's artifact root");
      }
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  // An empty input, or one made only of "." and "/", leaves nothing kept and gives "", the root.
  std::string out;
  for (const std::string_view part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string normalize_artifact_file(std::string_view path) {
  std::string out = normalize_artifact_path(path);
  if (out.empty()) throw ValueError("Artifact file '" + std::string(path) + "' names no file");
  return out;
}

void validate_key(std::string_view key, KeyKind kind) {
  const std::string shown(key);
  const std::string start = std::string("Invalid ") +
                            (kind == KeyKind::metric      ? "metric"
                             : kind == KeyKind::parameter ? "parameter"
                                                          : "tag") +
                            " name: '" + shown + "'. ";
  std::size_t length = 0;
  // Each decode step advances pos by the sequence length while length counts one per code point,
  // so "é" adds 1 although it takes two bytes.
  for (std::size_t pos = 0; pos < key.size(); ++length) {
    const utf8::Decoded d = utf8::decode(key, pos);
    pos += d.length;
    const char32_t c = d.code_point;
    // An invalid UTF-8 sequence fails with the same message as a disallowed character.
    if (!d.valid || !(is_word_code_point(c) || c == '-' || c == '.' || c == ' ' || c == ':' || c == '/')) {
      throw ValueError(start +
                       "Names may only contain alphanumerics, underscores (_), dashes (-), periods (.), spaces ( ), "
                       "colons (:) and slashes (/).");
    }
  }
  if (length > 250) {
    throw ValueError(start + "Names may be at most 250 characters long; this one has " + std::to_string(length) + ".");
  }
  // MLflow compares the key with its normalised path form; a leading ".." also counts as
  // climbing out.
  bool as_path = !key.empty() && key.front() != '/' && key.substr(0, 2) != "..";
  // Every part must be non-empty and neither "." nor "..", so "a//b", "a/." and "a/" fail while
  // "a/b c" passes.
  for (const std::string_view part : split_path(key)) as_path = as_path && !part.empty() && part != "." && part != "..";
  if (!as_path)
    throw ValueError(start + "Names are stored as relative file paths and must not change when read as one.");
}

void validate_run_id(std::string_view run_id) { validate_id(run_id, "run id"); }
void validate_experiment_id(std::string_view experiment_id) { validate_id(experiment_id, "experiment id"); }

std::string new_run_id() {
  std::random_device device;
  std::array<unsigned char, 16> bytes{};
  // Only the low byte of each draw is kept.
  for (auto& b : bytes) b = static_cast<unsigned char>(device() & 0xFFu);
  // Together with the next line this forces 6 fixed bits, leaving 122 random ones.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0Fu) | 0x40u);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3Fu) | 0x80u);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lower-case hex digits, high nibble first, giving 32 characters.
  for (const unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0x0Fu];
  }
  return out;
}

std::string new_run_name() {
  static constexpr std::array<const char*, 16> adjectives = {"calm",   "brave", "bright", "clever", "gentle", "keen",
                                                             "lively", "merry", "nimble", "proud",  "quiet",  "rare",
                                                             "sharp",  "swift", "tidy",   "witty"};
  static constexpr std::array<const char*, 16> animals = {"ant",  "bat", "cod", "doe",  "eel",  "fox",  "gnu", "hare",
                                                          "ibis", "jay", "koi", "lark", "mole", "newt", "owl", "yak"};
  std::random_device device;
  // Three separate draws; the number is 0 to 999 and not zero-padded, so a name can look like
  // "keen-fox-7".
  return std::string(adjectives[device() % adjectives.size()]) + "-" + animals[device() % animals.size()] + "-" +
         std::to_string(device() % 1000);
}

std::string current_user_name() {
  // The environment variables are tried in this order, and an empty value counts as unset so the
  // next one is tried.
  for (const char* variable : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  // Falls back to the password database entry for the real user id, then to "unknown".
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  return "unknown";
}

// Wall-clock time, so it can step backwards if the system clock is set.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kalvorcore::tracking
