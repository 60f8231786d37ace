/*
 * Turns YAML text into a schema Node tree in three steps: a UTF-8 check, a yaml-cpp parse plus a
 * second event pass that refuses more than one document, then a conversion that does not recurse.
 * Plain scalars are typed by resolvers tried in a fixed order (null, bool, int, float); anything
 * else becomes text, and a standard tag picks one resolver directly. The Converter keeps a stack
 * of open collections and a node counter for the whole conversion, and checks each node for the
 * node limit, self-aliases, depth and tags before converting it. yaml-cpp exceptions are turned
 * into YamlError with a position prefix.
 */
#include "kalvorcore/platform/schema/yaml.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/platform/value/utf8.hpp"

namespace kalvorcore::schema {
namespace {

// Tags are compared by the part after this prefix ("int", "map", ...); any other explicit tag is
// refused.
constexpr std::string_view tag_prefix = "tag:yaml.org,2002:";

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

std::string without_underscores(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Each resolver reports through `ok`, and callers use the returned value only when it is true.
// Empty text counts as null, so an empty plain scalar becomes None.
Value resolve_null(const std::string& s, bool& ok) {
  ok = s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  return Value();
}

// Only spellings in `yes` give true; text in neither set gives ok false, and its value is ignored.
Value resolve_bool(const std::string& s, bool& ok) {
  static const std::set<std::string> yes = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const std::set<std::string> no = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  ok = yes.count(s) > 0 || no.count(s) > 0;
  return Value(yes.count(s) > 0);
}

// Empty text fails, so "0x" or "0b" with nothing after is not an integer.
bool all_of_set(std::string_view s, std::string_view allowed) {
  if (s.empty()) return false;
  for (char c : s)
    if (allowed.find(c) == std::string_view::npos) return false;
  return true;
}

// [-+]?(0b[01_]+|0[0-7_]+|0|[1-9][0-9_]*|0x[0-9a-fA-F_]+)
bool is_yaml_int(std::string_view s) {
  // The sign is stripped first, so "-0x1F" is checked as "0x1F".
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s.substr(0, 2) == "0b") return all_of_set(s.substr(2), "01_");
  if (s.substr(0, 2) == "0x") return all_of_set(s.substr(2), "0123456789abcdefABCDEF_");
  if (s == "0") return true;
  // A leading 0 followed by more characters means octal: "017" passes, while "019" fails and is
  // then tried as a float.
  if (s[0] == '0') return all_of_set(s.substr(1), "01234567_");
  return s[0] >= '1' && s[0] <= '9' && (s.size() == 1 || all_of_set(s.substr(1), "0123456789_"));
}

Value resolve_int(const std::string& s, bool& ok) {
  ok = false;
  if (!is_yaml_int(s)) return Value();
  // Underscores are dropped before conversion, so "1_000" becomes "1000".
  std::string digits = without_underscores(s);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.erase(0, 1);
  }
  int base = 10;
  if (digits.rfind("0b", 0) == 0) {
    base = 2;
    digits.erase(0, 2);
  } else if (digits.rfind("0x", 0) == 0) {
    base = 16;
    digits.erase(0, 2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.erase(0, 1);
  }
  // "0x_" passes the pattern but has no digits once underscores are gone, so it is refused here.
  if (digits.empty()) return Value();
  unsigned long long magnitude = 0;
  for (char c : digits) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    // Checks that magnitude·base + d stays within unsigned long long before multiplying; a longer
    // literal stays text.
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - static_cast<unsigned>(d)) /
                        static_cast<unsigned>(base))
      return Value();  // too large for any integer type: stays a text
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  const auto limit = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  // Negatives reach one further: "-9223372036854775808" resolves, while "9223372036854775808" is
  // refused and stays text.
  if (magnitude > limit + (negative ? 1 : 0)) return Value();
  ok = true;
  // The int64 minimum cannot come from negating a positive int64, so it is returned directly.
  if (negative) return Value(magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(magnitude));
  return Value(static_cast<std::int64_t>(magnitude));
}

