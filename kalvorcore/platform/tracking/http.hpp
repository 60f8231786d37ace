#pragma once

// One HTTP exchange over libcurl, without redirects or retries (the REST store decides
// those), so that no header ever travels further than this call (internal).

#include <string>
#include <utility>
#include <vector>

namespace kalvorcore::tracking {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;     // without user info
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpSettings {
  std::string ca_bundle;    // a CA bundle instead of the system's, "" for the system's
  std::string client_cert;  // a client certificate (PEM), "" for none
  bool verify_tls = true;
  long timeout_seconds = 120;
};

struct HttpResponse {
  bool transport_ok = false;  // false: no HTTP answer; `error` tells why
  std::string error;
  long status = 0;
  std::string body;
  std::string redirect_url;  // absolute target of a 3xx answer, "" otherwise
  std::string retry_after;   // the Retry-After header, "" when absent
};

// Initialises libcurl once per process; throws ImportError when that fails (a failure is
// final for the process).
void ensure_http_initialised();

namespace detail {
// libcurl's process initialisation (curl_global_init with the default flags), returning
// its status code. A variable so that tests can make the initialisation fail.
extern int (*http_global_init)();
}  // namespace detail

HttpResponse perform_http(const HttpRequest& request, const HttpSettings& settings);

}  // namespace kalvorcore::tracking
