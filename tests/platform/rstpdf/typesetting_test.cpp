// Hyphenation, word gaps of justified lines and characters from the fallback faces.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "kalvorcore/platform/rstpdf/hyphenate.hpp"
#include "render_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace kalvorcore::rstpdf {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string soft_hyphen = "\xC2\xAD";

// A 5 cm wide column: few words to a line, so that long words need breaking.
void narrow_page(const RenderDir& d) {
  write_text(d.style() / "page.json", R"({"pageSetup": {"size": "A4", "margin-left": "2cm", "margin-right": "14cm"}})");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line != "\f") lines.push_back(line);
  }
  return lines;
}

// The words split at line ends, as "first part|second part".
std::vector<std::string> splits(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<std::string> found;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() < soft_hyphen.size() || line.compare(line.size() - 2, 2, soft_hyphen) != 0) continue;
    const std::string head = line.substr(0, line.size() - 2);
    const std::string next = lines[i + 1];
    found.push_back(head.substr(head.rfind(' ') + 1) + "|" + next.substr(0, next.find(' ')));
  }
  return found;
}

TEST(Hyphenation, DictionaryPointsOfWords) {
  // Points as the dictionaries of Merriam-Webster and the Duden give them (hy-phen-ation is
  // the classic example of the English patterns).
  const struct {
    const char *language, *word;
    std::vector<std::size_t> points;
  } cases[] = {
      {"en", "miscalibration", {3, 6, 7, 10}},           // mis-cal-i-bra-tion
      {"en", "hyphenation", {2, 6}},                     // hy-phen-ation
      {"de", "Kalibrierungsfehler", {2, 4, 8, 13, 16}},  // Ka-li-brie-rungs-feh-ler
      {"de", "Datensätze", {2, 5, 9}},                   // Da-ten-sät-ze: byte offsets, ä is two bytes
      {"de", "Wahrscheinlichkeit", {4, 10, 14}},         // Wahr-schein-lich-keit
      {"fr", "calibration", {}},                         // no dictionary
      {"en", "ab", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(hyphenation_points(c.word, c.language), ElementsAreArray(c.points)) << c.language << " " << c.word;
  }
  // A document's hyphenator, loaded with the whole dictionary or with only the patterns
  // that the words of the document's texts can match, gives the same points, and answers a
  // word it has seen as it did the first time.
  std::vector<std::string_view> texts;
  for (const auto& c : cases) texts.push_back(c.word);
  for (const char* language : {"en", "de", "fr"}) {
    Hyphenator whole(language), document(language, texts);
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& c : cases) {
        if (c.language != std::string(language)) continue;
        EXPECT_THAT(whole.points(c.word), ElementsAreArray(c.points)) << c.word << " pass " << pass;
        EXPECT_THAT(document.points(c.word), ElementsAreArray(c.points)) << c.word << " pass " << pass;
      }
    }
  }
}

// The patterns a document loads give each of its words the points of the whole dictionary:
// German compounds (whose parts the dictionary's second level hyphenates), words whose
// patterns hold word-boundary marks, umlauts and ß, and English words.
TEST(Hyphenation, ADocumentsOwnDictionaryGivesTheWholeDictionarysPoints) {
  const struct {
    const char* language;
    const char* text;
  } cases[] = {
      {"de",
       "Die Kalibrierungsfehler der Unsicherheitsschätzung sind größer als erwartet; Datensatzbewertung, "
       "Fairnessbewertung und Auswahlraten unterscheiden sich zwischen Gruppen. Straßenverkehrsordnung, "
       "Donaudampfschifffahrtsgesellschaft, Zuverlässigkeitsdiagramm, Konfidenzbereiche, übermäßig."},
      {"en",
       "The miscalibration of the uncertainty estimation; hyphenation of representative demographic parity "
       "differences, reliability diagrams, underestimation and overestimation."},
  };
  for (const auto& c : cases) {
    Hyphenator document(c.language, {c.text});
    const std::string text = c.text;
    std::size_t words = 0;
    for (std::size_t from = 0; from < text.size();) {
      std::size_t to = from;
      while (to < text.size() && (std::isalpha(static_cast<unsigned char>(text[to])) || (text[to] & 0x80))) ++to;
      if (to - from >= 5) {
        const std::string word = text.substr(from, to - from);
        EXPECT_EQ(document.points(word), hyphenation_points(word, c.language)) << word;
        words += hyphenation_points(word, c.language).empty() ? 0 : 1;
      }
      from = to + 1;
    }
    EXPECT_GE(words, 10u) << c.language;
  }
}

