/*
 * Checks the reStructuredText parser against two tables of cases. Each TreeCase's source, parsed
 * and passed through describe(), must give exactly its tree text. Each ErrorCase's source must
 * throw a ValueError that carries exactly its message and reports expected() as true. Both tables
 * share one ParseOptions with two allowed image directories, so image cases pass or fail on their
 * path alone. The image files they name never exist. Only the last test creates files on disk, to
 * show that a directory link inside an allowed directory does not open a way out of it.
 */
#include "kalvorcore/platform/rstpdf/parse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::rstpdf {
namespace {

// The second allowed directory ends in a slash and the first does not, and both forms work.
// image_units accepts a path under the second. image_in_sibling_with_same_prefix shows that
// /imgother is not taken to lie under /img, so the check compares whole path components, not
// string prefixes.
const ParseOptions options{{"/img", "/tmp/rstpdf-allowed/"}};

struct TreeCase {
  const char* name;
  const char* rst;
  const char* tree;
};
// gtest finds this overload through argument-dependent lookup. A failing parameter is then printed
// as its case name rather than as the struct's raw bytes.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class ParseTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ParseTree, GivesTheTree) {
  // The source is streamed after the comparison, so a mismatch shows the input next to the two
  // trees.
  EXPECT_EQ(describe(parse(GetParam().rst, options)), GetParam().tree) << GetParam().rst;
}

// Heading levels follow the first appearance of each adornment style. In
// levels_in_order_of_first_appearance, over-and-underlined = is 1, underline-only = is 2, - is 3,
// and the later = heading reuses 2. An underline of 2 under a 5-character title stays paragraph
// text, while 4 under a 12-character title is accepted. Übersicht, 9 characters but 10 bytes,
// shows that the underline is measured in characters. In first_valid_end_wins, the ** after a is
// followed by b and so ends nothing; the last ** closes the strong span.
const TreeCase tree_cases[] = {
    {"paragraph_lines_joined", "first line\nsecond line\n\nnext",
     "paragraph: \"first line second line\"\nparagraph: \"next\"\n"},
    {"levels_in_order_of_first_appearance", "=====\nTitle\n=====\n\nOne\n===\n\nSub\n---\n\nTwo\n===\n",
     "heading 1: \"Title\"\nheading 2: \"One\"\nheading 3: \"Sub\"\nheading 2: \"Two\"\n"},
    {"numbered_titles_are_titles", "1. Issued model\n================\n\nA.1 Data set\n------------\n",
     "heading 1: \"1. Issued model\"\nheading 2: \"A.1 Data set\"\n"},
    {"umlaut_title_counts_characters", "Übersicht\n=========\n", "heading 1: \"Übersicht\"\n"},
    {"short_underline_is_text", "Title\n==\n", "paragraph: \"Title ==\"\n"},
    {"underline_of_four_is_a_title", "A long title\n====\n", "heading 1: \"A long title\"\n"},
    {"bold_label_before_colon", "**Figure A.1.2**: The caption\ncontinues here.",
     "paragraph: strong\"Figure A.1.2\" \": The caption continues here.\"\n"},
    {"bold_before_full_stop", "Ratio per class **IoU: 0.5000**.",
     "paragraph: \"Ratio per class \" strong\"IoU: 0.5000\" \".\"\n"},
    {"emphasis_and_strong", "an *emphasised* and **strong** word",
     "paragraph: \"an \" emphasis\"emphasised\" \" and \" strong\"strong\" \" word\"\n"},
    {"star_between_blanks_is_literal", "2 * 3 = 6 and a*b*c", "paragraph: \"2 * 3 = 6 and a*b*c\"\n"},
    {"unclosed_strong_is_literal", "**open but never closed", "paragraph: \"**open but never closed\"\n"},
    {"end_needs_a_delimiter_after", "**bold**x", "paragraph: \"**bold**x\"\n"},
    {"first_valid_end_wins", "**a**b **c**", "paragraph: strong\"a**b **c\"\n"},
    {"quoted_start_is_literal", "a \"*\" star", "paragraph: \"a \"*\" star\"\n"},
    {"in_parentheses", "(**x**)", "paragraph: \"(\" strong\"x\" \")\"\n"},
    {"escapes", "\\*not\\* \\\\ and a\\ b", "paragraph: \"*not* \\ and ab\"\n"},
    {"escaped_end_string_is_skipped", "**a\\**b**", "paragraph: strong\"a**b\"\n"},
    {"inline_literals_keep_markup_and_backslashes", "set ``uncertainty.ece_bins`` or ``a\\_b *c*``, not `x`",
     "paragraph: \"set \" literal\"uncertainty.ece_bins\" \" or \" literal\"a\\_b *c*\" \", not `x`\"\n"},
    {"substitutions_on_one_line",
     "|a|\\ |b|\\ |c|\n\n.. |a| image:: /img/a.png\n   :width: 6cm\n   :align: middle\n   :alt: banner\n\n"
     ".. |b| image:: /img/blank.png\n   :width: 8.3cm\n\n.. |c| image:: /img/c.png\n   :align: bottom\n",
     "paragraph: image(\"/img/a.png\" width=6cm align=middle alt=\"banner\") image(\"/img/blank.png\" width=8.3cm) "
     "image(\"/img/c.png\" align=bottom)\n"},
    {"line_block_of_empty_lines", "|\n|\n\n| one\n| two\n  continued\n",
     "line block: [] []\nline block: [\"one\"] [\"two continued\"]\n"},
    {"image_with_options",
     ".. image:: /img/sub dir/Fig 1.png\n   :width: 75%\n   :align: center\n   :alt: rating-fairness\n",
     "image: \"/img/sub dir/Fig 1.png\" width=75% align=center alt=\"rating-fairness\"\n"},
    {"image_units",
     ".. image:: /img/a.png\n   :width: 300px\n\n.. image:: /img/b.png\n   :width: 2.5in\n\n"
     ".. image:: /img/c.png\n   :width: 40\n\n.. image:: /tmp/rstpdf-allowed/d.png\n   :width: 12mm\n",
     "image: \"/img/a.png\" width=300px\nimage: \"/img/b.png\" width=2.5in\nimage: \"/img/c.png\" width=40px\n"
     "image: \"/tmp/rstpdf-allowed/d.png\" width=12mm\n"},
    {"list_table",
     ".. list-table::\n   :widths: 80 20\n   :header-rows: 1\n\n   * - Metric\n     - Value\n"
     "   * - **Accuracy**\n     - 0.9500\n   * - Two\n\n       paragraphs\n     -\n",
     "table widths=80,20 header-rows=1 row(\"Metric\" | \"Value\") row(strong\"Accuracy\" | \"0.9500\") "
     "row(\"Two\" / \"paragraphs\" | )\n"},
    {"list_table_default_widths", ".. list-table::\n\n   * - a\n     - b\n     - c\n",
     "table widths=1,1,1 header-rows=0 row(\"a\" | \"b\" | \"c\")\n"},
    {"page_breaks", ".. raw:: pdf\n\n  PageBreak coverPage\n\ntext\n\n.. raw:: pdf\n\n   PageBreak\n",
     "page break: \"coverPage\"\nparagraph: \"text\"\npage break: \"\"\n"},
    {"comments_are_ignored", ".. a comment\n   over two lines\n\n..\n\ntext", "paragraph: \"text\"\n"},
    {"other_constructs_stay_literal", "- item one\n- item two\n\n    quoted\n\n`x`_ and \\`\\`code\\`\\`",
     "paragraph: \"- item one - item two\"\nparagraph: \"quoted\"\nparagraph: \"`x`_ and ``code``\"\n"},
};

