// Template rendering at growing loop sizes: a report-shaped body with a macro call, a
// namespace counter, attribute lookups and printf formatting per item.

#include <benchmark/benchmark.h>

#include "kalvorcore/platform/jinja/Environment.hpp"

namespace {

using kalvorcore::Dict;
using kalvorcore::List;
using kalvorcore::Value;

// The template is a report-shaped body. The caption|length filter applies before the
// multiplication, so underbrace repeats c once per character of the heading. The counter lives in
// a namespace object because a plain set inside a for loop does not carry over to the next
// iteration.
void BM_RenderLoop(benchmark::State& state) {
  kalvorcore::jinja::Environment env(kalvorcore::jinja::Loader({
      {"main", "{%- macro underbrace(caption, c) -%}{{ c * caption|length }}{%- endmacro -%}\n"
               "{%- set ns = namespace(counter=1) -%}\n"
               "{% for row in rows %}\n"
               "{% set heading = ns.counter ~ '. ' ~ row.name %}\n"
               "{{ heading }}\n{{ underbrace(heading, '-') }}\n"
               "* - {{ row.name }}\n  - {{ '%.4f'|format(row.value) }}\n"
               "{% set ns.counter = ns.counter + 1 %}\n"
               "{% endfor %}\n"},
  }));
  List rows;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    rows.push_back(Value::dict({{"name", "metric_" + std::to_string(i)}, {"value", static_cast<double>(i) / 3.0}}));
  }
  const Dict context{{"rows", Value(rows)}};
  for (auto _ : state) benchmark::DoNotOptimize(env.render("main", context));
  // One item is one row, so the rate is rows rendered per second across the 8, 64 and 512 sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderLoop)->RangeMultiplier(8)->Range(8, 512);

}  // namespace