TEST(Hyphenation, SoftHyphensOnlyInPlainWords) {
  const struct {
    const char *text, *expected;
  } cases[] = {
      {"Die Kalibrierungsfehler.", "Die Ka\u00ADli\u00ADbrie\u00ADrungs\u00ADfeh\u00ADler."},
      {"ECE und MCE der Gruppe", "ECE und MCE der Grup\u00ADpe"},
      {"Auflage Pfeffer", "Aufla\u00ADge Pfeffer"},  // auf-la-ge, pfef-fer: not inside fl and ff
      {"Wert_Wahrscheinlichkeit Wahrscheinlichkeit2 WahrscheinlichKeit",
       "Wert_Wahrscheinlichkeit Wahrscheinlichkeit2 WahrscheinlichKeit"},
      {"9e107d9d372bb6826bd81d3542a419d6", "9e107d9d372bb6826bd81d3542a419d6"},
      // Identifiers and literals stay as they are, whatever their parts look like.
      {"'uncertainty.ece_sample_threshold' Kalibrierungsfehler",
       "'uncertainty.ece_sample_threshold' Ka\u00ADli\u00ADbrie\u00ADrungs\u00ADfeh\u00ADler"},
      {"kalibrierungsfehler.json /daten/kalibrierungsfehler `kalibrierungsfehler` 'Kalibrierungsfehler',",
       "kalibrierungsfehler.json /daten/kalibrierungsfehler `kalibrierungsfehler` 'Kalibrierungsfehler',"},
      {"(kalibrierungsfehler).", "(ka\u00ADli\u00ADbrie\u00ADrungs\u00ADfeh\u00ADler)."},
      {"Merkmal 'Kalibrierungsfehler der Gruppe': Kalibrierungsfehler",
       "Merk\u00ADmal 'Kalibrierungsfehler der Gruppe': Ka\u00ADli\u00ADbrie\u00ADrungs\u00ADfeh\u00ADler"},
  };
  for (const auto& c : cases) EXPECT_EQ(insert_soft_hyphens(c.text, "de"), c.expected) << c.text;
}

struct WordBox {
  double x_min, x_max;
};

// Words of every line of page 1, from poppler's layout analysis.
std::vector<std::vector<WordBox>> word_lines(const RenderDir& d) {
  const std::string html = run("pdftotext -f 1 -l 1 -bbox-layout " + quote(d.pdf()) + " -");
  std::vector<std::vector<WordBox>> lines;
  auto number_after = [&](const char* name, std::size_t from) {
    const std::string key = std::string(name) + "=\"";
    return std::stod(html.substr(html.find(key, from) + key.size()));
  };
  for (std::size_t line = html.find("<line "); line != std::string::npos; line = html.find("<line ", line + 1)) {
    const std::size_t line_end = html.find("</line>", line);
    std::vector<WordBox>& words = lines.emplace_back();
    for (std::size_t w = html.find("<word ", line); w < line_end; w = html.find("<word ", w + 1)) {
      words.push_back({number_after("xMin", w), number_after("xMax", w)});
    }
  }
  return lines;
}

// The pieces a line may not break inside: identifiers and numbers cut after _ / . -.
TEST(Hyphenation, IdentifiersAndNumbersBreakOnlyBetweenTheirPieces) {
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"best_val_auc_0.941", {"best_", "val_", "auc_", "0.941"}},
      {"see 'uncertainty.ece_sample_threshold'.", {"'uncertainty.", "ece_", "sample_", "threshold'."}},
      {"Werte 12,345.67 und -0.5 am 2024-01-31", {"12,345.67", "-0.5", "2024-01-31"}},
      {"/usr/share/fonts", {"/usr/", "share/", "fonts"}},
      {"Konfidenz-Bereiche in plain words", {}},
      {"a__b", {"a__"}},  // one break after a run of separators; a piece of one character needs no range
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    for (const auto& [from, to] : unbreakable_ranges(c.text)) pieces.emplace_back(c.text + from, c.text + to);
    EXPECT_THAT(pieces, ElementsAreArray(c.pieces)) << c.text;
  }
}