// Each instantiated test is named after its case, giving names like
// Cases/ParseTree.GivesTheTree/escapes. The names must therefore be unique and hold only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTree, ::testing::ValuesIn(tree_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  const char* rst;
  const char* message;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseError : public ::testing::TestWithParam<ErrorCase> {};

// Only ValueError is caught. Any other exception type escapes the try block and gtest reports it
// as a failure of this test.
TEST_P(ParseError, IsRejectedWithItsMessage) {
  try {
    parse(GetParam().rst, options);
    // Reaching this line means parse accepted the source. FAIL() returns from the test body, so
    // the catch block never runs.
    FAIL() << "no error for " << GetParam().rst;
  } catch (const ValueError& error) {
    EXPECT_EQ(error.message(), GetParam().message);
    // The message alone is not enough: every rejection in the table must also report expected() as
    // true.
    EXPECT_TRUE(error.expected());
  }
}

const ErrorCase error_cases[] = {
    {"include", "text\n\n.. include:: /etc/passwd\n", "line 3: the directive \"include\" is not supported"},
    {"unknown_directive", ".. code-block:: python\n\n   print(1)\n",
     "line 1: the directive \"code-block\" is not supported"},
    {"unknown_raw_command", ".. raw:: pdf\n\n   PageBreak oneColumn\n   Spacer 0 2cm\n",
     "line 4: unsupported raw pdf command \"Spacer 0 2cm\""},
    {"raw_html", ".. raw:: html\n\n   <b>x</b>\n", "line 1: unsupported raw format \"html\""},
    {"image_outside_allowed", ".. image:: /etc/a.png\n",
     "line 1: image path \"/etc/a.png\" is outside the allowed image directories"},
    {"image_escaping_by_dotdot", ".. image:: /img/../etc/a.png\n",
     "line 1: image path \"/img/../etc/a.png\" is outside the allowed image directories"},
    {"image_in_sibling_with_same_prefix", ".. image:: /imgother/a.png\n",
     "line 1: image path \"/imgother/a.png\" is outside the allowed image directories"},
    {"relative_image", ".. image:: a.png\n", "line 1: image path \"a.png\" is outside the allowed image directories"},
    {"substitution_outside_allowed", "|x|\n\n.. |x| image:: /home/x.png\n",
     "line 3: image path \"/home/x.png\" is outside the allowed image directories"},
    {"undefined_substitution", "see |logo| here", "line 1: undefined substitution \"|logo|\""},
    {"twice_defined_substitution", ".. |a| image:: /img/a.png\n\n.. |a| image:: /img/b.png\n",
     "line 3: substitution \"|a|\" is defined twice"},
    {"replace_substitution", ".. |a| replace:: text\n",
     "line 1: unsupported substitution definition \"|a| replace:: text\""},
    {"unknown_image_option", ".. image:: /img/a.png\n   :scale: 50\n",
     "line 1: unknown option \"scale\" of the directive \"image\""},
    {"bad_width", ".. image:: /img/a.png\n   :width: wide\n", "line 1: invalid image width \"wide\""},
    {"inline_alignment_on_block_image", ".. image:: /img/a.png\n   :align: middle\n",
     "line 1: invalid image alignment \"middle\" (expected left, center or right)"},
    {"block_alignment_on_inline_image", ".. |a| image:: /img/a.png\n   :align: center\n",
     "line 1: invalid image alignment \"center\" (expected top, middle or bottom)"},
    {"hyperlink_target", ".. _target: http://example.com\n",
     "line 1: unsupported explicit markup \".. _target: http://example.com\""},
    {"ragged_rows", ".. list-table::\n\n   * - a\n     - b\n   * - c\n",
     "line 1: list-table rows have different numbers of cells (2 and 1)"},
    {"widths_count", ".. list-table::\n   :widths: 1 2 3\n\n   * - a\n     - b\n",
     "line 1: the list-table has 2 columns but 3 widths"},
    {"too_many_header_rows", ".. list-table::\n   :header-rows: 2\n\n   * - a\n",
     "line 1: the list-table has 1 rows but 2 header rows"},
    {"malformed_table", ".. list-table::\n\n   * - a\n   text\n", "line 4: malformed list-table \"text\""},
    {"empty_table", ".. list-table::\n   :widths: 1\n", "line 1: the list-table holds no rows"},
};

