#pragma once

// The language object: one snippet tree (English or German) of the texts that charts,
// recommendations and the report show. Every leaf is stored enciphered and is deciphered
// on each read; nothing is cached. The entry stores one object per evaluation under the
// configuration's "language" entry, as a Value object.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::language {

class Language final : public Object {
 public:
  // Selects the tree of `language`: exactly "en" or "de" (case, blanks and region suffixes
  // count; a value that is not a text matches neither). Otherwise raises the expected
  // RuntimeError "Unknown or unsupported language: '<str(language)>'.". Runs under the
  // error wrapper.
  explicit Language(const Value& language);

  // The snippet at the key path `items` (keys in path order), deciphered anew.
  // Raises, through the error wrapper (so with its prefix):
  //   RuntimeError "Invalid selector for accessing language snippets: '<path as a tuple>'"
  //     when a key is missing, the path ends at an inner node, or the path is empty
  //     (the tuple as Python writes it: ('main_headings',), ());
  //   TypeError when the path goes on below a leaf;
  //   ValueError when a leaf is not Base64 of UTF-8 ciphertext.
  std::string operator[](const List& items) const;
  std::string operator[](std::initializer_list<std::string_view> items) const;

  // The same as the index operation with the keys as one path.
  template <class... Keys>
  std::string get(const Keys&... keys) const {
    return (*this)[List{Value(keys)...}];
  }

  // "en" or "de": the language selected.
  const std::string& code() const { return code_; }

  // A new copy of both stored trees: {"de.json": German tree, "en.json": English tree},
  // leaves enciphered. Changing it affects nothing else.
  static Dict _get_language_files();

  // Object
  std::shared_ptr<Object> clone() const override;
  std::string type_name() const override { return "_Language"; }
  std::string repr() const override { return "<kalvorcore._language.Language._Language object>"; }

 private:
  Language() = default;

  // Base64 texts of the 16-byte AES key and EAX nonce of every leaf (build settings).
  static const std::string_view key_encoded_;
  static const std::string_view nonce_encoded_;

  Dict selected_lang_;
  std::string code_;
};

}  // namespace kalvorcore::language
