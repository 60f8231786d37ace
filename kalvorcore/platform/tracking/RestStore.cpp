/*
 * Talks to an MLflow tracking server over its REST API, mostly one JSON request per Backend
 * method; log_metrics sends one per batch. Impl holds the base URL and origin derived once, the
 * Authorization header and the secret texts to hide. send runs the transport loop with retries and
 * redirects, call wraps it for JSON endpoints, and fail turns an error answer into
 * MlflowException. Artifacts go by PUT to the server's artifact proxy when the run's artifact_uri
 * uses mlflow-artifacts:, and to a local folder otherwise. Options come from RestOptions, which
 * from_environment fills from MLFLOW_* variables.
 */
#include "kalvorcore/platform/tracking/RestStore.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "kalvorcore/log.hpp"
#include "kalvorcore/platform/tracking/http.hpp"
#include "kalvorcore/platform/tracking/local_artifacts.hpp"
#include "kalvorcore/platform/tracking/names.hpp"
#include "kalvorcore/platform/value/repr.hpp"
#include "kalvorcore/platform/tracking/uri.hpp"

namespace kalvorcore::tracking {
namespace {

using Json = nlohmann::ordered_json;

// Prefixes appended to base_url: one for the REST endpoints, one for artifact-proxy uploads.
constexpr std::string_view api_prefix = "/api/2.0/mlflow/";
constexpr std::string_view artifacts_prefix = "/api/2.0/mlflow-artifacts/artifacts/";

// Standard Base64 with "=" padding, used for the Basic Authorization header. Each full 3-byte
// group gives four characters. A leftover single byte gives two characters and "==", and a
// leftover pair gives three characters and "=".
std::string base64(std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(n >> shift) & 63u];
  }
  if (i < data.size()) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63u];
    out += alphabet[(n >> 12) & 63u];
    out += i + 1 < data.size() ? alphabet[(n >> 6) & 63u] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> env(const char* name) {
  // An unset variable and an empty one both count as absent.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Matching is case-insensitive, so "TRUE" and "1" are true. Any other non-empty text throws
// ValueError instead of being read as false.
bool env_flag(const char* name) {
  const std::optional<std::string> value = env(name);
  if (!value) return false;
  std::string lower;
  for (const char c : *value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true" || lower == "1") return true;
  if (lower == "false" || lower == "0") return false;
  throw ValueError(std::string("The environment variable ") + name + " must be 'true', 'false', '1' or '0', not '" +
                   *value + "'");
}

// The text is parsed as a double, so "3" and "3.0" both pass for an integer type.
template <class T>
std::optional<T> env_number(const char* name) {
  const std::optional<std::string> value = env(name);
  if (!value) return std::nullopt;
  try {
    std::size_t used = 0;
    const double number = std::stod(*value, &used);
    // The whole text must be consumed, and negatives and NaN fail the >= 0 test.
    if (used != value->size() || !(number >= 0)) throw std::invalid_argument(name);
    if constexpr (std::is_integral_v<T>) {
      // For integer types a fraction or a value above 1e6 also fails; for example, "2.5" as a
      // retry count fails. Both invalid_argument and stod's out_of_range are logic_errors, and
      // both become the one ValueError below.
      if (number != std::floor(number) || number > 1e6) throw std::invalid_argument(name);
    }
    return static_cast<T>(number);
  } catch (const std::logic_error&) {
    throw ValueError(std::string("The environment variable ") + name + " must be a non-negative number, not '" +
                     *value + "'");
  }
}

// JSON numbers cannot hold NaN or ±inf; MLflow's server reads them as protobuf's JSON texts.
Json metric_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return value;
}

Json metric_json(const Metric& metric) {
  return Json{{"key", metric.key},
              {"value", metric_value(metric.value)},
              {"timestamp", metric.timestamp},
              {"step", metric.step}};
}

// Missing or null gives an empty string. A non-string value comes back as its JSON text, so a
// numeric id 5 reads as "5".
std::string json_text(const Json& node, const char* key) {
  if (!node.is_object() || !node.contains(key) || node[key].is_null()) return {};
  return node[key].is_string() ? node[key].get<std::string>() : node[key].dump();
}

std::optional<std::int64_t> json_int(const Json& node, const char* key) {
  if (!node.is_object() || !node.contains(key) || node[key].is_null()) return std::nullopt;
  const Json& value = node[key];
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return std::stoll(value.get<std::string>());  // int64 as protobuf's JSON text
  // Other types, for example a float, read as absent.
  return std::nullopt;
}

RunInfo parse_run_info(const Json& info) {
  RunInfo run;
  run.run_id = json_text(info, "run_id");
  if (run.run_id.empty()) run.run_id = json_text(info, "run_uuid");
  run.experiment_id = json_text(info, "experiment_id");
  run.run_name = json_text(info, "run_name");
  run.user_id = json_text(info, "user_id");
  const std::string status = json_text(info, "status");
  // A missing status reads as running, a missing start_time as 0 and a missing lifecycle_stage as
  // active. Only a run with no id, even after the run_uuid fallback, throws.
  run.status = status.empty() ? RunStatus::running : run_status_from_string(status);
  run.start_time = json_int(info, "start_time").value_or(0);
  run.end_time = json_int(info, "end_time");
  run.artifact_uri = json_text(info, "artifact_uri");
  run.lifecycle_stage = json_text(info, "lifecycle_stage");
  if (run.lifecycle_stage.empty()) run.lifecycle_stage = "active";
  if (run.run_id.empty()) throw MlflowException("The tracking server answered with a run that has no id");
  return run;
}

// Suffixes are matched case-sensitively, so "a.PNG" falls through to application/octet-stream.
std::string content_type_for(std::string_view file) {
  const auto ends = [&](std::string_view suffix) {
    return file.size() >= suffix.size() && file.substr(file.size() - suffix.size()) == suffix;
  };
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".pdf")) return "application/pdf";
  if (ends(".txt") || ends(".yaml") || ends(".yml") || ends(".log")) return "text/plain";
  if (ends(".html")) return "text/html";
  return "application/octet-stream";
}

