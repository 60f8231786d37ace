#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kalvorcore::tracking::test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// An HTTP server on 127.0.0.1 with an ephemeral port, answering every request through
// `responder` and keeping what it received. It serves from its own thread (tests only).
class LoopbackServer {
 public:
  using Responder = std::function<Reply(const SeenRequest&)>;

  explicit LoopbackServer(Responder responder, std::unique_ptr<httplib::Server> server = nullptr)
      : server_(server ? std::move(server) : std::make_unique<httplib::Server>()),
        scheme_(dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr ? "https" : "http"),
        responder_(std::move(responder)) {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.path, {}, {}, req.body};
      for (const auto& [key, value] : req.params) seen.params.emplace(key, value);
      for (const auto& [key, value] : req.headers) seen.headers.emplace(key, value);
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(seen);
        reply = responder_(seen);
      }
      res.status = reply.status;
      for (const auto& [key, value] : reply.headers) res.set_header(key, value);
      res.set_content(reply.body, "application/json");
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~LoopbackServer() {
    server_->stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void set_responder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  Responder responder_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kalvorcore::tracking::test
