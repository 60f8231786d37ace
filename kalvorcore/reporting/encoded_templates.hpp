#pragma once

// The seven report templates (Jinja syntax producing reStructuredText).

#include <functional>
#include <map>
#include <string>

namespace kalvorcore::reporting {

// Template name -> template text, decoded anew on every call (a new mapping each time):
// "template.rst.jinja2" (the frame, which includes the six others), "frontpage.rst.jinja2",
// "overview.rst.jinja2", "annex_dataset.rst.jinja2", "annex_performance.rst.jinja2",
// "annex_uncertainty.rst.jinja2", "annex_fairness.rst.jinja2". Cannot fail.
std::map<std::string, std::string, std::less<>> _get_templates();

}  // namespace kalvorcore::reporting