std::string origin_of(std::string_view url) {
  UriParts parts = split_uri(url);
  std::string authority;
  for (const char c : parts.authority) authority += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (authority.find(':') == std::string::npos) authority += parts.scheme == "https" ? ":443" : ":80";
  return parts.scheme + "://" + authority;
}

// 429 and the 500, 502, 503 and 504 server errors are retried; every other status goes back to the
// caller.
bool is_retryable(long status) { return status == 429 || status == 500 || status == 502 || status == 503 || status == 504; }

}  // namespace

// An unset variable leaves the RestOptions default. A bad flag or number text throws ValueError
// here, before any request is made.
RestOptions RestOptions::from_environment(std::string tracking_uri) {
  RestOptions options;
  options.tracking_uri = std::move(tracking_uri);
  options.token = env("MLFLOW_TRACKING_TOKEN");
  options.username = env("MLFLOW_TRACKING_USERNAME");
  options.password = env("MLFLOW_TRACKING_PASSWORD");
  options.ca_bundle = env("MLFLOW_TRACKING_SERVER_CERT_PATH").value_or("");
  options.client_cert = env("MLFLOW_TRACKING_CLIENT_CERT_PATH").value_or("");
  options.insecure_tls = env_flag("MLFLOW_TRACKING_INSECURE_TLS");
  if (options.insecure_tls && !options.ca_bundle.empty()) {
    throw ValueError(
        "MLFLOW_TRACKING_INSECURE_TLS and MLFLOW_TRACKING_SERVER_CERT_PATH cannot be set together: "
        "a CA bundle is pointless when certificates are not verified");
  }
  // The retry count and the timeout in seconds must be whole numbers up to 1e6; the backoff factor
  // may be fractional.
  if (const auto retries = env_number<int>("MLFLOW_HTTP_REQUEST_MAX_RETRIES")) options.max_retries = *retries;
  if (const auto factor = env_number<double>("MLFLOW_HTTP_REQUEST_BACKOFF_FACTOR")) options.backoff_factor = *factor;
  if (const auto timeout = env_number<long>("MLFLOW_HTTP_REQUEST_TIMEOUT")) options.timeout_seconds = *timeout;
  return options;
}

