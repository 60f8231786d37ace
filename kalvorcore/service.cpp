#include "kalvorcore/service.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kalvorcore/data/get_config.hpp"
#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/errors/import_exception_wrapper.hpp"
#include "kalvorcore/evaluation/AbstractEvaluation.hpp"
#include "kalvorcore/evaluation/data_evaluation/DataEvaluation.hpp"
#include "kalvorcore/evaluation/fairness/FairnessEvaluation.hpp"
#include "kalvorcore/evaluation/performance/PerformanceEvaluation.hpp"
#include "kalvorcore/evaluation/uncertainty/UncertaintyEvaluation.hpp"
#include "kalvorcore/platform/memory/temporaries.hpp"
#include "kalvorcore/language/Language.hpp"
#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/plot/rc.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/reporting/generate.hpp"
#include "kalvorcore/utils/recursive_filter_svg.hpp"

namespace kalvorcore {
namespace {

using evaluation::AbstractEvaluation;

// The aspects in the order they run and appear in the result; each key is also the
// configuration section holding its `examine` flag.
std::vector<std::pair<std::string, std::unique_ptr<AbstractEvaluation>>> make_aspects() {
  std::vector<std::pair<std::string, std::unique_ptr<AbstractEvaluation>>> aspects;
  aspects.emplace_back("data_evaluation", std::make_unique<evaluation::data_evaluation::DataEvaluation>());
  aspects.emplace_back("fairness", std::make_unique<evaluation::fairness::FairnessEvaluation>());
  aspects.emplace_back("performance", std::make_unique<evaluation::performance::PerformanceEvaluation>());
  aspects.emplace_back("uncertainty", std::make_unique<evaluation::uncertainty::UncertaintyEvaluation>());
  return aspects;
}

// The task method of the configured task; get_input has already rejected other tasks,
// so the record's kind and the task text agree.
Dict run_aspect(AbstractEvaluation& aspect, const Value& config, const data::InputRecord& record) {
  const std::string& task = config["task"].as_str();
  if (task == "classification") {
    return aspect.calculate_rating_classification(config, std::get<data::ClassificationData>(record));
  }
  if (task == "regression") {
    return aspect.calculate_rating_regression(config, std::get<data::RegressionData>(record));
  }
  return aspect.calculate_rating_detection(config, std::get<data::DetectionData>(record));
}

// The report metadata: a one-level copy of config["meta"], then the two fingerprints.
Dict report_metadata(const Value& config, const data::InputRecord& record) {
  Dict metadata = config["meta"].as_dict();
  std::visit(
      [&](const auto& data) {
        metadata.set("hash_annotations", data.hash_annotations());
        metadata.set("hash_predictions", data.hash_predictions());
      },
      record);
  return metadata;
}

}  // namespace

EvaluationResult kalvor(const KalvorArgs& args) {
  // The collaborators are linked in; what can still fail to load is the font stack that
  // charts and the report draw with, set up here before anything is read or logged.
  import_exception_wrapper([] { reporting::load_report_generator(); });
  return _basic_exception_wrapper([&] {
    // The large temporaries of this one call share their pages: what one aspect drops, the
    // next takes without a fresh mapping. All of it is given back when the call returns.
    memory::BufferPool temporaries;
    const memory::PoolScope scope(temporaries);
    Value config = data::get_config(args.config);
    // Here rather than in get_config, which hosts and kalvor_mlflow call too: once a run.
    data::_warn_unevaluated(config);

    log::info("Starting Kalvor");
    log::info(fmt::format("Prediction task setup: {}", str(config["task"])));

    plot::rc().set("figure.max_open_warning", 0);

    config["language"] = Value(std::make_shared<language::Language>(config["language"]));

    EvaluationResult result;

    const data::InputRecord application_data = data::get_input(config, args.annotations, args.predictions);

    auto aspects = make_aspects();
    for (auto& [key, aspect] : aspects) {
      const auto& attributes = aspect->attributes();
      result.set(key, Dict{{"full_title", attributes.full_title}, {"short_title", attributes.short_title}});
      if (!config[key]["examine"].truthy()) {
        result.at(key).as_dict().set("active", false);
        log::info(fmt::format("Evaluation aspect '{}' is not selected for the actual examinations", key));
        continue;
      }
      log::info(fmt::format("Starting examinations for evaluation aspect '{}'", key));
      Dict task_result = run_aspect(*aspect, config, application_data);
      task_result.set("active", true);
      Dict& entry = result.at(key).as_dict();
      for (auto& [name, value] : task_result) entry.set(name, std::move(value));
    }

    if (args.output_dir) {
      reporting::_generate_report(config, report_metadata(config, application_data), result, *args.output_dir);
    }

    if (!args.return_svg) utils::recursive_filter_svg(result);

    log::info("Finished Kalvor successfully");
    return result;
  });
}

}  // namespace kalvorcore
