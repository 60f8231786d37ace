/*
 * Checks single-template rendering against fixed expected text, with one case table per area:
 * whitespace control, literals, operators, attribute and item access, calls, filters, tests,
 * statements, lenient and strict undefined, and error messages. Each case goes through render(),
 * which builds a fresh Environment without a loader and renders the source as the unnamed
 * "<template>" with the variables from context(). Error cases go through expect_error, which
 * compares the error's kind and its message with the location suffix appended. The last tests
 * check that changing an Environment from inside its own render is refused, and that a packed
 * float list renders exactly like the equivalent list.
 */
#include "kalvorcore/platform/jinja/Environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <limits>

#include "kalvorcore/platform/value/repr.hpp"

// Expected outputs and messages are Jinja 3.1's (Python 3.11) for the same template and
// variables; our messages add the location suffix.

namespace kalvorcore::jinja {
namespace {

// A language object: text.get(key, ...) walks a snippet tree, KeyError when missing.
class Language : public Object, public Attributes {
 public:
  explicit Language(Dict snippets) : snippets_(std::move(snippets)) {}
  ObjectPtr clone() const override { return std::make_shared<Language>(snippets_); }
  std::string type_name() const override { return "Language"; }
  std::string repr() const override { return "<Language>"; }
  // get walks the snippet tree one positional argument at a time. A missing key surfaces as
  // KeyError quoting that key, as the Errors cases text.get("missing") and text.get("performance",
  // "nope") show.
  std::optional<Value> get_attribute(std::string_view name) const override {
    if (name != "get") return std::nullopt;
    // Copied so the Callable captures the tree by value instead of referring to this object.
    const Dict snippets = snippets_;
    return Value(std::make_shared<Callable>("get", [snippets](const List& keys, const Dict&) {
      Value node(snippets);
      for (const Value& key : keys) node = node.as_dict().at(key.as_str());
      return node;
    }));
  }

