// Build-time generator of the embedded resources.
//
//   kalvor_resgen OUTPUT.cpp MANIFEST
//
// MANIFEST holds one entry per line, "KIND<TAB>NAME<TAB>PATH":
//   settings  a JSON document; "_comment" members are dropped, the compact JSON text is
//             enciphered with the settings key and nonce (AES-128-EAX counter step, no tag)
//             and stored as Base64
//   language  a JSON snippet tree; every leaf (a text) is enciphered by itself with the
//             language key and nonce and replaced by its Base64 text; the tree is stored as
//             compact JSON text
//   base64    any file, stored as the Base64 text of its bytes
// OUTPUT defines the sorted table behind kalvorcore/resources/embedded.hpp.
//
// The generator works on Nettle directly rather than on the library's crypto module, so
// the round-trip tests compare two independent paths.

#include <nettle/base64.h>
#include <nettle/eax.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalvorcore/resources/keys.hpp"

namespace {

using json = nlohmann::ordered_json;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

std::string unbase64_16(std::string_view text, const char* what) {
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::string out(BASE64_DECODE_LENGTH(text.size()), '\0');
  std::size_t n = out.size();
  if (!base64_decode_update(&ctx, &n, reinterpret_cast<std::uint8_t*>(out.data()), text.size(), text.data()) ||
      !base64_decode_final(&ctx) || n != 16) {
    throw std::runtime_error(std::string(what) + " is not the Base64 text of 16 bytes");
  }
  out.resize(n);
  return out;
}

struct Cipher {
  std::string key, nonce;
  std::string operator()(const std::string& plain) const {
    eax_aes128_ctx ctx;
    eax_aes128_set_key(&ctx, reinterpret_cast<const std::uint8_t*>(key.data()));
    eax_aes128_set_nonce(&ctx, nonce.size(), reinterpret_cast<const std::uint8_t*>(nonce.data()));
    std::string out(plain.size(), '\0');
    eax_aes128_encrypt(&ctx, plain.size(), reinterpret_cast<std::uint8_t*>(out.data()),
                       reinterpret_cast<const std::uint8_t*>(plain.data()));
    return base64(out);
  }
};

void drop_comments(json& node) {
  if (node.is_object()) {
    node.erase("_comment");
    for (auto& [key, child] : node.items()) drop_comments(child);
  } else if (node.is_array()) {
    for (auto& child : node) drop_comments(child);
  }
}

void encipher_leaves(json& node, const Cipher& cipher, const std::string& path) {
  for (auto& [key, child] : node.items()) {
    const std::string where = path.empty() ? key : path + "." + key;
    if (child.is_object()) {
      encipher_leaves(child, cipher, where);
    } else if (child.is_string()) {
      child = cipher(child.get<std::string>());
    } else {
      throw std::runtime_error("snippet " + where + " is neither a text nor a mapping");
    }
  }
}

// A C++ string literal, split into lines of bounded length.
std::string literal(const std::string& text) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : text) {
    if (line >= 4000) {
      out += "\"\n    \"";
      line = 0;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '?': out += "\\?"; break;  // no trigraphs
      default:
        if (c < 0x20 || c >= 0x7f) {
          // An octal escape ends after three digits, so the next character cannot join it.
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        } else {
          out += static_cast<char>(c);
        }
    }
    ++line;
  }
  return out + "\"";
}

struct Entry {
  std::string name, data;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kalvor_resgen OUTPUT.cpp MANIFEST\n";
    return 2;
  }
  try {
    namespace keys = kalvorcore::resources::keys;
    const Cipher settings{unbase64_16(keys::settings_key_encoded, "KALVOR_SETTINGS_KEY"),
                          unbase64_16(keys::settings_nonce_encoded, "KALVOR_SETTINGS_NONCE")};
    const Cipher language{unbase64_16(keys::language_key_encoded, "KALVOR_LANGUAGE_KEY"),
                          unbase64_16(keys::language_nonce_encoded, "KALVOR_LANGUAGE_NONCE")};

    std::vector<Entry> entries;
    std::istringstream manifest(read_file(argv[2]));
    for (std::string line; std::getline(manifest, line);) {
      if (line.empty()) continue;
      const auto t1 = line.find('\t');
      const auto t2 = line.find('\t', t1 + 1);
      if (t1 == std::string::npos || t2 == std::string::npos) throw std::runtime_error("bad manifest line: " + line);
      const std::string kind = line.substr(0, t1), name = line.substr(t1 + 1, t2 - t1 - 1), path = line.substr(t2 + 1);
      const std::string content = read_file(path);
      try {
        if (kind == "settings") {
          json doc = json::parse(content);
          drop_comments(doc);
          entries.push_back({name, settings(doc.dump())});
        } else if (kind == "language") {
          json doc = json::parse(content);
          if (!doc.is_object()) throw std::runtime_error("a snippet tree must be a JSON object");
          encipher_leaves(doc, language, "");
          entries.push_back({name, doc.dump()});
        } else if (kind == "base64") {
          entries.push_back({name, base64(content)});
        } else {
          throw std::runtime_error("unknown kind '" + kind + "'");
        }
      } catch (const std::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
      }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].name == entries[i - 1].name) throw std::runtime_error("resource named twice: " + entries[i].name);
    }

    std::ostringstream out;
    out << "// Generated by kalvor_resgen; do not edit.\n"
        << "#include \"kalvorcore/resources/embedded.hpp\"\n\n"
        << "namespace kalvorcore::resources::detail {\n\n"
        << "using namespace std::string_view_literals;\n\n"
        << "extern const Embedded embedded_table[];\n"
        << "extern const std::size_t embedded_table_size;\n\n"
        << "const Embedded embedded_table[] = {\n";
    for (const auto& e : entries) {
      out << "  {" << literal(e.name) << "sv,\n    " << literal(e.data) << "sv},\n";
    }
    if (entries.empty()) out << "  {\"\"sv, \"\"sv},\n";
    out << "};\n\nconst std::size_t embedded_table_size = " << entries.size() << ";\n\n"
        << "}  // namespace kalvorcore::resources::detail\n";

    // Rewrite only on change, so an unchanged resource set compiles nothing anew.
    const std::string text = out.str();
    std::ifstream old(argv[1], std::ios::binary);
    if (old) {
      const std::string previous{std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()};
      if (previous == text) return 0;
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "kalvor_resgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
