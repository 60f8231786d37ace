/*
 * Performs one HTTP exchange through libcurl and reports its outcome as an HttpResponse. Each call
 * initialises libcurl once per process, creates a fresh easy handle, sends the caller's headers,
 * method and body, and applies the TLS and timeout settings. The body and any Retry-After value
 * are captured by callbacks. A transport failure returns with transport_ok false and an error
 * text; otherwise the status and any redirect target are filled in, and the caller decides on
 * retries and redirects.
 */
#include "kalvorcore/platform/tracking/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::tracking {
namespace {

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and reports
// every byte taken, since a shorter count would make curl abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Receives one raw header line per call, trailing CRLF included, and matches the name
// case-insensitively; "Retry-After: 30\r\n" stores "30", and a later such line overwrites an
// earlier one.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
  std::string_view line(data, size * count);
  constexpr std::string_view name = "retry-after:";
  if (line.size() > name.size()) {
    bool match = true;
    for (std::size_t i = 0; i < name.size() && match; ++i) {
      match = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    }
    if (match) {
      line.remove_prefix(name.size());
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
      *static_cast<std::string*>(target) = std::string(line);
    }
  }
  return size * count;
}

int default_global_init() { return curl_global_init(CURL_GLOBAL_DEFAULT); }

}  // namespace

namespace detail {
// Defaults to curl_global_init with the default flags; tests point this at a failing function.
int (*http_global_init)() = &default_global_init;
}  // namespace detail

void ensure_http_initialised() {
  // A function-local static runs the initialisation once, so a failed status is cached and throws
  // on every later call.
  static const auto status = static_cast<CURLcode>(detail::http_global_init());
  if (status != CURLE_OK) {
    throw ImportError(std::string("The HTTP client (libcurl) could not be initialised: ") + curl_easy_strerror(status));
  }
}

HttpResponse perform_http(const HttpRequest& request, const HttpSettings& settings) {
  ensure_http_initialised();
  HttpResponse response;
  // The handle is freed by the unique_ptr on every return path.
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    response.error = "libcurl could not create a handle";
    return response;
  }
  CURL* h = curl.get();
  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
  }
  // An empty Expect keeps curl from waiting for "100 Continue" on larger uploads.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so no header reaches another host here; the target is read back
  // below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, settings.timeout_seconds);
  // The connect phase gets at most 30 s: a 120 s timeout connects within 30, a 10 s one within 10.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, std::min(settings.timeout_seconds, 30L));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, settings.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, settings.verify_tls ? 2L : 0L);
  if (!settings.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_bundle.c_str());
  if (!settings.client_cert.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, settings.client_cert.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.retry_after);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // An explicit size sends binary bodies whole, NUL bytes included.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode status = curl_easy_perform(h);
  if (status != CURLE_OK) {
    // The error buffer's detail is preferred over the generic code text.
    response.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(status);
    return response;
  }
  response.transport_ok = true;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    response.redirect_url = location;
  }
  return response;
}

}  // namespace kalvorcore::tracking
