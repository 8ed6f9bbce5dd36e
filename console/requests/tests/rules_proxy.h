// A stand-in for the model proxy's shared block, holding the built-in
// rules, that the service's administration class reads and writes.
#pragma once

#include <memory>
#include <string>

class RulesProxyStandIn {
 public:
  RulesProxyStandIn();
  ~RulesProxyStandIn();
  // The document as the service last published it.
  std::string Text() const;

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};