// [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)? with at least one digit
bool is_yaml_float(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view whole = s.substr(0, dot);
  // A whole part, when present, must start with a digit, so "_1.0" is refused.
  if (!whole.empty() && (whole[0] < '0' || whole[0] > '9' || !(whole.size() == 1 || all_of_set(whole.substr(1), "0123456789_"))))
    return false;
  std::string_view rest = s.substr(dot + 1);
  const std::size_t e = rest.find_first_of("eE");
  const std::string_view fraction = rest.substr(0, e);
  if (!fraction.empty() && !all_of_set(fraction, "0123456789_")) return false;
  if (e != std::string_view::npos) {
    const std::string_view exponent = rest.substr(e + 1);
    // The exponent needs an explicit sign: "1.0e+5" is a float, while "1.0e5" stays text.
    if (exponent.size() < 2 || (exponent[0] != '-' && exponent[0] != '+') ||
        !all_of_set(exponent.substr(1), "0123456789"))
      return false;
  }
  // Needs a digit before any exponent: "." and "-." are refused, while ".5" and "5." pass.
  return s.find_first_of("0123456789") < (e == std::string_view::npos ? s.size() : dot + 1 + e);
}

Value resolve_float(const std::string& s, bool& ok) {
  ok = true;
  const std::string_view unsigned_part = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? std::string_view(s).substr(1)
                                                                                      : std::string_view(s);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF")
    return Value(s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  // NaN has no signed spelling here; "-.nan" also fails the float pattern and stays text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  // strtod reads the text without underscores, so "1_0.5" gives 10.5.
  if (is_yaml_float(s)) return Value(std::strtod(without_underscores(s).c_str(), nullptr));
  ok = false;
  return Value();
}

// YAML 1.1 implicit typing of a plain scalar.
Value resolve_plain(const std::string& s) {
  // The order decides overlaps: "null" is null, "yes" is true, "0" is an integer, and "1.0" fails
  // as an integer and becomes a float.
  bool ok = false;
  Value v = resolve_null(s, ok);
  if (ok) return v;
  v = resolve_bool(s, ok);
  if (ok) return v;
  v = resolve_int(s, ok);
  if (ok) return v;
  v = resolve_float(s, ok);
  if (ok) return v;
  return Value(s);
}

std::string too_deep(std::size_t max_depth) {
  return "the document nests deeper than the reader allows (at most " + std::to_string(max_depth) + " levels of nodes)";
}

// Converts without recursion: the collections being converted are held in a list of their
// own, so neither depth nor aliases can run the thread's stack out.
class Converter {
 public:
  explicit Converter(const YamlOptions& options) : options_(options) {}

  // Each step either closes the top collection once it has run out of children, or converts its
  // next child. Scalars come back from start at once and are attached; collections are pushed and
  // handled on later steps. `done` is set only when attach runs on an empty stack, that is for the
  // root; a scalar root skips the loop entirely.
  Node convert(const YAML::Node& root) {
    std::optional<Node> done = start(root);
    while (!done && !open_.empty()) {
      Open& top = open_.back();
      if (top.next == top.end) {
        Node finished = std::move(top.node);
        open_.pop_back();
        done = attach(std::move(finished));
        continue;
      }
      if (top.node.kind == Node::Kind::Mapping) {
        // The key is counted toward max_nodes too. It waits in `top.key` until its value is
        // attached, even when that value is a nested collection closed many steps later.
        top.key = key_of(top.next->first, top.seen);
        ++count_;
      }
      const YAML::Node child =
          top.node.kind == Node::Kind::Mapping ? top.next->second : static_cast<const YAML::Node&>(*top.next);
      // The iterator advances before start, because start may push onto open_, which can
      // reallocate it and leave `top` dangling.
      ++top.next;
      if (std::optional<Node> leaf_node = start(child)) done = attach(std::move(*leaf_node));
    }
    return std::move(*done);
  }

 private:
  struct Open {
    YAML::Node yaml;
    Node node;
    YAML::const_iterator next, end;
    std::set<std::string> seen;  // a mapping's keys so far
    std::string key;             // a mapping's key of the entry being converted
  };

  // Converts a scalar or null at once; opens a collection (nullopt), after the checks.
  std::optional<Node> start(const YAML::Node& yaml) {
    // The counter grows on every visit, and an alias is visited again at each use, so alias
    // expansion is bounded.
    if (++count_ > options_.max_nodes)
      throw YamlError("the document holds more than " + std::to_string(options_.max_nodes) +
                      " nodes once its aliases are expanded");
    // An alias of a node inside that node itself ("&m [*m]") makes the tree endless; an alias
    // of an earlier sibling is fine and merely expanded.
    for (const Open& open : open_) {
      // is() compares node identity. Only ancestors are on the stack, so an alias of an earlier
      // sibling is not caught here.
      if (open.yaml.is(yaml)) {
        throw YamlError(position(yaml.Mark()) +
                        "the node anchored here holds an alias of itself, so it would never end" +
                        (options_.source.empty() ? std::string() : " (in " + repr_text(options_.source) + ")"));
      }
    }
    // Aliases can nest deeper than the text itself does.
    if (open_.size() >= options_.max_depth) throw YamlError(position(yaml.Mark()) + too_deep(options_.max_depth));

    const std::string tag = yaml.Tag();
    std::string standard;
    // "?" and "!" are yaml-cpp's tags for untagged plain and quoted nodes; only explicit tags
    // reach the prefix check.
    if (!tag.empty() && tag != "?" && tag != "!") {
      if (tag.rfind(tag_prefix, 0) != 0)
        throw YamlError(position(yaml.Mark()) + "could not determine a constructor for the tag " + repr_text(tag));
      standard = tag.substr(tag_prefix.size());
    }
    Node node;
    switch (yaml.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (!standard.empty() && standard != "null" && standard != "str")
          throw YamlError(position(yaml.Mark()) + "a null value cannot be tagged " + repr_text(tag));
        // A null tagged !!str becomes an empty text scalar.
        if (standard == "str") {
          node.kind = Node::Kind::Scalar;
          node.value = Value(std::string());
        }
        return node;
      case YAML::NodeType::Scalar: return scalar(yaml, tag, standard);
      case YAML::NodeType::Sequence:
        if (!standard.empty() && standard != "seq")
          throw YamlError(position(yaml.Mark()) + "a sequence cannot be tagged " + repr_text(tag));
        node.kind = Node::Kind::Sequence;
        break;
      case YAML::NodeType::Map:
        if (!standard.empty() && standard != "map")
          throw YamlError(position(yaml.Mark()) + "a mapping cannot be tagged " + repr_text(tag));
        node.kind = Node::Kind::Mapping;
        break;
    }
    // The yaml node is kept for the identity check above; the iterators walk its children.
    open_.push_back(Open{yaml, std::move(node), yaml.begin(), yaml.end(), {}, {}});
    return std::nullopt;
  }

  // Puts a converted node into the collection being converted; the node itself when it is
  // the document's root.
  std::optional<Node> attach(Node node) {
    if (open_.empty()) return node;
    Open& parent = open_.back();
    if (parent.node.kind == Node::Kind::Mapping) {
      parent.node.entries.emplace_back(std::move(parent.key), std::move(node));
    } else {
      parent.node.items.push_back(std::move(node));
    }
    return std::nullopt;
  }

  // The key of a mapping's entry, refused when it is not a scalar or repeats one in `seen`.
  static std::string key_of(const YAML::Node& key, std::set<std::string>& seen) {
    if (!key.IsScalar() && !key.IsNull()) throw YamlError(position(key.Mark()) + "mapping keys must be scalars");
    // A null key is named "None", so a second null key is a duplicate. Keys are compared by source
    // text, so "1" and "01" are distinct.
    std::string name = key.IsNull() ? "None" : key.Scalar();
    if (!seen.insert(name).second) throw YamlError(position(key.Mark()) + "found duplicate key " + repr_text(name));
    return name;
  }

  Node scalar(const YAML::Node& yaml, const std::string& tag, const std::string& standard) {
    Node node;
    node.kind = Node::Kind::Scalar;
    node.text = yaml.Scalar();
    if (standard.empty()) {
      // "!" marks a quoted (non-plain) scalar, which is always a text.
      node.value = tag == "!" ? Value(node.text) : resolve_plain(node.text);
      // A plain scalar that resolves to none, such as "~", becomes a Null node but keeps its text.
      if (node.value.is_none()) node.kind = Node::Kind::Null;
      return node;
    }
    bool ok = true;
    if (standard == "str") {
      node.value = Value(node.text);
    } else if (standard == "int") {
      node.value = resolve_int(node.text, ok);
    } else if (standard == "float") {
      node.value = resolve_float(node.text, ok);
      // !!float also takes integer forms: "!!float 0x10" gives 16.0.
      if (!ok) node.value = resolve_int(node.text, ok);
      if (ok && node.value.is_int()) node.value = Value(static_cast<double>(node.value.as_int()));
    } else if (standard == "bool") {
      node.value = resolve_bool(node.text, ok);
    } else if (standard == "null") {
      node.value = resolve_null(node.text, ok);
      // The kind is set before the ok check, so "!!null x" still throws below.
      node.kind = Node::Kind::Null;
    } else {
      throw YamlError(position(yaml.Mark()) + "could not determine a constructor for the tag " + repr_text(tag));
    }
    // A tagged scalar that its resolver refuses, such as "!!int abc", fails the whole load.
    if (!ok) throw YamlError(position(yaml.Mark()) + "the scalar " + repr_text(node.text) + " is not a valid " + standard);
    return node;
  }

  const YamlOptions& options_;
  std::size_t count_ = 0;
  std::vector<Open> open_;  // the collections being converted, outermost first
};

void check_utf8(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    // Surrogate code points are refused even if the decoder accepts them. The offset reported is
    // that of the bad sequence.
    if (!d.valid || (d.code_point >= 0xD800 && d.code_point <= 0xDFFF))
      throw YamlError("line " + std::to_string(line) + ": the text is not valid UTF-8 (byte offset " +
                      std::to_string(pos) + ")");
    // Lines are counted by newline bytes, for the message only.
    if (text[pos] == '\n') ++line;
    pos += d.length;
  }
}

