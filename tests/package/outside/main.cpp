#include <cstdio>
#include <iostream>
#include <string>

#include "kalvorcore/kalvorcore.hpp"

int main() {
  // A table through the public JSON exchange: every symbol it needs is exported.
  const std::string file = "outside_tables.json";
  kalvorcore::Table table =
      kalvorcore::Table::from_columns({{"labels", std::vector<std::int64_t>{1, 0}}});
  kalvorcore::write_json_with_pandas(kalvorcore::Value(kalvorcore::Dict{{"t", kalvorcore::table_value(table)}}),
                                     file);
  const kalvorcore::Dict back = kalvorcore::read_json_with_pandas(file);
  std::remove(file.c_str());
  if (kalvorcore::as_table(back.at("t")).column("labels") != table.column("labels")) return 1;

  try {
    kalvorcore::import_exception_wrapper([] { throw kalvorcore::ImportError("no such collaborator"); });
  } catch (const kalvorcore::ModuleNotFoundError& e) {
    std::cout << kalvorcore::name << ' ' << kalvorcore::version << '\n';
    return 0;
  }
  return 1;
}
