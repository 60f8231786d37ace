/*
 * Tests the error guard behind guarded and the import wrapper. The guard returns a body's value as
 * is and gives an escaping error the processed mark. An error that is neither expected, nor an
 * import error, nor born processed gets the prefix exactly once, however many guards it crosses.
 * Expected and import errors leave as the very object thrown, std exceptions become their nearest
 * Error kind, and a thrown int or plain struct passes untouched. The import wrapper turns
 * ImportError into ModuleNotFoundError and sets no mark.
 */
#include "kalvorcore/errors/exceptions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kalvorcore/build_config.hpp"
#include "kalvorcore/errors/KalvorInternalError.hpp"
#include "kalvorcore/kalvorcore.hpp"

namespace kalvorcore {
namespace {

// Forwards to _basic_exception_wrapper and returns whatever it returns, so the tests can nest
// guards around lambdas.
template <class F>
auto guarded(F&& f) {
  return _basic_exception_wrapper(std::forward<F>(f));
}

// What `raised` saw of the caught object itself: its address and its dynamic kind.
struct Caught {
  // Address of the caught object, compared with the address seen inside the guard to show that the
  // same object was rethrown rather than a copy.
  const Error* address = nullptr;
  std::string kind;
};

// Runs `f` and returns a copy of the error of kind E that leaves it; a test fails when
// nothing leaves (another kind reaches the test body and fails it too).
template <class E, class F>
E raised(F&& f, Caught* caught = nullptr) {
  try {
    f();
  } catch (const E& e) {
    // The return below copies e as its static type E, so the address and the dynamic kind (e.g.
    // ModuleNotFoundError caught as ImportError) are taken here first.
    if (caught != nullptr) *caught = {&e, e.kind()};
    return e;
  }
  ADD_FAILURE() << "no error left the guard";
  return E("");
}

TEST(ErrorPolicy, BodyValuePassesUntouched) {
  int calls = 0;
  EXPECT_EQ(guarded([&] { return ++calls * 7; }), 7);
  std::string text = guarded([] { return std::string("kept"); });
  EXPECT_EQ(text, "kept");
}

TEST(ErrorPolicy, ExpectedErrorThreeGuardsDeepIsTheSameObject) {
  const Error* raised = nullptr;
  try {
    guarded([&] {
      guarded([&] {
        guarded([&] {
          try {
            // _expected_error marks the error as expected. Catching by reference and rethrowing
            // with throw; keeps the same object, so its address can be compared outside.
            throw _expected_error(ValueError("bad input"));
          } catch (ValueError& e) {
            raised = &e;
            throw;
          }
        });
      });
    });
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // Equal addresses mean none of the three guards copied or replaced the error, and its text
    // carries no prefix.
    EXPECT_EQ(&e, raised);
    EXPECT_EQ(e.message(), "bad input");
    EXPECT_TRUE(_is_error_expected(e));
    EXPECT_TRUE(_has_been_processed(e));
  }
}

TEST(ErrorPolicy, UnexpectedKeyErrorTwoGuardsDeepIsPrefixedOnceWithOriginalTrace) {
  std::string original_trace;
  try {
    guarded([&] {
      guarded([&] {
        KeyError inner("'missing'");
        original_trace = inner.stack_trace().to_string();
        // Thrown by value, so the caught object is a copy; its trace must still equal the one
        // taken when inner was constructed.
        throw inner;
      });
    });
    FAIL() << "no error";
  } catch (const KeyError& e) {
    // Two guards, one prefix: once the inner guard has set the processed mark, the outer one
    // passes the error on unchanged.
    EXPECT_EQ(e.message(), "Dear Lord, please fix the following error: 'missing'");
    EXPECT_TRUE(_has_been_processed(e));
    EXPECT_FALSE(_is_error_expected(e));
    EXPECT_FALSE(original_trace.empty());
    EXPECT_EQ(e.stack_trace().to_string(), original_trace);
  }
}

TEST(ErrorPolicy, MessageCases) {
  struct Case {
    std::string message;
    std::string expected;
  };
  // An empty message yields the prefix alone, and a message already carrying the prefix gets it a
  // second time.
  const std::vector<Case> cases = {
      {"", "Dear Lord, please fix the following error: "},
      {"boom", "Dear Lord, please fix the following error: boom"},
      // The tests look at the marks, never at the text.
      {"Dear Lord, please fix the following error: x",
       "Dear Lord, please fix the following error: Dear Lord, please fix the following error: x"},
  };
  for (const auto& c : cases) {
    try {
      guarded([&] { throw RuntimeError(c.message); });
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.message(), c.expected);
      EXPECT_STREQ(e.kind(), "RuntimeError");
    }
  }
}

TEST(ErrorPolicy, KindSurvivesRewriting) {
  try {
    guarded([] { throw NotImplementedError("later"); });
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.kind(), "NotImplementedError");
  }
  try {
    guarded([] { throw FileNotFoundError("gone"); });
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.message(), "Dear Lord, please fix the following error: gone");
  }
}

