// The model proxy's shared block and events, as the service publishes them,
// holding the built-in rules: the service's working copies of the rules
// document are read from it and saved to it. Alive while the object is.
#pragma once

#include <memory>

class ModelProxyStandIn {
 public:
  ModelProxyStandIn();
  ~ModelProxyStandIn();

 private:
  struct Handles;
  std::unique_ptr<Handles> m_handles;
};
