/*
 * Tests fill_snippet, which puts a value in place of the single %s of a snippet and turns %% into
 * %. The value is inserted as plain text and never read as a format. A snippet with no %s, two of
 * them, or a lone % is refused with RuntimeError.
 */
#include "kalvorcore/utils/fill_snippet.hpp"

#include <gtest/gtest.h>

#include "kalvorcore/errors/exceptions.hpp"

namespace {

using kalvorcore::utils::fill_snippet;

TEST(FillSnippet, InsertsTheValueAsPlainText) {
  struct Case {
    const char* snippet;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"Group distribution of '%s'", "gender", "Group distribution of 'gender'"},
      {"%s", "", ""},
      {"100%% of '%s'", "age", "100% of 'age'"},
      // The value is data, never a format.
      {"of '%s'", "50%s {} %d %%", "of '50%s {} %d %%'"},
      {"'%s' – Größe", "Ä", "'Ä' – Größe"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_snippet(c.snippet, c.value), c.expected) << c.snippet;
}

TEST(FillSnippet, SnippetsWithoutExactlyOnePlaceholderAreRefused) {
  // A % that is not %s or %% counts as an error, as in "50% off" and a trailing %.
  for (const char* snippet : {"no placeholder", "%s and %s", "50% off %s", "trailing %"}) {
    EXPECT_THROW(fill_snippet(snippet, "x"), kalvorcore::RuntimeError) << snippet;
  }
}

}  // namespace
