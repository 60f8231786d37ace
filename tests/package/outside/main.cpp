#include <iostream>

#include "kalvorcore/kalvorcore.hpp"

int main() {
  try {
    kalvorcore::import_exception_wrapper([] { throw kalvorcore::ImportError("no such collaborator"); });
  } catch (const kalvorcore::ModuleNotFoundError& e) {
    std::cout << kalvorcore::name << ' ' << kalvorcore::version << '\n';
    return 0;
  }
  return 1;
}
