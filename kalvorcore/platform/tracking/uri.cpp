/*
 * Splits URIs into scheme, user info, authority and path and joins them back, so that credentials
 * can be masked in messages. It also converts between local paths and "file:" URIs using
 * percent-encoding. redact_uri and file_uri_to_path both rely on split_uri, and none of the
 * functions keeps state.
 */
#include "kalvorcore/platform/tracking/uri.hpp"

#include <algorithm>
#include <cctype>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::tracking {

UriParts split_uri(std::string_view uri) {
  UriParts parts;
  std::size_t pos = 0;
  const std::size_t colon = uri.find(':');
  // A scheme needs a letter first, then letters, digits, "+", "-" or "."; otherwise the whole text
  // is a path, so "./mlruns" and "1ab:x" have no scheme.
  bool scheme_ok = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(uri[0]));
  for (std::size_t i = 0; scheme_ok && i < colon; ++i) {
    const char c = uri[i];
    scheme_ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  }
  if (scheme_ok) {
    for (std::size_t i = 0; i < colon; ++i) parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(uri[i])));
    pos = colon + 1;
  }
  if (!parts.scheme.empty() && uri.substr(pos, 2) == "//") {
    parts.has_authority = true;
    pos += 2;
    const std::size_t end = std::min(uri.find_first_of("/?#", pos), uri.size());
    std::string_view authority = uri.substr(pos, end - pos);
    // The last "@" separates the user info, so a password holding "@" stays inside it.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      parts.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    parts.authority = std::string(authority);
    pos = end;
  }
  parts.path = std::string(uri.substr(pos));
  return parts;
}

std::string join_uri(const UriParts& parts) {
  std::string out;
  // The scheme comes back lower-cased, and user info is left out unless the caller has put it into
  // authority.
  if (!parts.scheme.empty()) out += parts.scheme + ":";
  if (parts.has_authority) out += "//" + parts.authority;
  return out + parts.path;
}

std::string redact_uri(std::string_view uri) {
  UriParts parts = split_uri(uri);
  if (parts.userinfo.empty()) return std::string(uri);
  parts.authority = "***@" + parts.authority;
  return join_uri(parts);
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Unreserved characters are kept; every other byte becomes "%XX" with upper-case digits, so a
    // space becomes "%20".
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0Fu];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && value(text[i + 1]) >= 0 && value(text[i + 2]) >= 0) {
      out += static_cast<char>(value(text[i + 1]) * 16 + value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string path_to_file_uri(const std::filesystem::path& path) {
  return "file://" + percent_encode(std::filesystem::absolute(path).lexically_normal().string(), true);
}

std::filesystem::path file_uri_to_path(std::string_view uri) {
  const UriParts parts = split_uri(uri);
  if (parts.has_authority && !parts.authority.empty() && parts.authority != "localhost") {
    throw ValueError("File URI '" + redact_uri(uri) + "' names another host");
  }
  return std::filesystem::path(percent_decode(parts.path));
}

}  // namespace kalvorcore::tracking
