/*
 * Loads both embedded snippet trees, keeps the one for the requested language, and answers each
 * lookup by walking a key path to a leaf and deciphering it. Every leaf is Base64 of AES-128 EAX
 * ciphertext, deciphered with the class's static Base64 key and nonce on every read and then
 * checked to be UTF-8. The constructor and the index operation both run under
 * `_basic_exception_wrapper`. `clone` copies the kept tree and the code through the private
 * default constructor.
 */
#include "kalvorcore/language/Language.hpp"

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/crypto/crypto.hpp"
#include "kalvorcore/platform/value/json.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/platform/value/utf8.hpp"
#include "kalvorcore/resources/embedded.hpp"
#include "kalvorcore/resources/keys.hpp"

namespace kalvorcore::language {

const std::string_view Language::key_encoded_ = resources::keys::language_key_encoded;
const std::string_view Language::nonce_encoded_ = resources::keys::language_nonce_encoded;

namespace {

// Walks the text one decoded sequence at a time and reports the byte offset where the first
// invalid one starts; for "a\xff" the message names byte 1.
void require_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode(text, pos);
    if (!d.valid) {
      throw ValueError("Language snippet is not valid UTF-8 text (byte " + std::to_string(pos) + ")");
    }
    pos += d.length;
  }
}

}  // namespace

Language::Language(const Value& language) {
  _basic_exception_wrapper([&] {
    Dict files = _get_language_files();
    const char* selected = nullptr;
    // `is_str` is tested before `as_str` so that a non-text value falls through to the error
    // branch instead of being read as text.
    if (language.is_str() && language.as_str() == "en") {
      selected = "en.json";
    } else if (language.is_str() && language.as_str() == "de") {
      selected = "de.json";
    } else {
      throw _expected_error(RuntimeError("Unknown or unsupported language: '" + kalvorcore::str(language) + "'."));
    }
    selected_lang_ = std::move(files.at(selected).as_dict());
    // `language` is known to be text here, because every other case threw above.
    code_ = language.as_str();
  });
}

std::string Language::operator[](const List& items) const {
  return _basic_exception_wrapper([&]() -> std::string {
    // A null `node` means no key has been matched yet, so the first key is looked up in the root
    // tree.
    const Value* node = nullptr;
    const Dict* current = &selected_lang_;
    bool found = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // For the path ("a", "b", "c") where "b" holds a text, step 2 finds `node` is not a dict and
      // raises a TypeError naming ('a', 'b') and the key 'c'.
      if (node != nullptr && !node->is_dict()) {
        throw TypeError("Language snippet path " + repr_tuple(List(items.begin(), items.begin() + i)) +
                        " ends at a text; it has no key " + kalvorcore::repr(items[i]));
      }
      if (node != nullptr) current = &node->as_dict();
      // A key that is not text counts as missing and ends in the RuntimeError below.
      const Value* child = items[i].is_str() ? current->find(items[i].as_str()) : nullptr;
      if (child == nullptr) {
        found = false;
        break;
      }
      node = child;
    }
    // An empty path leaves `node` null, and a path that stops at an inner dict fails `is_str`;
    // both give the selector error.
    if (!found || node == nullptr || !node->is_str()) {
      throw RuntimeError("Invalid selector for accessing language snippets: '" + repr_tuple(items) + "'");
    }
    // Deciphering comes only after the path is resolved, so selector errors are raised before any
    // crypto call.
    const std::string key = crypto::base64_decode(key_encoded_);
    const std::string nonce = crypto::base64_decode(nonce_encoded_);
    std::string text = crypto::aes128_eax_decrypt(key, nonce, crypto::base64_decode(node->as_str()));
    require_utf8(text);
    return text;
  });
}

// Turns each key into a text Value and applies the same lookup rules as the List overload.
std::string Language::operator[](std::initializer_list<std::string_view> items) const {
  List path;
  path.reserve(items.size());
  for (auto key : items) path.emplace_back(key);
  return (*this)[path];
}

// Parses both resources on every call, so each caller gets its own copy and the constructor
// discards the unselected tree.
Dict Language::_get_language_files() {
  Dict files;
  files.set("de.json", parse_json(resources::get("language/de.json")));
  files.set("en.json", parse_json(resources::get("language/en.json")));
  return files;
}

std::shared_ptr<Object> Language::clone() const {
  std::shared_ptr<Language> copy(new Language());
  copy->selected_lang_ = selected_lang_;
  copy->code_ = code_;
  return copy;
}

}  // namespace kalvorcore::language