// Notes where each document of a stream starts and ignores everything else.
class DocumentStarts : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> starts;

  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// A configuration is one document; the loader would silently drop any that follow.
void check_single_document(const std::string& text) {
  // A second parse over the event interface, used only to count document starts.
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts documents;
  // Stops at the second start, so a long stream is not read to its end.
  while (documents.starts.size() < 2 && parser.HandleNextDocument(documents)) {
  }
  if (documents.starts.size() > 1)
    throw YamlError(position(documents.starts[1]) +
                    "expected a single document in the stream, but found another document");
}

[[noreturn]] void rethrow_parse_error(const YAML::Exception& e, std::size_t max_depth) {
  if (dynamic_cast<const YAML::DeepRecursion*>(&e) != nullptr) {
    // yaml-cpp guards its recursion at a fixed depth and says only "bad file"; its position is
    // unset (line 1, column 1) inside flow collections, where no node can start that deep.
    const bool placed = !e.mark.is_null() && (e.mark.line > 0 || e.mark.column > 0);
    // With no usable mark, the message is the depth description alone.
    throw YamlError((placed ? position(e.mark) : std::string()) + too_deep(max_depth));
  }
  throw YamlError(position(e.mark) + e.msg);
}

}  // namespace

Node load_yaml(std::string_view text, const YamlOptions& options) {
  // The UTF-8 check runs before parsing, so bad bytes are reported with their line and byte
  // offset.
  check_utf8(text);
  const std::string owned(text);
  YAML::Node root;
  try {
    // YAML::Load keeps only the first document, hence the separate check after it.
    root = YAML::Load(owned);
    check_single_document(owned);
  } catch (const YAML::Exception& e) {
    rethrow_parse_error(e, options.max_depth);
  }
  // Conversion runs outside the try block; its own errors are already YamlError.
  return Converter(options).convert(root);
}

}  // namespace kalvorcore::schema