// The prefixes of `word` after which the line broke in `text` (the words of `text` split
// at line ends, soft hyphens kept): each break and each soft hyphen inside `word` gives
// the part before it and the character that stood there.
std::vector<std::string> breaks_inside(const std::string& text, const std::string& word) {
  std::vector<std::string> found;
  for (std::size_t start = 0; start < text.size(); ++start) {
    std::size_t i = start, k = 0;
    std::vector<std::string> here;
    while (i < text.size() && k < word.size()) {
      if (text[i] == '\n') {
        here.push_back(word.substr(0, k) + "|");
        ++i;
      } else if (text.compare(i, soft_hyphen.size(), soft_hyphen) == 0) {
        here.push_back(word.substr(0, k) + "\u00AD");
        i += soft_hyphen.size();
      } else if (text[i] == word[k]) {
        ++i;
        ++k;
      } else {
        break;
      }
    }
    if (k == word.size() && text[start] == word[0]) found.insert(found.end(), here.begin(), here.end());
  }
  return found;
}

// German text with configuration keys and a model name in a narrow justified column: the
// keys are never hyphenated by the German patterns, and where a key or name is longer
// than its line it breaks after _ or . only, never inside the number.
TEST(Hyphenation, IdentifiersAreNeverHyphenatedInGerman) {
  const std::vector<std::string> identifiers = {"'uncertainty.ece_sample_threshold'", "'uncertainty.ece_bins'",
                                                "best_val_auc_0.941234"};
  const std::string paragraph =
      "Die Datei ``Zuverlässigkeitsmaß`` und die Spalte ``Vorhersagewahrscheinlichkeit`` bleiben "
      "ungetrennt. Werten Sie mehr Datenpunkte aus oder verringern Sie in der Konfiguration " +
      identifiers[1] + " (weniger, breitere Bereiche) oder " + identifiers[0] + ". Das Modell " + identifiers[2] +
      " zeigt Kalibrierungsfehler; verringern Sie " + identifiers[0] + " oder " + identifiers[1] +
      " in der Konfigurationsdatei des Modells " + identifiers[2] + ".";
  RenderDir d("identifiers");
  narrow_page(d);
  RenderOptions options = d.options();
  options.hyphenation_language = "de";
  d.render(paragraph + "\n", options);
  const std::string text = d.text();
  EXPECT_FALSE(splits(text).empty()) << "ordinary words are still hyphenated:\n" << text;
  for (const std::string& split : splits(text)) {  // inline literals are never hyphenated
    EXPECT_THAT(split, Not(StartsWith("Zuverl"))) << text;
    EXPECT_THAT(split, Not(StartsWith("Vorhersage"))) << text;
  }
  EXPECT_THAT(text, Not(HasSubstr("``")));
  int broken = 0;
  for (const std::string& id : identifiers) {
    for (const std::string& prefix : breaks_inside(text, id)) {
      ++broken;
      EXPECT_EQ(prefix.back(), '|') << id << ": hyphenated as " << prefix;
      const char before = prefix.size() >= 2 ? prefix[prefix.size() - 2] : ' ';
      EXPECT_THAT(std::string("_./-"), HasSubstr(std::string(1, before))) << id << " broken after " << prefix;
    }
  }
  EXPECT_GE(broken, 1) << "the 5 cm column should force a break inside the longest key:\n" << text;
}

