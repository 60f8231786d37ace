/*
 * Tests the Language lookup of report text: a language code selects a tree of snippets, and
 * indexing with a key path returns the leaf string. The helpers read the tree straight from the
 * source resources, split dotted paths into key lists, and catch one error kind so its message and
 * expected flag can be checked. Unknown codes, paths that end short of a leaf and paths that run
 * past one each raise their own kind of error.
 */
#include "kalvorcore/language/Language.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "kalvorcore/errors/exceptions.hpp"
#include "tests/support/snippet_keys.hpp"

namespace {

using kalvorcore::Dict;
using kalvorcore::List;
using kalvorcore::Value;
using kalvorcore::language::Language;

// Starts the messages of errors marked not expected; the invalid-selector and type errors below
// carry it, while unknown-language messages are compared without it.
constexpr const char* prefix = "Dear Lord, please fix the following error: ";

nlohmann::json source_tree(const std::string& lang) {
  std::ifstream in(std::string(KALVOR_SOURCE_DIR) + "/resources/language/" + lang + ".json");
  return nlohmann::json::parse(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

// Splits on every dot and keeps empty pieces: "a.b" gives ["a", "b"], "a." gives ["a", ""], and a
// string without a dot is a one-key path.
List path_of(const std::string& dotted) {
  List keys;
  std::size_t start = 0;
  while (true) {
    const auto dot = dotted.find('.', start);
    keys.emplace_back(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return keys;
    start = dot + 1;
  }
}

// Runs f and returns the E it throws; other exception kinds propagate, and if nothing is thrown
// the test is marked failed and an E with an empty message comes back so the later checks still
// run.
template <class E, class F>
E caught(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "no error of the expected kind";
  return E("");
}

TEST(Language, EveryLeafOfBothTreesReadsAsItsSourceText) {
  for (const std::string lang : {"en", "de"}) {
    const Language text{Value(lang)};
    const auto tree = source_tree(lang);
    for (const auto& path : kalvorcore::testing::snippet_leaf_paths(lang)) {
      // Turns the dotted path into a JSON pointer by replacing each dot with a slash, so "a.b"
      // reads the source tree at /a/b.
      nlohmann::json::json_pointer pointer("/" + [&] {
        std::string p = path;
        for (auto& c : p) c = c == '.' ? '/' : c;
        return p;
      }());
      EXPECT_EQ(text[path_of(path)], tree.at(pointer).get<std::string>()) << lang << " " << path;
    }
  }
}

TEST(Language, SelectsTheTreeOfTheCode) {
  EXPECT_EQ((Language(Value("en"))[{"performance", "diagrams", "confusion_matrix", "title"}]), "Confusion matrix");
  EXPECT_EQ((Language(Value("de"))[{"performance", "diagrams", "confusion_matrix", "title"}]), "Konfusionsmatrix");
  EXPECT_EQ((Language(Value("de"))[{"height"}]), "Höhe");
}

TEST(Language, RejectsOtherCodesWithTheExpectedError) {
  struct Case {
    Value code;
    const char* message;
  };
  // Codes match exactly: case changes, region suffixes, full names and a leading space are
  // refused, an absent value is shown as None and a number as its digits, and every one of these
  // errors is marked expected.
  const Case cases[] = {
      {Value("EN"), "Unknown or unsupported language: 'EN'."},
      {Value("De"), "Unknown or unsupported language: 'De'."},
      {Value("en-US"), "Unknown or unsupported language: 'en-US'."},
      {Value("english"), "Unknown or unsupported language: 'english'."},
      {Value(""), "Unknown or unsupported language: ''."},
      {Value(" en"), "Unknown or unsupported language: ' en'."},
      {Value(), "Unknown or unsupported language: 'None'."},
      {Value(1), "Unknown or unsupported language: '1'."},
  };
  for (const auto& c : cases) {
    const auto error = caught<kalvorcore::RuntimeError>([&] { Language{c.code}; });
    EXPECT_EQ(error.message(), c.message);
    EXPECT_TRUE(error.expected());
  }
}

TEST(Language, GetEqualsTheIndexOperation) {
  const Language text{Value("en")};
  EXPECT_EQ(text.get("performance", "diagrams", "confusion_matrix", "title"),
            (text[{"performance", "diagrams", "confusion_matrix", "title"}]));
  EXPECT_EQ(text.get(std::string("fairness"), "recommendations", "BAD_SELECTION"),
            (text[{"fairness", "recommendations", "BAD_SELECTION"}]));
}

TEST(Language, InvalidSelectorsNameThePathAsATuple) {
  const Language en{Value("en")};
  const Language de{Value("de")};
  struct Case {
    List path;
    const char* shown;
  };
  // The path is shown like a Python tuple: a single key keeps a trailing comma, the empty path is
  // (), numbers are unquoted; a key that names a branch rather than a leaf fails too.
  const Case cases[] = {
      {List{Value("main_headings")}, "('main_headings',)"},
      {List{}, "()"},
      {List{Value("performance"), Value("diagrams"), Value("no_such_chart"), Value("title")},
       "('performance', 'diagrams', 'no_such_chart', 'title')"},
      {List{Value("common_diagrams"), Value("detection_percentage")}, "('common_diagrams', 'detection_percentage')"},
      {List{Value("performance"), Value(3)}, "('performance', 3)"},
  };
  for (const auto& c : cases) {
    const auto error = caught<kalvorcore::RuntimeError>([&] { en[c.path]; });
    EXPECT_EQ(error.message(),
              std::string(prefix) + "Invalid selector for accessing language snippets: '" + c.shown + "'");
    EXPECT_FALSE(error.expected());
  }
  // get with no keys is the empty path and fails with the same message as an empty list.
  EXPECT_EQ(caught<kalvorcore::RuntimeError>([&] { en.get(); }).message(),
            std::string(prefix) + "Invalid selector for accessing language snippets: '()'");
  // The one German-only leaf.
  EXPECT_EQ((de[{"common_diagrams", "detection_percentage"}]), "Anteil der Detektionen (%)");
}

TEST(Language, APathBelowALeafIsATypeError) {
  const Language text{Value("en")};
  // Indexing below a string leaf raises TypeError rather than the invalid-selector RuntimeError,
  // though it carries the same prefix.
  const auto error = caught<kalvorcore::TypeError>([&] { text[{"title", "more"}]; });
  EXPECT_THAT(error.message(), ::testing::StartsWith(prefix));
  EXPECT_THAT(error.message(), ::testing::Not(::testing::HasSubstr("Invalid selector")));
  // The failure changes nothing: the object still answers.
  EXPECT_EQ((text[{"title"}]), "Model Evaluation Report");
}

TEST(Language, ObjectsAndTreeSetCopiesAreIndependent) {
  // Each call returns its own copy of the tree set, keyed by file name in sorted order; editing
  // that copy must not reach later Language objects or later calls.
  Dict files = Language::_get_language_files();
  EXPECT_EQ(files.keys(), (std::vector<std::string>{"de.json", "en.json"}));
  files.at("en.json").as_dict().set("title", Value("tampered"));
  files.at("en.json").as_dict().erase("figure");

  const Language a{Value("en")};
  const Language b{Value("en")};
  EXPECT_EQ((a[{"title"}]), (b[{"title"}]));
  EXPECT_EQ((a[{"title"}]), "Model Evaluation Report");
  EXPECT_EQ((a[{"figure"}]), "Figure");
  EXPECT_EQ(Language::_get_language_files(), Language::_get_language_files());

  // A clone answers like its original.
  const auto copy = std::dynamic_pointer_cast<Language>(a.clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(((*copy)[{"main_headings", "fairness"}]), "Fairness Evaluation");
}

TEST(Language, LivesInAConfigurationAsAnObject) {
  Dict config;
  // The Language sits in the Value through a shared pointer, reports the type name _Language and
  // is read back with as<Language>().
  config.set("language", Value(std::make_shared<Language>(Value("de"))));
  const Value cfg(config);
  EXPECT_EQ(cfg["language"].type_name(), "_Language");
  EXPECT_EQ(cfg["language"].as<Language>()->get("figure"), "Abbildung");
}

}  // namespace
