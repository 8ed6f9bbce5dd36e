// The model proxy's shared block with the built-in rules, which the service
// reads its rules from and saves them into (the service's headers and the
// kernel layer stay out of the test files that use it).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

class PublishedRules {
 public:
  // The built-in rules with the built-in address sets, or with these
  // address-set elements.
  PublishedRules();
  explicit PublishedRules(std::string_view excludeSets);
  ~PublishedRules();
  // The weight of each method of the "Operation" event, by lower-case name.
  std::map<std::string, std::string> MethodWeights() const;
  // The document as the service last saved it.
  std::string Text() const;

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};