 private:
  Dict snippets_;
};

// Builds new variables for every render, so no case can change another's input. u is never
// defined, so it is the undefined name throughout; n is none. d has a key named items, which lets
// cases tell a key from a dict method.
Dict context() {
  // Both the NaN and its negated copy print as nan, with no sign.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Dict snippets{{"title", "Bericht"},
                {"figure", "Abbildung"},
                {"performance", Value::dict({{"caption", "Genauigkeit von %s"}, {"chapter_title", "Leistung"}})}};
  return Dict{
      {"d", Value::dict({{"a", 1}, {"b", Value::list({1, 2})}, {"items", "shadowed"}})},
      {"n", Value()},
      {"x", 5},
      {"f", 2.5},
      {"s", "Gr\303\274\303\237e"},
      {"l", Value::list({3, 1, 2})},
      {"nan", nan},
      {"neg_nan", -nan},
      {"inf", inf},
      {"empty", Value::list({})},
      {"caption", "\303\234bersicht"},
      {"text", std::make_shared<Language>(snippets)},
      {"fsencode", std::make_shared<Callable>("fsencode",
                                              [](const List& args, const Dict&) {
                                                std::string key = args.at(0).as_str();
                                                // Unlike the include tests' fsencode, this one only
                                                // turns each '_' into '-'.
                                                for (char& c : key) c = c == '_' ? '-' : c;
                                                return Value(key);
                                              })},
      {"thresholds", Value::list({0.5, 0.75})},
  };
}

// strict selects strict_undefined. Because each call builds a new Environment, no globals or
// filters carry over between cases.
std::string render(const std::string& source, bool strict = false) {
  Environment env(Loader{}, Options{.strict_undefined = strict});
  return env.render_string(source, context());
}

struct Case {
  const char* source;
  const char* expected;
};

struct ErrorCase {
  const char* source;
  // The error class name as reported by Error::kind(), for example "UndefinedError".
  const char* kind;
  const char* message;
  // 1-based line in the source where the error is reported.
  int line;
};

// Only errors derived from Error are caught here. A successful render counts as a failure and
// reports the output. The expected message is the case text plus the suffix naming "<template>"
// and the line.
void expect_error(const ErrorCase& c, bool strict) {
  try {
    const std::string out = render(c.source, strict);
    ADD_FAILURE() << c.source << ": no error, rendered " << repr_text(out);
  } catch (const Error& e) {
    EXPECT_STREQ(e.kind(), c.kind) << c.source;
    EXPECT_EQ(e.message(), std::string(c.message) + " (template \"<template>\", line " + std::to_string(c.line) + ")")
        << c.source;
  }
}

TEST(JinjaRender, WhitespaceControlAndNewlines) {
  // Minus markers strip all whitespace, newlines included, on their side. Block tags otherwise
  // keep the newline after them, as the doubled newlines of the fourth case show. Plus markers
  // change nothing under these defaults. \r\n becomes \n, and only one trailing newline is
  // dropped.
  const Case cases[] = {
      {"{%- if true -%}\012  a  \012{%- endif -%}\012 b", "ab"},
      {"  {{- \"x\" -}}  \012", "x"},
      {"{# c #}a{#- c -#} b", "ab"},
      {"a\012{% if true %}\012b\012{% endif %}\012c\012", "a\012\012b\012\012c"},
      {"a\015\012b\015\012", "a\012b"},
      {"line\012\012", "line\012"},
      {"{% if true %}  x  {% endif %}", "  x  "},
      {"  {%+ if true %}x{% endif +%}  ", "  x  "},
      {"{{- 1 -}}", "1"},
      {"a {{ \"b\" }}\011c\012", "a b\011c"},
      {"{% raw %}{{ x }}{%- endraw %}  y", "{{ x }}  y"},
      {"{%- raw -%}  {{ x }}  {% endraw %}", "{{ x }}  "},
      {"{% for i in [1, 2] %}\012  {{- i }}\012{%- endfor %}\012", "12"},
      {"trailing {# comment #}\012", "trailing "},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(JinjaRender, LiteralsAndOutput) {
  // Floats print as Python does: 1e-5 as 1e-05, 1e16 as 1e+16, and 0.1 + 0.2 to full precision.
  // 1.5e3 stays a float, 1500.0. Adjacent string literals join, and a bare comma list prints as a
  // tuple.
  const Case cases[] = {
      {"{{ none }}|{{ None }}|{{ True }}|{{ false }}|{{ 1.0 }}|{{ 1e-5 }}|{{ 1e16 }}|{{ 0.1 + 0.2 }}", "None|None|True|False|1.0|1e-05|1e+16|0.30000000000000004"},
      {"{{ [1, \"a\", none, 2.5] }}|{{ {\"a\": 1, \"b\": [true]} }}|{{ (1, 2) }}|{{ (1,) }}|{{ () }}", "[1, 'a', None, 2.5]|{'a': 1, 'b': [True]}|(1, 2)|(1,)|()"},
      {"{{ 'a' \"b\" }}|{{ 'it\\'s' }}|{{ \"tab\\there\" }}", "ab|it's|tab\011here"},
      {"{{ 1_000 }}|{{ 1.5e3 }}|{{ 0x1F }}|{{ 12E-1 }}", "1000|1500.0|31|1.2"},
      {"{{ s }}|{{ caption }}|{{ nan }}|{{ neg_nan }}|{{ inf }}|{{ -inf }}", "Gr\303\274\303\237e|\303\234bersicht|nan|nan|inf|-inf"},
      {"{{ d }}", "{'a': 1, 'b': [1, 2], 'items': 'shadowed'}"},
      {"{{ 1, 2 }}", "(1, 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(JinjaRender, Operators) {
  // / always gives a float, so 4 / 2 is 2.0. // and % floor toward negative infinity: -7 // 2 is
  // -4, -7 % 3 is 2 and -5.5 % 2 is 0.5. Unary minus binds tighter than ** and ** groups from the
  // left, so -2 ** 2 is 4 and 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64. 2.675 is stored just below
  // itself, so "%.2f" prints 2.67.
  const Case cases[] = {
      {"{{ 7 + 2 }}|{{ 7 - 2.5 }}|{{ 3 * 4 }}|{{ 7 / 2 }}|{{ 4 / 2 }}|{{ 7 // 2 }}|{{ -7 // 2 }}|{{ 7.5 // 2 }}|{{ -7 % 3 }}|{{ 5.5 % 2 }}|{{ -5.5 % 2 }}|{{ 2 ** 10 }}|{{ 2 ** -1 }}|{{ -2 ** 2 }}", "9|4.5|12|3.5|2.0|3|-4|3.0|2|1.5|0.5|1024|0.5|4"},
      {"{{ \"ab\" ~ 1 ~ none ~ true ~ 2.5 ~ [1] }}|{{ \"ab\" + \"cd\" }}|{{ \"ab\" * 2 }}|{{ [1] + [2] }}|{{ [0] * 3 }}|{{ True + 1 }}", "ab1NoneTrue2.5[1]|abcd|abab|[1, 2]|[0, 0, 0]|2"},
      {"{{ 1 == 1.0 }}|{{ 1 != 2 }}|{{ 1 < 2.5 }}|{{ \"a\" < \"b\" }}|{{ [1, 2] < [1, 3] }}|{{ 1 < 2 < 3 }}|{{ 3 > 2 > 2 }}|{{ 2 >= 2 }}|{{ nan == nan }}", "True|True|True|True|True|True|False|True|False"},
      {"{{ \"a\" in \"cat\" }}|{{ 1 in [1.0] }}|{{ \"k\" in {\"k\": 1} }}|{{ 2 not in [1] }}|{{ \"z\" in d }}", "True|True|True|True|False"},
      {"{{ 1 and \"x\" }}|{{ 0 or \"y\" }}|{{ not 0 }}|{{ none or 0 }}|{{ \"\" or [] }}|{{ not not x }}", "x|y|True|0|[]|True"},
      {"{{ \"x\" if x > 3 else \"y\" }}|{{ \"x\" if 0 }}|{{ \"a\" if false else \"b\" if true else \"c\" }}", "x||b"},
      {"{{ -x }}|{{ +x }}|{{ -f|abs }}|{{ (1 + 2) * 3 }}|{{ 2 * 3 ** 2 }}|{{ 10 - 2 - 3 }}|{{ 2 ** 3 ** 2 }}", "-5|5|2.5|9|18|5|64"},
      {"{{ \"%.2f\" % 2.675 }}|{{ \"%s\" % 1.0 }}|{{ \"%g\" % 1.2e-05 }}|{{ \"%.4f\" % 0.5 }}|{{ \"%s %s\" % (1, 2) }}|{{ \"%d%%\" % 42 }}|{{ \"%s\" % [1] }}|{{ \"%.2f\" % neg_nan }}|{{ \"%g\" % -inf }}|{{ \"%5.1f|\" % f }}", "2.67|1.0|1.2e-05|0.5000|1 2|42%|[1]|nan|-inf|  2.5|"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(JinjaRender, AttributeAndItemRules) {
  // d.b.0 reads an index through a dotted digit. String indexes and slices count characters, not
  // bytes, so s[1:3] keeps a multi-byte character whole. In lenient mode a missing key, an
  // out-of-range index and any attribute of none all print as empty.
  const Case cases[] = {
      {"{{ d.a }}|{{ d[\"a\"] }}|{{ d.b[1] }}|{{ d.b.0 }}|{{ l[-1] }}|{{ l[1:] }}|{{ l[::-1] }}|{{ s[0] }}|{{ s[1:3] }}|{{ s[-1] }}", "1|1|2|1|2|[1, 2]|[2, 1, 3]|G|r\303\274|e"},
      {"{{ d.missing }}|{{ d.missing is defined }}|{{ l[10] }}|{{ n.attr }}|{{ n.attr is defined }}|{{ x.y is defined }}", "|False|||False|False"},
      {"{{ d.get(\"a\") }}|{{ d.get(\"zz\", 5) }}|{{ d.keys()|list }}|{{ d.values()|list|length }}", "1|5|['a', 'b', 'items']|3"},
      {"{{ \"ab\".upper() }}|{{ \" x \".strip() }}|{{ \"a,b\".split(\",\") }}|{{ \"abc\".startswith(\"ab\") }}|{{ \"Gr\303\274\303\237e\".lower() }}", "AB|x|['a', 'b']|True|gr\303\274\303\237e"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

// Paths into the variables are read in place and `set` keeps a part of the render variables
// by address; members of temporaries and of a frame's own variables must still be copies
// (the sanitizers see a dangling one).
TEST(JinjaRender, PathsIntoVariablesAndTemporaries) {
  const Case cases[] = {
      {"{{ {\"a\": {\"b\": [1, 2]}}.a.b[1] }}|{{ [[1, 2], [3]][0][1] }}|{{ (d.b ~ \"\")[0] }}", "2|2|["},
      {"{% set y = d.b %}{% set d = 1 %}{{ y }}|{{ d }}", "[1, 2]|1"},
      {"{% set z = {\"k\": [5]} %}{% set w = z.k %}{% set z = 0 %}{{ w }}|{{ z }}", "[5]|0"},
      {"{% set y = d.b %}{% set y = 3 %}{{ y }}|{% set y = l %}{{ y[0] }}", "3|3"},
      {"{% for k in d %}{% set v = d[k] %}{{ k }}={{ v }};{% endfor %}", "a=1;b=[1, 2];items=shadowed;"},
      {"{% for i in l %}{% set e = i %}{{ e }}{% endfor %}{% set t = d.b %}{% for i in t %}{{ i }}{% endfor %}", "31212"},
      {"{{ d.items is defined }}|{{ d[\"items\"] }}|{{ d.b.0 + d.a }}", "True|shadowed|2"},
      {"{% macro m(v) %}{% set w = v.b %}{{ w }}{% endmacro %}{{ m(d) }}{{ m({\"b\": 7}) }}", "[1, 2]7"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(JinjaRender, Calls) {
  // A missing positional argument renders as empty, so m() gives [x]. A default can use earlier
  // parameters: b=a ~ "!" gives hi!. show() prints v as set at call time, 2 and not 1. outer can
  // call inner even though inner is defined after it. m("ä")|length is 4: two brackets, the
  // argument and x.
  const Case cases[] = {
      {"{{ text.get(\"title\") }}|{{ text.get(\"performance\", \"chapter_title\") }}|{{ text.get(\"performance\", \"caption\") % \"A.1\" }}", "Bericht|Leistung|Genauigkeit von A.1"},
      {"{{ fsencode(\"rating_data_evaluation_fig\") }}.png", "rating-data-evaluation-fig.png"},
      {"{{ range(3)|list }}|{{ range(1, 7, 2)|list }}|{{ dict(a=1) }}", "[0, 1, 2]|[1, 3, 5]|{'a': 1}"},
      {"{% macro m(a, b=\"x\") %}[{{ a }}{{ b }}]{% endmacro %}{{ m(1) }}{{ m(1, 2) }}{{ m(b=3, a=4) }}{{ m() }}{{ m(\"a\") ~ m(\"b\") }}|{{ m(\"\303\244\")|length }}", "[1x][12][43][x][ax][bx]|4"},
      {"{% macro outer() %}<{{ inner() }}>{% endmacro %}{% macro inner() %}in{% endmacro %}{{ outer() }}", "<in>"},
      {"{% set v = 1 %}{% macro show() %}{{ v }}{% endmacro %}{% set v = 2 %}{{ show() }}", "2"},
      {"{% macro m(a, b=a ~ \"!\") %}{{ b }}{% endmacro %}{{ m(\"hi\") }}", "hi!"},
      {"{% for t in thresholds %}{{ \"x_iou_\" ~ \"%.4f\"|format(t) ~ \"_fig\" }} {% endfor %}", "x_iou_0.5000_fig x_iou_0.7500_fig "},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(JinjaRender, Filters) {
  // length counts characters, so the three-letter non-ASCII string gives 3, and undefined u gives
  // length 0 and an empty string. round defaults to half-to-even: 2.5 gives 2.0 and -2.5 gives
  // -2.0. 1.005 is stored below itself, so rounding to 2 places gives 1.0. An int input stays an
  // int (3, 20). int parses through float for "4.7" and "3.9e2" and falls back to 0 for "x" and
  // nan. A default passed to float is returned as given, so "x"|float(1) prints 1.
  const Case cases[] = {
      {"{{ \"abc\"|length }}|{{ \"\303\244\303\266\303\274\"|length }}|{{ l|length }}|{{ d|count }}|{{ u|length }}", "3|3|3|3|0"},
      {"{{ 12.5|string }}|{{ none|string }}|{{ [1]|string ~ \"!\" }}|{{ u|string }}", "12.5|None|[1]!|"},
      {"{{ \"%.2f\"|format(2.675) }}|{{ \"%s-%s\"|format(1, 2) }}|{{ \"%(a)s\"|format(a=1) }}|{{ \"%s\"|format(u) }}|{{ \"%s\"|format([1, 2]) }}", "2.67|1-2|1||[1, 2]"},
      {"{{ u|default(\"d\") }}|{{ none|default(\"d\") }}|{{ 0|default(\"d\", true) }}|{{ x|default(0) }}|{{ u|d(\"short\") }}|{{ \"\"|default(\"e\", boolean=true) }}", "d|None|d|5|short|e"},
      {"{{ l|join }}|{{ l|join(\", \") }}|{{ [1, none, \"a\"]|join(\"-\") }}|{{ u|join(\",\") }}|{{ [d, d]|join(\",\", attribute=\"a\") }}", "312|3, 1, 2|1-None-a||1,1"},
      {"{{ \"Gr\303\274\303\237e\"|upper }}|{{ \"\303\204B\"|lower }}|{{ \" x \012\"|trim }}|{{ \"xxhixx\"|trim(\"x\") }}|{{ \"abc\"|capitalize }}|{{ u|upper }}", "GR\303\234SSE|\303\244b|x|hi|Abc|"},
      {"{{ \"a-b-c\"|replace(\"-\", \"+\") }}|{{ \"abc\"|replace(\"\", \"-\") }}|{{ \"aaa\"|replace(\"a\", \"b\", 2) }}|{{ 3|replace(\"3\", \"4\") }}", "a+b+c|-a-b-c-|bba|4"},
      {"{{ 2.5|round }}|{{ 3|round }}|{{ 2.675|round(2) }}|{{ 2.5|round(0, \"floor\") }}|{{ 2.1|round(0, \"ceil\") }}|{{ -2.5|round }}|{{ 1234.5678|round(-2) }}|{{ 15|round(-1) }}|{{ 1.005|round(2) }}", "2.0|3|2.67|2.0|3.0|-2.0|1200.0|20|1.0"},
      {"{{ \"42\"|int }}|{{ \"4.7\"|int }}|{{ \"x\"|int }}|{{ \"x\"|int(7) }}|{{ 3.9|int }}|{{ -3.9|int }}|{{ none|int }}|{{ true|int }}|{{ \" 12 \"|int }}|{{ \"0x1A\"|int(0, 16) }}|{{ \"1_0\"|int }}|{{ nan|int }}|{{ \"3.9e2\"|int }}", "42|4|0|7|3|-3|0|1|12|26|10|0|390"},
      {"{{ \"1.5\"|float }}|{{ \"x\"|float }}|{{ 3|float }}|{{ \"nan\"|float }}|{{ \"-inf\"|float }}|{{ none|float }}|{{ \" 1e3 \"|float }}|{{ \"x\"|float(1) }}", "1.5|0.0|3.0|nan|-inf|0.0|1000.0|1"},
      {"{{ l|first }}|{{ l|last }}|{{ \"ab\"|list }}|{{ -3|abs }}|{{ (5 - 7.5)|abs }}", "3|2|['a', 'b']|3|2.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(JinjaRender, Tests) {
  const Case cases[] = {
      {"{{ u is none }}|{{ none is none }}|{{ n is not none }}|{{ x is not none }}|{{ u is defined }}|{{ u is undefined }}|{{ x is defined }}|{{ d.a is defined }}", "False|True|False|True|False|True|True|True"},
      {"{{ 3 is odd }}|{{ 4 is even }}|{{ 9 is divisibleby 3 }}|{{ 9 is divisibleby(4) }}|{{ x is number }}|{{ s is string }}|{{ d is mapping }}|{{ l is sequence }}|{{ 1 is integer }}|{{ 1.0 is float }}|{{ true is boolean }}", "True|True|True|False|True|True|True|True|True|True|True"},
      {"{{ x is eq 5 }}|{{ x is gt 3 }}|{{ 1 is in [1, 2] }}|{{ x is lt(3) }}|{{ \"ab\" is lower }}|{{ fsencode is callable }}|{{ none is sameas none }}", "True|True|True|False|True|True|True"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

// Jinja tests str(value).islower() / .isupper(): a text without cased characters is neither.
TEST(JinjaRender, LowerAndUpperNeedACasedCharacter) {
  // The one non-ASCII character here is cased lower, so it passes lower but not upper. Non-strings
  // are converted with str first: "[3, 1, 2]" has no cased letter, and "True" is mixed case, so
  // neither test holds.
  const Case cases[] = {
      {"{{ \"\" is lower }}|{{ \"12\" is lower }}|{{ \"a1\" is lower }}|{{ \"aB\" is lower }}|{{ \"\303\237\" is lower }}|{{ 1 is lower }}|{{ l is lower }}", "False|False|True|False|True|False|False"},
      {"{{ \"\" is upper }}|{{ \"12\" is upper }}|{{ \"A1\" is upper }}|{{ \"aB\" is upper }}|{{ \"\303\237\" is upper }}|{{ true is upper }}|{{ \"\303\204\" is upper }}", "False|False|True|False|False|False|True"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(JinjaRender, Statements) {
  // The loop filter `if x > 1` runs before counting, so loop.index and loop.length cover only 2
  // and 3. A nested loop has its own loop. A set inside a for lasts one iteration, so "01020"
  // shows each iteration starting from the outer y = 0 and inner staying undefined afterward. A
  // set inside an if stays visible after it. Namespace attributes do survive the loop: 1 + 1 + 2 =
  // 4.
  const Case cases[] = {
      {"{% if x > 10 %}big{% elif x > 3 %}mid{% else %}small{% endif %}|{% if u %}u{% else %}no-u{% endif %}|{% if empty %}e{% endif %}", "mid|no-u|"},
      {"{% for k, v in {\"a\": 1, \"b\": 2}.items() %}{{ k }}={{ v }}{% if not loop.last %},{% endif %}{% endfor %}", "a=1,b=2"},
      {"{% for x in [] %}x{% else %}empty{% endfor %}|{% for x in u %}x{% endfor %}|{% for c in \"ab\" %}{{ loop.index }}{{ c }}{{ loop.first }}{% endfor %}", "empty||1aTrue2bFalse"},
      {"{% for x in [1, 2, 3] if x > 1 %}{{ loop.index }}:{{ x }}/{{ loop.length }} {% endfor %}", "1:2/2 2:3/2 "},
      {"{% for x in [1, 2, 3] %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.cycle(\"a\", \"b\") }} {% endfor %}|{% for x in [1, 2] %}{% for y in [3] %}{{ loop.index }}{% endfor %}{{ loop.index }}{% endfor %}", "032a 121b 210a |1112"},
      {"{% for k in d %}{{ k }} {% endfor %}|{% for a, b in [[1, 2], [3, 4]] %}{{ a }}{{ b }}{% endfor %}|{% for x in l %}{{ loop.previtem is defined }}{% endfor %}", "a b items |1234|FalseTrueTrue"},
      {"{% set y = 0 %}{% for i in [1, 2] %}{{ y }}{% set y = i %}{{ y }}{% endfor %}{{ y }}", "01020"},
      {"{% for i in [1] %}{% set inner = 2 %}{% endfor %}[{{ inner }}]|{% if true %}{% set kept = 3 %}{% endif %}{{ kept }}", "[]|3"},
      {"{% set a, b = 1, 2 %}{{ a }}{{ b }}|{% set blk %}B{{ x }}{% endset %}[{{ blk }}]|{% set x = x + 1 %}{{ x }}", "12|[B5]|6"},
      {"{% set ns = namespace(c=1, name=\"n\") %}{% for x in [1, 2] %}{% set ns.c = ns.c + x %}{% endfor %}{{ ns.c }}|{{ ns.name }}|{{ ns.missing }}|{{ ns }}", "4|n||<Namespace {'c': 4, 'name': 'n'}>"},
      {"{% set ns = namespace({\"a\": 1}, b=2) %}{{ ns.a }}{{ ns.b }}", "12"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(JinjaRender, LenientUndefined) {
  // Lenient undefined acts as empty text in output, ~ and %. It equals itself, is falsy, contains
  // nothing and has length 0, but shows as Undefined inside a list or dict repr and under %r.
  const Case cases[] = {
      {"{{ u }}|{{ u ~ \"a\" }}|{{ \"%s\" % u }}|{{ u == u }}|{{ not u }}|{{ [u] }}|{{ \"a\" ~ u ~ \"b\" }}|{{ 1 in u }}|{{ u|length }}", "|a||True|True|[Undefined]|ab|False|0"},
      {"{{ \"%r\" % u }}|{{ {\"k\": u} }}", "Undefined|{'k': Undefined}"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(JinjaRender, Errors) {
  // Most operations on undefined u report u itself, while .missing.x on a defined dict names the
  // dict's type and the first missing attribute. The '@' positions are 0-based offsets into the
  // whole source: in "{{ 1 @ 2 }}" the '@' is character 5. An unknown filter at top level is a
  // TemplateAssertionError. Inside an if body it becomes a TemplateRuntimeError, raised only when
  // the body runs, which is why the fine case below renders.
  const ErrorCase cases[] = {
      {"{{ u.a }}", "UndefinedError", "'u' is undefined", 1},
      // Lines are counted through comments, strings, raw blocks and multi-line tags.
      {"{#\n\n#}{{ 'a\nb' }}\n{{ u.x }}", "UndefinedError", "'u' is undefined", 5},
      {"{{\n u.x\n}}", "UndefinedError", "'u' is undefined", 2},
      {"{% raw %}\n\n{% endraw %}{{ u.x }}", "UndefinedError", "'u' is undefined", 3},
      {"{% for i in [1] %}\n{% if i %}\n{{ 1 // 0 }}{% endif %}{% endfor %}", "ZeroDivisionError", "integer division or modulo by zero", 3},
      {"{{ [1,\n 2,\n 3 @ ] }}", "TemplateSyntaxError", "unexpected char '@' at 14", 3},
      {"{{ u + 1 }}", "UndefinedError", "'u' is undefined", 1},
      {"{{ \"%d\" % u }}", "UndefinedError", "'u' is undefined", 1},
      {"{{ u() }}", "UndefinedError", "'u' is undefined", 1},
      {"{{ -u }}", "UndefinedError", "'u' is undefined", 1},
      {"{{ u < 1 }}", "UndefinedError", "'u' is undefined", 1},
      {"{{ u|int }}", "UndefinedError", "'u' is undefined", 1},
      {"{{ d.missing.x }}", "UndefinedError", "'dict object' has no attribute 'missing'", 1},
      {"{{ x.a.b }}", "UndefinedError", "'int object' has no attribute 'a'", 1},
      {"{{ \"a\" + 1 }}", "TypeError", "can only concatenate str (not \"int\") to str", 1},
      {"{{ 1 + \"a\" }}", "TypeError", "unsupported operand type(s) for +: 'int' and 'str'", 1},
      {"{{ 1 / 0 }}", "ZeroDivisionError", "division by zero", 1},
      {"{{ 1 // 0 }}", "ZeroDivisionError", "integer division or modulo by zero", 1},
      {"{{ 1 % 0 }}", "ZeroDivisionError", "integer modulo by zero", 1},
      {"{{ 1.0 % 0 }}", "ZeroDivisionError", "float modulo", 1},
      {"{{ 1 < \"a\" }}", "TypeError", "'<' not supported between instances of 'int' and 'str'", 1},
      {"{{ 5() }}", "TypeError", "'int' object is not callable", 1},
      {"{{ 1 in 2 }}", "TypeError", "argument of type 'int' is not iterable", 1},
      {"{{ \"%d\" % \"x\" }}", "TypeError", "%d format: a real number is required, not str", 1},
      {"{{ \"%s %s\" % 1 }}", "TypeError", "not enough arguments for format string", 1},
      {"{{ 1|length }}", "TypeError", "object of type 'int' has no len()", 1},
      {"{{ u|round }}", "TypeError", "type Undefined doesn't define __round__ method", 1},
      {"{{ \"a\"|round }}", "TypeError", "type str doesn't define __round__ method", 1},
      {"{% for x in none %}{% endfor %}", "TypeError", "'NoneType' object is not iterable", 1},
      {"{% for a, b in [[1, 2, 3]] %}{% endfor %}", "ValueError", "too many values to unpack (expected 2)", 1},
      {"{% set d2 = {} %}{% set d2.a = 2 %}", "TemplateRuntimeError", "cannot assign attribute on non-namespace object", 1},
      {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", "TypeError", "macro 'm' takes not more than 1 argument(s)", 1},
      {"{% macro m(a) %}{% endmacro %}{{ m(c=1) }}", "TypeError", "macro 'm' takes no keyword argument 'c'", 1},
      {"{{ text.get(\"missing\") }}", "KeyError", "'missing'", 1},
      {"{{ text.get(\"performance\", \"nope\") }}", "KeyError", "'nope'", 1},
      {"ok\012\012{{ x|nofilter }}", "TemplateAssertionError", "No filter named 'nofilter'.", 3},
      {"{% if true %}\012{{ x|nofilter }}{% endif %}", "TemplateRuntimeError", "No filter named 'nofilter' found.", 2},
      {"{{ x is nosuchtest }}", "TemplateAssertionError", "No test named 'nosuchtest'.", 1},
      {"{{ 1 +* 2 }}", "TemplateSyntaxError", "unexpected '*'", 1},
      {"{{ 1 + }}", "TemplateSyntaxError", "unexpected 'end of print statement'", 1},
      {"{% foo %}", "TemplateSyntaxError", "Encountered unknown tag 'foo'.", 1},
      {"a\012{% for x in y %}\012b", "TemplateSyntaxError", "Unexpected end of template. Jinja was looking for the following tags: 'endfor' or 'else'. The innermost block that needs to be closed is 'for'.", 2},
      {"{% if x %}a{% else %}b{% elif %}{% endif %}", "TemplateSyntaxError", "Encountered unknown tag 'elif'. Jinja was looking for the following tags: 'endif'. The innermost block that needs to be closed is 'if'.", 1},
      {"{% endfor %}", "TemplateSyntaxError", "Encountered unknown tag 'endfor'.", 1},
      {"{% for x in [1] %}{% endif %}", "TemplateSyntaxError", "Encountered unknown tag 'endif'. Jinja was looking for the following tags: 'endfor' or 'else'. The innermost block that needs to be closed is 'for'.", 1},
      {"{{ x", "TemplateSyntaxError", "unexpected end of template, expected 'end of print statement'.", 1},
      {"{{ 1 @ 2 }}", "TemplateSyntaxError", "unexpected char '@' at 5", 1},
      {"{{ \"abc }}", "TemplateSyntaxError", "unexpected char '\"' at 3", 1},
      {"{% %}", "TemplateSyntaxError", "tag name expected", 1},
      {"{{ }}", "TemplateSyntaxError", "Expected an expression, got 'end of print statement'", 1},
      {"{% if %}{% endif %}", "TemplateSyntaxError", "Expected an expression, got 'end of statement block'", 1},
      {"{% set 1 = 2 %}", "TemplateSyntaxError", "can't assign to 'const'", 1},
      {"{% macro m(a=1, b) %}{% endmacro %}", "TemplateSyntaxError", "non-default argument follows default argument", 1},
      {"{{ f(1, a=2, 3) }}", "TemplateSyntaxError", "invalid syntax for function call expression", 1},
      {"{{ [1, 2 }}", "TemplateSyntaxError", "unexpected '}', expected ']'", 1},
      {"{{ (1 }}", "TemplateSyntaxError", "unexpected '}', expected ')'", 1},
      {"{% include 'nope' %}", "TemplateNotFound", "nope", 1},
      {"{{ \"%.2f %\" % 1 }}", "ValueError", "incomplete format", 1},
      {"{{ \"%q\" % 1 }}", "ValueError", "unsupported format character 'q' (0x71) at index 1", 1},
      {"{{ x|round(0, \"up\") }}", "FilterArgumentError", "method must be common, ceil or floor", 1},
  };
  for (const ErrorCase& c : cases) expect_error(c, false);
  const Case fine[] = {
      {"{% if false %}{{ x|nofilter }}{% endif %}fine", "fine"},
  };
  for (const Case& c : fine) EXPECT_EQ(render(c.source, false), c.expected) << c.source;
}

TEST(JinjaRender, StrictUndefined) {
  // With strict_undefined, every use of u raises, including output, truth tests, loops, filters, %
  // and ==. An attribute of none names 'None'.
  const ErrorCase cases[] = {
      {"{{ u }}", "UndefinedError", "'u' is undefined", 1},
      {"{{ u ~ \"a\" }}", "UndefinedError", "'u' is undefined", 1},
      {"{% if u %}{% endif %}", "UndefinedError", "'u' is undefined", 1},
      {"{% for x in u %}{% endfor %}", "UndefinedError", "'u' is undefined", 1},
      {"{{ u|length }}", "UndefinedError", "'u' is undefined", 1},
      {"{{ \"%s\" % u }}", "UndefinedError", "'u' is undefined", 1},
      {"{{ d.missing }}", "UndefinedError", "'dict object' has no attribute 'missing'", 1},
      {"{{ n.attr }}", "UndefinedError", "'None' has no attribute 'attr'", 1},
      {"{{ u == 1 }}", "UndefinedError", "'u' is undefined", 1},
      {"{{ u|upper }}", "UndefinedError", "'u' is undefined", 1},
      {"{{ u|string }}", "UndefinedError", "'u' is undefined", 1},
  };
  for (const ErrorCase& c : cases) expect_error(c, true);
  const Case fine[] = {
      {"{{ u is defined }}|{{ u|default(\"d\") }}|{{ x }}", "False|d|5"},
  };
  for (const Case& c : fine) EXPECT_EQ(render(c.source, true), c.expected) << c.source;
}

// A host callable that changes the environment while a template uses its globals and
// filters: refused with an expected error, the environment unchanged and usable after, and
// no access to a freed global (the loop below iterates the list the callable would replace).
TEST(JinjaRender, AddingGlobalsOrFiltersDuringARenderIsRefused) {
  Environment env;
  env.add_global("g", Value::list({1, 2}));
  // This local Case hides the file's Case inside this test only.
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* refused;
  };
  const Case cases[] = {
      {"add_global",
       [&env] {
         for (int i = 0; i < 64; ++i) env.add_global("g" + std::to_string(i), Value::list({i}));
         env.add_global("g", Value::list({"replaced"}));
       },
       "add_global cannot be called while a template renders; call it before render"},
      {"add_filter", [&env] { env.add_filter("twice", [](const Value& v, const List&, const Dict&) { return v; }); },
       "add_filter cannot be called while a template renders; call it before render"},
  };
  for (const Case& c : cases) {
    // Registered before each render, outside it, so this add_global is accepted. The callable
    // holds c by reference, and c lives in cases for the whole test.
    env.add_global("change", Value(std::make_shared<Callable>("change", [&c](const List&, const Dict&) {
                     c.change();
                     return Value("");
                   })));
    try {
      // The refusal comes from the first change() call, in the first iteration, as a
      // TemplateRuntimeError carrying the template's location.
      env.render_string("{% for i in g %}{{ change() }}{{ i }}{% endfor %}");
      ADD_FAILURE() << c.name << " was taken during a render";
    } catch (const TemplateRuntimeError& e) {
      EXPECT_TRUE(e.expected()) << c.name;
      EXPECT_EQ(e.message(), std::string(c.refused) + " (template \"<template>\", line 1)") << c.name;
    }
    // g still holds [1, 2] and g0 does not exist, so the refused change left the environment as it
    // was, and the failed render did not block the next one.
    EXPECT_EQ(env.render_string("{{ g }}|{{ g0 is defined }}"), "[1, 2]|False") << c.name;
  }
  // After the render has ended (by an error too), the environment takes changes again.
  env.add_global("g", Value::list({3}));
  EXPECT_EQ(env.render_string("{{ g }}"), "[3]");
}

}  // namespace
}  // namespace kalvorcore::jinja

namespace kalvorcore::jinja {
namespace {

// A curve held packed renders as the list of the same floats in every place a template
// reads a list.
TEST(JinjaRender, APackedListRendersAsItsList) {
  // -0.0 and infinity check that the sign of zero and inf print the same from packed storage as
  // from a list.
  const std::vector<double> xs = {0.5, -0.0, 2.0, 1e-05, std::numeric_limits<double>::infinity()};
  const char* sources[] = {
      "{{ c }}|{{ c|string }}|{{ \"%s\"|format(c) }}|{{ c ~ \"\" }}",
      "{% for v in c %}{{ loop.index }}/{{ loop.length }}={{ v }}{% if not loop.last %};{% endif %}{% endfor %}",
      "{{ c[0] }}|{{ c[-1] }}|{{ c[1] }}|{{ c[9] is defined }}|{{ c[1:3] }}|{{ c[::-2] }}",
      "{{ c|length }}|{{ c|count }}|{{ c|first }}|{{ c|last }}|{{ c|join(\",\") }}|{{ c|list }}",
      "{{ 2 in c }}|{{ 7 in c }}|{{ c == [0.5, 0, 2, 1e-05, inf] }}|{{ c + [1] }}|{{ c < [1] }}",
      "{% if c %}t{% endif %}{% if e %}t{% else %}f{% endif %}|{{ e }}|{{ e|length }}|{{ c is sequence }}",
      "{% for a, b in [c[:2]] %}{{ a }}/{{ b }}{% endfor %}|{% set d = c %}{{ d[2] + 1 }}",
  };
  // e is an empty packed list, compared with an empty List, to check falsiness, printing and
  // length 0.
  Dict packed{{"c", Value::packed(xs)}, {"e", Value::packed({})},
              {"inf", std::numeric_limits<double>::infinity()}};
  Dict listed{{"c", Value(List(xs.begin(), xs.end()))}, {"e", Value(List{})},
              {"inf", std::numeric_limits<double>::infinity()}};
  Environment env(Loader{}, Options{});
  for (const char* source : sources) {
    // The reference output is this same Environment's rendering of the plain list, so the loop
    // checks equivalence. The two assertions below fix the exact text.
    const std::string expected = env.render_string(source, listed);
    EXPECT_EQ(env.render_string(source, packed), expected) << source;
  }
  // c[1] keeps its sign as -0.0. c[9] is out of range, so it is undefined. c[::-2] takes indexes
  // 4, 2 and 0: inf, 2.0, 0.5.
  EXPECT_EQ(env.render_string(sources[2], packed), "0.5|inf|-0.0|False|[-0.0, 2.0]|[inf, 2.0, 0.5]");
  // 2 in c holds because 2 == 2.0, and the equality holds because 0 == -0.0. c < [1] is True
  // because 0.5 < 1 decides at the first element. c + [1] gives a list with the int appended.
  EXPECT_EQ(env.render_string(sources[4], packed), "True|False|True|[0.5, -0.0, 2.0, 1e-05, inf, 1]|True");
  // Reading the template's variables leaves them packed.
  EXPECT_TRUE(packed.at("c").is_packed());
}

}  // namespace
}  // namespace kalvorcore::jinja
