/*
 * Checks the Python-style text forms from the repr module against fixed expected strings: float
 * and text repr, container repr and str, tuple and set repr, numpy-style array printing, percent
 * formatting and half-even rounding. Each test walks a table of inputs and expected outputs, so a
 * new case is one more row. Failures are labelled with the format or the expected text, so the
 * failing row can be found. The error tests check both the exception kind and its exact message.
 */
#include "kalvorcore/platform/value/repr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Expected texts are Python 3.11's and numpy 1.24's output for the same input.

namespace kalvorcore {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(ReprFloat, MatchesPythonRepr) {
  const struct {
    double x;
    const char* expected;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e+16, "1e+16"},
      {1000000000000000.0, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1.5e+300, "1.5e+300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {2.5, "2.5"},
      {0.3333333333333333, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {100.0, "100.0"},
      {1e+22, "1e+22"},
      {12345.678, "12345.678"},
      {-1.5e-07, "-1.5e-07"},
      {0.30000000000000004, "0.30000000000000004"},
      {nan, "nan"},
      {-nan, "nan"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_float(c.x), c.expected) << c.expected;
}

TEST(ReprText, QuoteChoiceAndEscapesMatchPython) {
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\011", "'tab\\t'"},
      {"nl\012\015", "'nl\\n\\r'"},
      {"back\\", "'back\\\\'"},
      {"\303\244", "'\303\244'"},
      {"\177", "'\\x7f'"},
      {"\302\240", "'\\xa0'"},
      {"\342\200\213", "'\\u200b'"},
      {"\360\237\230\200", "'\360\237\230\200'"},
      {"\302\205", "'\\x85'"},
      {"", "''"},
      {" ", "' '"},
      {"\343\200\200", "'\\u3000'"},
      {"\356\200\200", "'\\ue000'"},
      {std::string("a\0b", 3), "'a\\x00b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_text(c.text), c.expected) << c.expected;
}

// A byte that cannot start valid UTF-8 shows as a surrogate escape instead of failing, and the
// text around it still prints.
TEST(ReprText, InvalidUtf8ByteShowsAsSurrogateEscape) {
  EXPECT_EQ(repr_text("a\377b"), "'a\\udcffb'");
}

TEST(Repr, ContainersAndScalarsMatchPython) {
  const struct {
    Value v;
    const char* expected;
  } cases[] = {
      {Value::list({Value(1), Value("a"), Value(), Value(true), Value(2.5), Value::dict({{"k", Value::list({Value(1.0)})}})}), "[1, 'a', None, True, 2.5, {'k': [1.0]}]"},
      {Value::dict({}), "{}"},
      {Value::list({}), "[]"},
      {Value::dict({{"a", Value::dict({{"b", Value::list({})}})}, {"it's", Value(false)}}), "{'a': {'b': []}, \"it's\": False}"},
      {Value::list({Value(nan), Value(-inf)}), "[nan, -inf]"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.v), c.expected);
}

// Only a bare text value prints without quotes; a list holding text still quotes its items, and
// floats keep the same digits as repr.
TEST(Str, TextsBareEverythingElseAsRepr) {
  const struct {
    Value v;
    const char* expected;
  } cases[] = {
      {Value("plain"), "plain"},
      {Value(1.0), "1.0"},
      {Value(1e-05), "1e-05"},
      {Value::list({Value("a")}), "['a']"},
      {Value(), "None"},
      {Value(true), "True"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.v), c.expected);
}

// A one-item tuple needs its trailing comma to differ from a parenthesized value. An empty set
// prints as set() because {} would read as a dict. The two-item set prints in the order given.
TEST(ReprTupleAndSet, MatchPython) {
  const struct {
    Value items;
    const char* tuple;
  } cases[] = {
      {Value::list({}), "()"},
      {Value::list({Value("a")}), "('a',)"},
      {Value::list({Value(1), Value(2.5)}), "(1, 2.5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_tuple(c.items.as_list()), c.tuple);
  EXPECT_EQ(repr_set({}), "set()");
  EXPECT_EQ(repr_set({Value("b"), Value(1)}), "{'b', 1}");
}

// Every item is right-aligned to the widest one, so in {1, 10, -5} the 1 becomes " 1". The 40-item
// row breaks after 23 onto a new line that starts with a space, keeping items under the opening
// bracket.
TEST(ReprArray, IntegersMatchNumpyStr) {
  const struct {
    std::vector<std::int64_t> items;
    const char* expected;
  } cases[] = {
      {{0, 1}, "[0 1]"},
      {{1, 10, -5}, "[ 1 10 -5]"},
      {{}, "[]"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}, "[ 0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\012 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39]"},
      {{7}, "[7]"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_array(c.items), c.expected);
}

// Items share one width and one notation. Integral values keep a bare trailing dot, and positional
// values round to eight fraction digits: 1.123456789 becomes 1.12345679 and 0.999999999 becomes 1.
// A wide spread switches the whole row to exponent form, so {1000.0, 0.1} goes to exponents while
// {0.1, 0.25, 100.0} stays positional. NaN and infinity are padded to the shared width, as {nan,
// 1e-05, 2.0} shows.
TEST(ReprArray, FloatsMatchNumpyStr) {
  const struct {
    std::vector<double> items;
    const char* expected;
  } cases[] = {
      {{0.5, 1.0}, "[0.5 1. ]"},
      {{1e-05, 1.0}, "[1.e-05 1.e+00]"},
      {{nan, 1.5, -inf}, "[ nan  1.5 -inf]"},
      {{100000000.0, 1.0}, "[1.e+08 1.e+00]"},
      {{0.1, 0.25, 100.0}, "[  0.1    0.25 100.  ]"},
      {{1.0, 2.0}, "[1. 2.]"},
      {{0.0}, "[0.]"},
      {{1.123456789, 2.0}, "[1.12345679 2.        ]"},
      {{123456.5, 0.001}, "[1.234565e+05 1.000000e-03]"},
      {{0.0001, 1.0}, "[1.e-04 1.e+00]"},
      {{1000.0, 0.1}, "[1.e+03 1.e-01]"},
      {{0.0, -0.0, 1.0}, "[ 0. -0.  1.]"},
      {{nan, inf}, "[nan inf]"},
      {{nan, 1e-05, 2.0}, "[   nan 1.e-05 2.e+00]"},
      {{-1.5e-07, 3.0, 12.0}, "[-1.5e-07  3.0e+00  1.2e+01]"},
      {{0.0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6000000000000001, 0.7000000000000001, 0.8, 0.9, 1.0}, "[0.  0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 1. ]"},
      {{0.999999999, 1.0}, "[1. 1.]"},
      {{inf}, "[inf]"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_array(c.items), c.expected);
}

// Text items use the same quote rule as repr_text and wrap the same way, so the 30-item row breaks
// after its 18th item.
TEST(ReprArray, TextsMatchNumpyStr) {
  const struct {
    std::vector<std::string> items;
    const char* expected;
  } cases[] = {
      {{"cat", "dog"}, "['cat' 'dog']"},
      {{"it's"}, "[\"it's\"]"},
      {{}, "[]"},
      {{"x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x"}, "['x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x'\012 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x' 'x']"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_array(c.items), c.expected);
}

// %s and %r use str and repr. %d truncates floats toward zero (3.99 gives 3, -3.99 gives -3) and
// prints 1e+20 in full, beyond 64-bit range. %.2f of 2.675 gives 2.67 because the stored double
// lies just below 2.675, and %.0f rounds ties to even (0.5 to 0, 1.5 to 2). Zero padding also
// applies to inf. Width and precision for %s count characters, not bytes. A dict argument feeds
// %(name) keys, and a length modifier such as %ld is accepted.
TEST(PrintfFormat, MatchesPythonPercentOperator) {
  const struct {
    const char* format;
    Value v;
    const char* expected;
  } cases[] = {
      {"%s", Value(1.0), "1.0"},
      {"%s", Value(1e-05), "1e-05"},
      {"%s", Value("\303\244"), "\303\244"},
      {"%s", Value::list({Value(1), Value("a")}), "[1, 'a']"},
      {"%s", Value(), "None"},
      {"%s", Value(true), "True"},
      {"%r", Value("a"), "'a'"},
      {"value: %d%%", Value(3), "value: 3%"},
      {"%d", Value(3.99), "3"},
      {"%d", Value(-3.99), "-3"},
      {"%d", Value(true), "1"},
      {"%d", Value(1e+20), "100000000000000000000"},
      {"%5d|", Value(42), "   42|"},
      {"%-5d|", Value(42), "42   |"},
      {"%05d", Value(-42), "-0042"},
      {"%+d", Value(5), "+5"},
      {"% d", Value(5), " 5"},
      {"%.3d", Value(7), "007"},
      {"%.2f", Value(2.675), "2.67"},
      {"%.0f", Value(0.5), "0"},
      {"%.0f", Value(1.5), "2"},
      {"%.4f", Value(1), "1.0000"},
      {"%f", Value(-0.0), "-0.000000"},
      {"%.2f", Value(nan), "nan"},
      {"%.2f", Value(-nan), "nan"},
      {"%.2f", Value(-inf), "-inf"},
      {"%.2f", Value(inf), "inf"},
      {"%8.3f|", Value(3.14159), "   3.142|"},
      {"%-8.3f|", Value(3.14159), "3.142   |"},
      {"%08.3f", Value(-3.14159), "-003.142"},
      {"%05.1f", Value(inf), "00inf"},
      {"%+.1f", Value(nan), "+nan"},
      {"%g", Value(1.2e-05), "1.2e-05"},
      {"%g", Value(100000.0), "100000"},
      {"%g", Value(1000000.0), "1e+06"},
      {"%g", Value(0.0001), "0.0001"},
      {"%g", Value(123456789.0), "1.23457e+08"},
      {"%g", Value(1.5), "1.5"},
      {"%g", Value(0.30000000000000004), "0.3"},
      {"%.3g", Value(2.0), "2"},
      {"%#.3g", Value(2.0), "2.00"},
      {"%g", Value(nan), "nan"},
      {"%g", Value(-nan), "nan"},
      {"%G", Value(-inf), "-INF"},
      {"%g", Value(3), "3"},
      {"%e", Value(12345.678), "1.234568e+04"},
      {"%.2E", Value(0.000123), "1.23E-04"},
      {"%x", Value(255), "ff"},
      {"%#x", Value(255), "0xff"},
      {"%X", Value(-255), "-FF"},
      {"%o", Value(8), "10"},
      {"%10s|", Value("ab"), "        ab|"},
      {"%-4s|", Value("\303\244"), "\303\244   |"},
      {"%.2s", Value("\303\244bc"), "\303\244b"},
      {"%(a)s and %(b).1f", Value::dict({{"a", Value("x")}, {"b", Value(2.25)}}), "x and 2.2"},
      {"no conversion", Value::dict({}), "no conversion"},
      {"%s", Value::dict({{"a", Value(1)}}), "{'a': 1}"},
      {"%ld", Value(5), "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(printf_format(c.format, c.v), c.expected) << c.format;
}

// Runs one format call and requires it to throw E with exactly the given message. E is caught
// before std::exception, so a matching error is checked rather than reported as the wrong kind.
// Returning normally counts as a failure.
template <class E>
void expect_error(const char* format, const Value& v, const std::string& message) {
  try {
    printf_format(format, v);
    ADD_FAILURE() << format << ": no error";
  } catch (const E& e) {
    EXPECT_EQ(e.message(), message) << format;
  } catch (const std::exception& e) {
    ADD_FAILURE() << format << ": wrong kind: " << e.what();
  }
}

// The index in the unsupported-character message counts characters: "%q" reports index 1, and a
// two-byte prefix moves it only to 2. In "%5%", a width before the second % makes that % an
// unsupported conversion rather than a literal.
TEST(PrintfFormat, MismatchesRaiseAsPython) {
  // Python raises OverflowError for infinity; the nearest kind here is ValueError.
  const struct {
    const char* format;
    Value v;
    std::string kind;
    const char* message;
  } cases[] = {
      {"%f", Value("a"), "TypeError", "must be real number, not str"},
      {"%d", Value("a"), "TypeError", "%d format: a real number is required, not str"},
      {"%i", Value(), "TypeError", "%i format: a real number is required, not NoneType"},
      {"%d", Value(nan), "ValueError", "cannot convert float NaN to integer"},
      {"%d", Value(inf), "ValueError", "cannot convert float infinity to integer"},
      {"%s %s", Value(1), "TypeError", "not enough arguments for format string"},
      {"abc", Value(1), "TypeError", "not all arguments converted during string formatting"},
      {"%q", Value(1), "ValueError", "unsupported format character 'q' (0x71) at index 1"},
      {"\303\244%q", Value(1), "ValueError", "unsupported format character 'q' (0x71) at index 2"},
      {"%", Value(1), "ValueError", "incomplete format"},
      {"%x", Value(1.5), "TypeError", "%x format: an integer is required, not float"},
      {"%.2f %", Value(1), "ValueError", "incomplete format"},
      {"%*d", Value(5), "TypeError", "not enough arguments for format string"},
      {"%f", Value::list({Value(1)}), "TypeError", "must be real number, not list"},
      {"%(a)s", Value::dict({{"b", Value(1)}}), "KeyError", "'a'"},
      {"%5%", Value(1), "ValueError", "unsupported format character '%' (0x25) at index 2"},
  };
  // The kind column picks the exception type; any kind other than TypeError or KeyError is checked
  // as ValueError.
  for (const auto& c : cases) {
    if (c.kind == "TypeError") expect_error<TypeError>(c.format, c.v, c.message);
    else if (c.kind == "KeyError") expect_error<KeyError>(c.format, c.v, c.message);
    else expect_error<ValueError>(c.format, c.v, c.message);
  }
}

TEST(PyRound, HalfEvenOnTheExactBinaryValue) {
  const struct {
    double x;
    int ndigits;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67},
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {-0.5, 0, -0.0},
      {0.125, 2, 0.12},
      {0.375, 2, 0.38},
      {1.005, 2, 1.0},
      {1234.5678, -2, 1200.0},
      {150.0, -2, 200.0},
      {250.0, -2, 200.0},
      {250.5, -2, 300.0},
      {50.0, -2, 0.0},
      {-50.0, -2, -0.0},
      {49.9, -2, 0.0},
      {999.0, -3, 1000.0},
      {499.0, -3, 0.0},
      {1e+300, -300, 1e+300},
      {5e-324, 323, 0.0},
      {0.1, 400, 0.1},
      {12.5, -400, 0.0},
      {-0.4, 0, -0.0},
      {3.14159, 3, 3.142},
      {1.0000000000000002e+16, -1, 1e+16},
      {123456789.98765433, 5, 123456789.98765},
      {-2.5, 0, -2.0},
  };
  for (const auto& c : cases) {
    const double r = py_round(c.x, c.ndigits);
    EXPECT_EQ(r, c.expected) << c.x << " " << c.ndigits;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared separately to pin cases
    // such as -0.5 rounding to -0.0.
    EXPECT_EQ(std::signbit(r), std::signbit(c.expected)) << c.x << " " << c.ndigits;
  }
}

// NaN and -inf come back as they are, whatever ndigits is.
TEST(PyRound, NonFiniteAndOverflow) {
  EXPECT_TRUE(std::isnan(py_round(nan, 2)));
  EXPECT_EQ(py_round(-inf, -3), -inf);
  try {
    // Rounding the largest finite double to the nearest 1e306 gives 1.80e308, which is above that
    // largest value, so the call must raise the overflow message.
    py_round(1.7976931348623157e308, -306);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "rounded value too large to represent");
  }
}

}  // namespace
}  // namespace kalvorcore