// Words that are only quotes and brackets, or wrap one character in them, as a data set's
// name may: each is laid out in finite time, hyphenated or not, and printed whole. Each
// renders in a child process so that a layout that never ends fails the test.
TEST(Hyphenation, QuoteAndBracketRunsAreLaidOutWhole) {
  const struct {
    const char *rst, *text;
  } words[] = {
      {"''", "''"},       {"\\`\\`", "``"},    {"a''", "a''"},   {"x.'", "x.'"},     {"'(x", "'(x"},
      {"(x)'", "(x)'"},   {"'\\`", "'`"},       {"(''", "(''"},   {"'')", "'')"},     {"[\\`\\`]", "[``]"},
      {"''x''", "''x''"}, {"('x')", "('x')"},   {"'.'", "'.'"},   {"\"'\"", "\"'\""}, {"x'.'", "x'.'"},
  };
  for (const char* language : {"", "en"}) {
    for (const auto& w : words) {
      SCOPED_TRACE(std::string(language) + " " + w.text);
      RenderDir d("quote_runs");
      RenderOptions options = d.options();
      options.hyphenation_language = language;
      const std::string rst = std::string("Set ") + w.rst + " of data.\n";
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::alarm(60);
        try {
          d.render(rst, options);
        } catch (...) {
          ::_exit(2);
        }
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << "the layout did not end (signal " << WTERMSIG(status) << ")";
      ASSERT_EQ(WEXITSTATUS(status), 0);
      EXPECT_THAT(d.text(), HasSubstr(std::string("Set ") + w.text + " of data."));
    }
  }
}

// Hyphenated lines of a justified paragraph end at the right margin with their hyphen,
// not beyond it, in columns of 6.2 to 11 cm (pango's own justification set the hyphen of
// some lines 2.5 pt past the margin, at 7.4 cm among them).
TEST(Justification, AHyphenatedLineEndsInsideTheMargin) {
  std::size_t hyphenated = 0;
  for (int column_mm = 62; column_mm <= 110; column_mm += 4) {
    RenderDir d("hyphen_margin");
    write_text(d.style() / "page.json", R"({"pageSetup": {"size": "A4", "margin-left": "20mm", "margin-right": ")" +
                                            std::to_string(210 - 20 - column_mm) + R"(mm"}})");
    RenderOptions options = d.options();
    options.hyphenation_language = "de";
    d.render(
        "Die Kalibrierungsfehler der Konfidenzen zeigen, dass das Modell auf einigen Ebenen gut kalibriert ist und "
        "auf anderen weniger; die Konfidenzbereiche enthalten mindestens zehn Datenpunkte, sodass jeder Bereich "
        "zeigt, wie gut die Konfidenzen zu den beobachteten Fehlern passen. Wahrscheinlichkeit und Zuverlässigkeit "
        "der Vorhersagen bleiben unverändert.\n",
        options);
    const double column_right = (20 + column_mm) * 72 / 25.4;
    int at_margin = 0;
    for (const auto& words : word_lines(d)) {
      EXPECT_LE(words.back().x_max, column_right + 0.05) << column_mm << " mm";
      if (std::abs(words.back().x_max - column_right) < 0.3) ++at_margin;
    }
    EXPECT_GE(at_margin, 2) << column_mm << " mm: justified lines still reach the margin";
    hyphenated += splits(d.text()).size();
  }
  EXPECT_GE(hyphenated, 10u);
}