TEST(ErrorPolicy, ForeignExceptionsBecomeTheNearestKind) {
  auto kind_of = [](auto thrower) -> std::string {
    try {
      guarded(thrower);
    } catch (const Error& e) {
      // Converted errors also carry the processed mark. 'none' below is returned only if the guard
      // lets nothing escape.
      EXPECT_TRUE(_has_been_processed(e));
      return std::string(e.kind()) + ": " + e.message();
    }
    return "none";
  };
  EXPECT_EQ(kind_of([] { throw std::out_of_range("idx"); }),
            "IndexError: Dear Lord, please fix the following error: idx");
  EXPECT_EQ(kind_of([] { throw std::invalid_argument("arg"); }),
            "ValueError: Dear Lord, please fix the following error: arg");
  EXPECT_EQ(kind_of([] { throw std::runtime_error("rt"); }),
            "RuntimeError: Dear Lord, please fix the following error: rt");
}

TEST(ErrorPolicy, ImportErrorsPassTheErrorGuardUnchanged) {
  // Both an import error and a module-not-found error leave as the very object raised.
  for (bool not_found : {false, true}) {
    SCOPED_TRACE(not_found);
    const Error* thrown = nullptr;
    Caught caught;
    const ImportError e = raised<ImportError>(
        [&] {
          guarded([&] {
            try {
              if (not_found) throw ModuleNotFoundError("No module named 'yaml'");
              throw ImportError("No module named 'yaml'");
            } catch (Error& inner) {
              thrown = &inner;
              throw;
            }
          });
        },
        &caught);
    EXPECT_EQ(caught.address, thrown);
    EXPECT_EQ(caught.kind, not_found ? "ModuleNotFoundError" : "ImportError");
    EXPECT_EQ(e.message(), "No module named 'yaml'");
    EXPECT_TRUE(_has_been_processed(e));
    EXPECT_FALSE(_is_error_expected(e));
  }
}

TEST(ErrorPolicy, NonStdExceptionsPassEveryGuardUntouched) {
  struct Interrupt {};
  // Neither the guard nor the import wrapper touches a thrown struct or int, which reach the test
  // with their own types.
  EXPECT_THROW(guarded([] { throw Interrupt{}; }), Interrupt);
  EXPECT_THROW(import_exception_wrapper([] { throw Interrupt{}; }), Interrupt);
  EXPECT_THROW(guarded([] { throw 42; }), int);
}

TEST(ImportWrapper, ImportErrorsBecomeModuleNotFound) {
  for (bool already_not_found : {false, true}) {
    SCOPED_TRACE(already_not_found);
    // In each case the outer wrapper receives a ModuleNotFoundError from the inner one and passes
    // it on with the same text and no marks.
    const ModuleNotFoundError e = raised<ModuleNotFoundError>([&] {
      import_exception_wrapper([&] {
        import_exception_wrapper([&] {
          if (already_not_found) throw ModuleNotFoundError("No module named 'pango'");
          throw ImportError("No module named 'pango'");
        });
      });
    });
    EXPECT_EQ(e.message(), "No module named 'pango'");
    EXPECT_FALSE(_has_been_processed(e));
    EXPECT_FALSE(_is_error_expected(e));
  }
  // Errors other than import errors pass the import wrapper with their text and without the
  // guard's prefix.
  const ValueError v = raised<ValueError>([] { import_exception_wrapper([] { throw ValueError("v"); }); });
  EXPECT_EQ(v.message(), "v");
}

TEST(KalvorInternalError, TextsAndMark) {
  KalvorInternalError plain;
  // The default text is assembled around build_config::issue_tracker_url, and the object carries
  // the processed mark from construction.
  EXPECT_EQ(plain.message(), std::string("An internal application error occurred. Please visit ") +
                                 build_config::issue_tracker_url +
                                 " and create an issue providing your system environment and the stack trace.");
  EXPECT_TRUE(_has_been_processed(plain));
  KalvorInternalError with("custom");
  EXPECT_EQ(with.message(), "custom");
  // Born processed: it passes nested guards without the prefix.
  const KalvorInternalError e =
      raised<KalvorInternalError>([] { guarded([] { guarded([] { throw KalvorInternalError("inner"); }); }); });
  EXPECT_EQ(e.message(), "inner");
  EXPECT_TRUE(_has_been_processed(e));
  EXPECT_FALSE(_is_error_expected(e));
}

TEST(ExpectedError, MarksOnlyWhatItIsGiven) {
  ValueError fresh("x");
  EXPECT_FALSE(_is_error_expected(fresh));
  EXPECT_FALSE(_has_been_processed(fresh));
  ValueError marked = _expected_error(ValueError("x"));
  EXPECT_TRUE(_is_error_expected(marked));
  EXPECT_FALSE(_has_been_processed(marked));
}

}  // namespace
}  // namespace kalvorcore
