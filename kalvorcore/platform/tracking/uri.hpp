#pragma once

// The parts of URIs the tracking client needs (internal): splitting, redaction, file URIs.

#include <filesystem>
#include <string>
#include <string_view>

namespace kalvorcore::tracking {

struct UriParts {
  std::string scheme;     // lower-case, "" when the text has none (a plain path)
  std::string userinfo;   // "user:password" as written (still percent-encoded)
  std::string authority;  // host and port, without user info
  std::string path;       // everything after the authority (path, query, fragment)
  bool has_authority = false;
};

// Splits "scheme://userinfo@host:port/path", "scheme:/path" and plain paths.
UriParts split_uri(std::string_view uri);
// `parts` put back together, without the user info.
std::string join_uri(const UriParts& parts);
// `uri` with any user info replaced by "***": safe to show in messages and logs.
std::string redact_uri(std::string_view uri);

std::string percent_encode(std::string_view text, bool keep_slash);
std::string percent_decode(std::string_view text);

// "file:///abs/path" of a path made absolute, with reserved characters percent-encoded.
std::string path_to_file_uri(const std::filesystem::path& path);
// The local path of "file:///…", "file:/…" or "file://localhost/…"; throws ValueError
// for a file URI naming another host.
std::filesystem::path file_uri_to_path(std::string_view uri);

}  // namespace kalvorcore::tracking