// A justified paragraph of long words in a narrow column: with the language's dictionary
// they break at its points (and only there), without one they do not break.
TEST(Hyphenation, JustifiedTextBreaksLongWordsAtDictionaryPoints) {
  const struct {
    const char* language;
    std::string paragraph;
    std::vector<std::string> allowed;  // every split found must be one of these
  } cases[] = {
      {"en",
       "The model shows miscalibration of its confidences, significant miscalibration of its boxes and "
       "miscalibration of its classes, and some miscalibration everywhere.",
       {"mis|calibration", "miscal|ibration", "miscali|bration", "miscalibra|tion", "sig|nificant", "signifi|cant",
        "con|fidences", "confi|dences", "ev|erywhere", "every|where"}},
      {"de",
       "Die Modelle zeigen Kalibrierungsfehler der Konfidenzen, Kalibrierungsfehler der Boxen und "
       "Kalibrierungsfehler der Klassen, ja Kalibrierungsfehler überall.",
       {"Ka|librierungsfehler", "Kali|brierungsfehler", "Kalibrie|rungsfehler", "Kalibrierungs|fehler",
        "Kalibrierungsfeh|ler", "Konfi|denzen", "Kon|fidenzen", "Konfiden|zen", "Mo|delle", "Model|le", "zei|gen",
        "Klas|sen", "über|all"}},
  };
  for (const auto& c : cases) {
    RenderDir d("hyphenation");
    narrow_page(d);
    RenderOptions options = d.options();
    options.hyphenation_language = c.language;
    d.render(c.paragraph + "\n", options);
    const std::vector<std::string> found = splits(d.text());
    for (const std::string& line : lines_of(d.text())) {  // soft hyphens show only where a line breaks
      const std::size_t at = line.find(soft_hyphen);
      if (at != std::string::npos) {
        EXPECT_EQ(at, line.size() - 2) << line;
      }
    }
    EXPECT_FALSE(found.empty()) << c.language << ": no word hyphenated in\n" << d.text();
    for (const std::string& split : found) {
      EXPECT_THAT(c.allowed, Contains(split)) << c.language;
    }
    options.hyphenation_language.clear();
    d.render(c.paragraph + "\n", options);
    EXPECT_THAT(splits(d.text()), IsEmpty()) << c.language;
  }
}

// Unbreakable tokens just narrower than the column leave the lines before them with a few
// short words: justified, their gaps would be several times a space. They are set ragged
// instead; the widest gap of any line stays within half an em (5 pt at 10 pt).
TEST(Justification, WordGapsStayWithinHalfAnEm) {
  RenderDir d("word_gaps");
  narrow_page(d);
  RenderOptions options = d.options();
  options.hyphenation_language = "en";
  d.render(
      "Hash of the data 9e107d9d372bb6826bd8 and of the model 3542a419d69e107d9d37 as well as 0b826bd81d3542a419d6 "
      "together with a longer sentence of ordinary words that fills the column of this page evenly enough.\n",
      options);
  const double column_right = 2 * 72 / 2.54 + 5 * 72 / 2.54;
  double widest = 0.0;
  int justified = 0;
  const auto lines = word_lines(d);
  ASSERT_GE(lines.size(), 6u);
  for (const auto& words : lines) {
    for (std::size_t i = 1; i < words.size(); ++i) widest = std::max(widest, words[i].x_min - words[i - 1].x_max);
    if (words.size() > 2 && std::abs(words.back().x_max - column_right) < 0.5) ++justified;
  }
  EXPECT_LE(widest, 5.0 + 0.2);
  EXPECT_GE(justified, 1);  // ordinary lines are still justified
}

TEST(FallbackFonts, CharactersNoFaceHasPrintAsABoxAndAreNamedOnce) {
  RenderDir d("missing_glyph");
  kalvorcore::testing::LogCapture log(LogLevel::warning);
  // U+12000, a cuneiform sign: neither Roboto nor a fallback face has it.
  d.render("Sign \xF0\x92\x80\x80 twice \xF0\x92\x80\x80 and \xE6\xB5\x8B.\n");
  std::vector<std::string> warnings;
  for (const std::string& m : log.messages(LogLevel::warning)) {
    if (m.find("glyph") != std::string::npos) warnings.push_back(m);
  }
  EXPECT_THAT(warnings, ElementsAre("No embedded font has a glyph for the character U+12000 '\xF0\x92\x80\x80'; it "
                                    "prints as a box showing its code."));
  // Pango draws a box with the code in hex digits ("012" over "000") where the sign stands.
  const std::string words = run("pdftotext -bbox " + quote(d.pdf()) + " -");
  const std::size_t first = words.find(">012</word>");
  ASSERT_NE(first, std::string::npos) << words;
  EXPECT_NE(words.find(">012</word>", first + 1), std::string::npos) << "one box for each of the two signs";
  EXPECT_GT(d.word_box("012", 1).x_min, d.word_box("Sign", 1).x_max);
  EXPECT_THAT(d.text(), HasSubstr("\xE6\xB5\x8B."));  // 测 from the fallback face
}

}  // namespace
}  // namespace kalvorcore::rstpdf
