#pragma once
// A private X server for tests: Xvfb on a free display number, which it picks itself
// and reports through -displayfd. No TCP listener. Stopped when the holder goes.
//
//   auto server = corvane::testsupport::XvfbServer::start();
//   ASSERT_NE(server, nullptr) << corvane::testsupport::XvfbServer::last_error();
//   setenv("DISPLAY", server->display().c_str(), 1);
#include <sys/types.h>

#include <memory>
#include <string>

namespace corvane::testsupport {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of `screen` (WIDTHxHEIGHTxDEPTH) and waits until it
  // accepts clients; null (with last_error()) when it cannot be started in 10 s.
  static std::unique_ptr<XvfbServer> start(const std::string& screen = "1920x1080x24");
  static const std::string& last_error();
  ~XvfbServer();  // SIGTERM, then waits for the server
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // The display name for DISPLAY or XOpenDisplay, as ":N".
  const std::string& display() const { return display_; }

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace corvane::testsupport
