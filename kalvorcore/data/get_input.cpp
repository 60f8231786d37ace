#include "kalvorcore/data/get_input.hpp"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "kalvorcore/data/get_input_classification.hpp"
#include "kalvorcore/data/get_input_detection.hpp"
#include "kalvorcore/data/get_input_regression.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/log.hpp"

namespace kalvorcore::data {
namespace {

// Turns a call into the value it returns, so a record can be built straight inside the
// variant: its members are const, and moving it there would copy every array.
template <class F>
struct Built {
  F make;
  operator std::invoke_result_t<F&>() { return make(); }
};

template <class Make>
InputRecord logged(Make make) {
  using Record = std::invoke_result_t<Make&>;
  InputRecord out(std::in_place_type<Record>, Built<Make>{std::move(make)});
  const Record& record = std::get<Record>(out);
  log::info("Obtained " + std::to_string(record.n_groundtruth) + " ground-truth instances and " +
            std::to_string(record.n_predictions) + " predictions");
  // All three at once: every array is hashed a single time.
  const RecordFingerprints prints = record.fingerprints();
  log::info("Hash of joint data set: " + prints.joint);
  log::info("Hash of prediction data set: " + prints.predictions);
  log::info("Hash of annotation data set: " + prints.annotations);
  return out;
}

}  // namespace

InputRecord get_input(Value& config, const TableInput& annotations, const TableInput& predictions) {
  return _basic_exception_wrapper([&]() -> InputRecord {
    const std::string& task = std::as_const(config)["task"].as_str();
    if (task == "classification")
      return logged([&] { return get_input_classification(config, annotations, predictions); });
    if (task == "regression") return logged([&] { return get_input_regression(config, annotations, predictions); });
    if (task == "detection") return logged([&] { return get_input_detection(config, annotations, predictions); });
    throw _expected_error(NotImplementedError("Unknown or unsupported task: " + task + "."));
  });
}

}  // namespace kalvorcore::data
