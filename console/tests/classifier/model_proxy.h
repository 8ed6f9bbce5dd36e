// The model proxy's shared block and events, published with the built-in
// rules over the given address sets, for a service in a child process to
// read and save its rules through (kept apart from the window headers).
#pragma once

#include <memory>
#include <string_view>

class ModelProxyStandIn {
 public:
  explicit ModelProxyStandIn(std::string_view excludeSets);
  ~ModelProxyStandIn();

 private:
  struct Handles;
  std::unique_ptr<Handles> m_handles;
};