// Names the error tests after their cases, under the same naming rules as the tree tests.
INSTANTIATE_TEST_SUITE_P(Cases, ParseError, ::testing::ValuesIn(error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The files live on disk here because the link must really exist for the check to follow it.
TEST(ParseImagePath, SymbolicLinkOutOfAnAllowedDirectoryIsRejected) {
  namespace fs = std::filesystem;
  // The directory lives under the build tree. It is removed first because create_directory_symlink
  // throws when a link from an earlier run is still in place.
  const fs::path dir = fs::path(KALVOR_BINARY_DIR) / "rstpdf_parse_links";
  fs::remove_all(dir);
  fs::create_directories(dir / "allowed");
  fs::create_directories(dir / "secret");
  // allowed/link points at secret. allowed/link/a.png therefore spells a path inside allowed but
  // leads into secret.
  fs::create_directory_symlink(dir / "secret", dir / "allowed" / "link");
  const ParseOptions allowed{{dir / "allowed"}};
  const std::string inside = (dir / "allowed" / "a.png").string();
  // a.png is never created, so the check accepts a path inside an allowed directory even when the
  // file does not exist.
  EXPECT_NO_THROW(parse(".. image:: " + inside + "\n", allowed));
  const std::string through_link = (dir / "allowed" / "link" / "a.png").string();
  // Although the spelled path lies inside allowed, the link it passes through leads into secret,
  // and parse rejects it.
  EXPECT_THROW(parse(".. image:: " + through_link + "\n", allowed), ValueError);
  // Default ParseOptions allow no directory at all, so even the path inside allowed is rejected.
  EXPECT_THROW(parse(".. image:: " + inside + "\n", ParseOptions{}), ValueError);
}

}  // namespace
}  // namespace kalvorcore::rstpdf