struct RestStore::Impl {
  RestOptions options;
  std::string base_url;     // scheme://authority/prefix, no user info, no trailing "/"
  std::string base_origin;  // scheme://host:port
  // The full header value, "Basic ..." or "Bearer ...", or empty when there are no credentials.
  std::string authorization;
  // Texts replaced by *** in logged and thrown messages. They are sorted longest first, and none
  // is empty.
  std::vector<std::string> secrets;
  HttpSettings http;

  std::string scrub(std::string text) const {
    // Each secret in turn, longest first, has its occurrences replaced with ***.
    for (const std::string& secret : secrets) {
      for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
        text.replace(pos, secret.size(), "***");
      }
    }
    return text;
  }

  void wait(double seconds) const {
    // When options.sleep is set it replaces the real sleep, so tests can drive retries without
    // waiting.
    if (options.sleep) {
      options.sleep(seconds);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
  }

  // Sends one logical request, following redirects and retrying as the class comment says.
  // Returns the final answer (any status); throws MlflowException when no answer came.
  HttpResponse send(std::string method, std::string url, std::string body, const std::string& content_type,
                    const std::string& label) const {
    // retries counts the waits taken and waited sums their delays. They are checked against
    // max_retries and retry_budget respectively.
    int retries = 0;
    int redirects = 0;
    double waited = 0.0;
    for (;;) {
      // The request is rebuilt each round because a redirect can change the method, body and URL.
      HttpRequest request{.method = method, .url = url, .headers = {}, .body = body};
      if (!content_type.empty() && method != "GET") request.headers.emplace_back("Content-Type", content_type);
      request.headers.emplace_back("User-Agent", "kalvorcore-mlflow-client");
      // Authorization is attached only when the current URL, possibly reached by redirect, has the
      // tracking server's origin. A redirect to another host therefore gets no credentials.
      if (!authorization.empty() && origin_of(url) == base_origin) {
        request.headers.emplace_back("Authorization", authorization);
      }
      // The request line is scrubbed before it is logged.
      if (log::enabled(LogLevel::debug)) log::debug(scrub("MLflow request: " + method + " " + url));
      const HttpResponse response = perform_http(request, http);
      if (!response.transport_ok || is_retryable(response.status)) {
        const std::string what = response.transport_ok ? "HTTP " + std::to_string(response.status) : response.error;
        if (retries < options.max_retries) {
          // Exponential backoff capped at backoff_max. With factor 0.5 the successive delays are
          // 0.5, 1, 2 and 4 s.
          double delay = std::min(options.backoff_factor * std::pow(2.0, retries), options.backoff_max);
          // A numeric Retry-After of at most six digits can lengthen the delay, but never beyond
          // backoff_max; a non-numeric value is ignored. For example, a computed delay of 1 with
          // "5" gives 5 when backoff_max is at least 5.
          if (response.transport_ok && !response.retry_after.empty() &&
              response.retry_after.find_first_not_of("0123456789") == std::string::npos &&
              response.retry_after.size() < 7) {
            delay = std::min(std::max(delay, std::stod(response.retry_after)), options.backoff_max);
          }
          // Once the next delay would push the total past retry_budget, retrying stops even if
          // max_retries would allow more.
          if (waited + delay <= options.retry_budget) {
            ++retries;
            log::warning(scrub("MLflow request to " + label + " failed (" + what + "); retry " +
                               std::to_string(retries) + " of " + std::to_string(options.max_retries) + " in " +
                               repr_float(delay) + " s"));
            wait(delay);
            waited += delay;
            continue;
          }
        }
        // Out of retries, a transport failure throws. A retryable status such as 503 is returned,
        // for the caller to report through fail.
        if (!response.transport_ok) {
          throw MlflowException(scrub("MLflow API request to " + label + " failed after " +
                                      std::to_string(retries + 1) + " attempt(s): " + response.error));
        }
        return response;
      }
      const long status = response.status;
      // A redirect status with no target URL is returned as it is.
      if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
          !response.redirect_url.empty()) {
        if (++redirects > options.max_redirects) {
          throw MlflowException("MLflow API request to " + label + " was redirected more than " +
                                std::to_string(options.max_redirects) + " times");
        }
        // A 303 always becomes a bodiless GET, and a 301 or 302 does the same to a POST. A 307 or
        // 308 keeps the method and body.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
          method = "GET";
          body.clear();
        }
        UriParts target = split_uri(response.redirect_url);
        // User info in the redirect target is dropped, so credentials cannot travel in the URL.
        target.userinfo.clear();
        url = join_uri(target);
        continue;
      }
      return response;
    }
  }

  [[noreturn]] void fail(const std::string& label, const HttpResponse& response) const {
    std::string detail;
    try {
      // The server's error JSON is preferred: "code: message", or whichever of the two is present.
      // Otherwise the first 500 characters of the raw body are used, or "(empty response)". The
      // final message is scrubbed.
      const Json error = Json::parse(response.body);
      const std::string code = json_text(error, "error_code");
      const std::string message = json_text(error, "message");
      detail = code.empty() ? message : message.empty() ? code : code + ": " + message;
    } catch (const Json::exception&) {
    }
    if (detail.empty()) {
      detail = response.body.empty() ? "(empty response)" : response.body.substr(0, 500);
    }
    throw MlflowException(scrub("MLflow API request to " + label + " failed with HTTP " +
                                std::to_string(response.status) + ": " + detail));
  }

  Json call(const std::string& method, const std::string& endpoint, const Json& body) const {
    const std::string label = std::string(api_prefix) + endpoint;
    std::string url = base_url + label;
    std::string payload;
    // For GET the body becomes a query string, and each value must be a JSON string; for example,
    // {run_id: abc} gives ?run_id=abc. Other methods send the body as JSON.
    if (method == "GET") {
      char separator = '?';
      for (const auto& [key, value] : body.items()) {
        url += separator + percent_encode(key, false) + "=" + percent_encode(value.get<std::string>(), false);
        separator = '&';
      }
    } else {
      payload = body.dump();
    }
    const HttpResponse response = send(method, url, payload, "application/json", label);
    if (response.status < 200 || response.status >= 300) fail(label, response);
    try {
      // A 2xx answer with an empty body reads as an empty object.
      return response.body.empty() ? Json::object() : Json::parse(response.body);
    } catch (const Json::exception&) {
      throw MlflowException("MLflow API request to " + label + " returned a response that is not JSON");
    }
  }

  // Where the artifacts of `run` go: the upload URL prefix of the artifact proxy, or "" when
  // they are written locally.
  std::string proxy_url(const RunInfo& run) const {
    const UriParts parts = split_uri(run.artifact_uri);
    if (parts.scheme != "mlflow-artifacts") return {};
    std::string path = percent_decode(parts.path);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    const std::string base =
        parts.has_authority && !parts.authority.empty() ? split_uri(base_url).scheme + "://" + parts.authority : base_url;
    return base + std::string(artifacts_prefix) + percent_encode(path, true);
  }

  void upload(const RunInfo& run, const std::string& artifact_file, std::string_view bytes) const {
    const std::string prefix = proxy_url(run);
    // For a local artifact URI the bytes are written straight to disk, with no request.
    if (prefix.empty()) {
      write_local_artifact(local_artifact_root(run.artifact_uri), artifact_file, bytes);
      return;
    }
    // A proxy upload is one PUT of the whole content, with a content type chosen from the suffix.
    // The URL path serves as the label in logs and errors.
    const std::string url = prefix + "/" + percent_encode(artifact_file, true);
    const std::string label = split_uri(url).path;
    const HttpResponse response = send("PUT", url, std::string(bytes), content_type_for(artifact_file), label);
    if (response.status < 200 || response.status >= 300) fail(label, response);
  }
};

RestStore::RestStore(RestOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  UriParts parts = split_uri(options.tracking_uri);
  // Only http and https URIs with a host are accepted, and the URI is redacted in the error
  // message.
  if ((parts.scheme != "http" && parts.scheme != "https") || !parts.has_authority || parts.authority.empty()) {
    throw ValueError("The tracking URI '" + redact_uri(options.tracking_uri) +
                     "' is not an http(s) address of a tracking server");
  }
  if (const std::size_t cut = parts.path.find_first_of("?#"); cut != std::string::npos) parts.path.erase(cut);
  while (!parts.path.empty() && parts.path.back() == '/') parts.path.pop_back();
  // User info is taken out of the base URL, so it never appears in requests or in describe(). Its
  // full text and its decoded password go into secrets.
  const std::string userinfo = parts.userinfo;
  parts.userinfo.clear();
  m.base_url = join_uri(parts);
  m.base_origin = origin_of(m.base_url);

  std::string user = options.username.value_or("");
  std::string password = options.password.value_or("");
  if (!userinfo.empty()) {
    m.secrets.push_back(userinfo);
    const std::size_t colon = userinfo.find(':');
    const std::string uri_password = colon == std::string::npos ? "" : percent_decode(userinfo.substr(colon + 1));
    m.secrets.push_back(uri_password);
    // Credentials from the URI are used only when the options set neither a username nor a
    // password.
    if (user.empty() && password.empty()) {
      user = percent_decode(userinfo.substr(0, colon));
      password = uri_password;
    }
  }
  // Basic auth needs both a user and a password; otherwise a token, if set, gives Bearer auth. A
  // user without a password, and with no token, sends no Authorization header.
  if (!user.empty() && !password.empty()) {
    m.authorization = "Basic " + base64(user + ":" + password);
    m.secrets.push_back(password);
    m.secrets.push_back(base64(user + ":" + password));
  } else if (options.token) {
    m.authorization = "Bearer " + *options.token;
    m.secrets.push_back(*options.token);
  }
  // Longest first, so that a secret containing another is hidden whole.
  std::sort(m.secrets.begin(), m.secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // Empty entries are removed, for example the password of user info that has no ":".
  m.secrets.erase(std::remove(m.secrets.begin(), m.secrets.end(), std::string()), m.secrets.end());

  m.http.ca_bundle = options.ca_bundle;
  m.http.client_cert = options.client_cert;
  m.http.verify_tls = !options.insecure_tls;
  m.http.timeout_seconds = options.timeout_seconds;
  if (options.insecure_tls) {
    log::warning("TLS certificate verification is disabled for the MLflow tracking server " + m.base_url +
                 " (MLFLOW_TRACKING_INSECURE_TLS)");
  }
  // The token and password are dropped from the kept options, since the header and secrets already
  // hold what is needed. The kept tracking_uri becomes base_url, without user info.
  options.token.reset();
  options.password.reset();
  m.options = std::move(options);
  m.options.tracking_uri = m.base_url;
  ensure_http_initialised();
}

RestStore::~RestStore() = default;

std::string RestStore::describe() const { return impl_->base_url; }

std::optional<std::string> RestStore::get_experiment_id_by_name(const std::string& name) {
  const std::string label = std::string(api_prefix) + "experiments/get-by-name";
  const std::string url = impl_->base_url + label + "?experiment_name=" + percent_encode(name, false);
  // send is used directly rather than call, so that a 404 means an unknown name instead of an
  // error. A deleted experiment also gives no id.
  const HttpResponse response = impl_->send("GET", url, "", "", label);
  if (response.status == 404) return std::nullopt;
  if (response.status < 200 || response.status >= 300) impl_->fail(label, response);
  try {
    // at() throws Json::exception when "experiment" is missing, and that is caught below together
    // with parse errors.
    const Json experiment = Json::parse(response.body).at("experiment");
    if (json_text(experiment, "lifecycle_stage") == "deleted") return std::nullopt;
    return json_text(experiment, "experiment_id");
  } catch (const Json::exception&) {
    throw MlflowException("MLflow API request to " + label + " returned no experiment");
  }
}

std::string RestStore::create_experiment(const std::string& name) {
  const Json answer = impl_->call("POST", "experiments/create", Json{{"name", name}});
  const std::string id = json_text(answer, "experiment_id");
  // A 2xx answer without an id is still treated as a failure.
  if (id.empty()) throw MlflowException("The tracking server created an experiment without an id");
  return id;
}

RunInfo RestStore::create_run(const std::string& experiment_id, const std::string& run_name,
                              const std::string& user_id, std::int64_t start_time, const std::vector<Tag>& tags) {
  Json tag_list = Json::array();
  // The tags are sent in the same request that creates the run.
  for (const Tag& tag : tags) tag_list.push_back(Json{{"key", tag.key}, {"value", tag.value}});
  const Json answer = impl_->call("POST", "runs/create",
                                  Json{{"experiment_id", experiment_id},
                                       {"user_id", user_id},
                                       {"run_name", run_name},
                                       {"start_time", start_time},
                                       {"tags", tag_list}});
  // A 2xx answer without run.info is treated as an error.
  if (!answer.contains("run") || !answer["run"].contains("info")) {
    throw MlflowException("The tracking server answered runs/create without a run");
  }
  return parse_run_info(answer["run"]["info"]);
}

RunInfo RestStore::get_run(const std::string& run_id) {
  const Json answer = impl_->call("GET", "runs/get", Json{{"run_id", run_id}});
  if (!answer.contains("run") || !answer["run"].contains("info")) {
    throw MlflowException("The tracking server answered runs/get without a run");
  }
  return parse_run_info(answer["run"]["info"]);
}

void RestStore::update_run(const std::string& run_id, RunStatus status, std::optional<std::int64_t> end_time) {
  // The status goes as its to_string text. end_time is sent only when given, so a status can
  // change without ending the run.
  Json body{{"run_id", run_id}, {"status", to_string(status)}};
  if (end_time) body["end_time"] = *end_time;
  impl_->call("POST", "runs/update", body);
}

void RestStore::log_metric(const RunInfo& run, const Metric& metric) {
  validate_metric_key(metric.key);
  Json body{{"run_id", run.run_id}};
  const Json fields = metric_json(metric);
  // The metric's fields are merged flat into the body, next to run_id.
  for (const auto& [key, value] : fields.items()) body[key] = value;
  impl_->call("POST", "runs/log-metric", body);
}

void RestStore::log_metrics(const RunInfo& run, const std::vector<Metric>& metrics) {
  for (const Metric& metric : metrics) validate_metric_key(metric.key);
  // Requests carry at most max_metrics_per_batch metrics each and are sent in order. With a limit
  // of 1000, 2500 metrics go as 1000, 1000 and 500; an empty list sends nothing. A failure stops
  // the loop, and earlier batches stay logged.
  for (std::size_t start = 0; start < metrics.size(); start += max_metrics_per_batch) {
    Json list = Json::array();
    const std::size_t end = std::min(metrics.size(), start + max_metrics_per_batch);
    for (std::size_t i = start; i < end; ++i) list.push_back(metric_json(metrics[i]));
    impl_->call("POST", "runs/log-batch",
                Json{{"run_id", run.run_id}, {"metrics", list}, {"params", Json::array()}, {"tags", Json::array()}});
  }
}

void RestStore::log_artifact_bytes(const RunInfo& run, const std::string& artifact_file, std::string_view bytes) {
  impl_->upload(run, normalize_artifact_file(artifact_file), bytes);
}

void RestStore::log_artifact_file(const RunInfo& run, const std::filesystem::path& local_file,
                                  const std::string& artifact_dir) {
  const std::string dir = normalize_artifact_path(artifact_dir);
  const std::string name = local_file.filename().string();
  // The normalised directory and the file's own name are joined before normalising. The whole file
  // is read into memory before the upload.
  const std::string artifact_file = normalize_artifact_file(dir.empty() ? name : dir + "/" + name);
  impl_->upload(run, artifact_file, read_local_file(local_file));
}

}  // namespace kalvorcore::tracking
