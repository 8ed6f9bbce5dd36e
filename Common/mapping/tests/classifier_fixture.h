// Doubles of the service side for the classifier tests: the crawler's
// start-up event and the two published blocks, filled the way the service's
// crawler fills them, and injectable engine settings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/mapping/CClassifierEngine.h"
#include "Common/mapping/CFSData.h"
#include "Common/mapping/COrgData.h"
#include "platform/com/bstr.h"
#include "platform/kernel/kernel.h"

namespace classifier_test {

struct StoredVector {
  std::vector<double> values;
  std::uint8_t vectorClass = 0;
  std::int32_t identifier = 0;
  std::string target;
  std::string parameters;
};

// The service's half: the crawler event (manual reset) and the store.
class ServiceDouble {
 public:
  explicit ServiceDouble(bool crawlDone = true)
      : crawlerEvent_(CreateEvent(nullptr, TRUE, crawlDone ? TRUE : FALSE,
                                  "Global\\__QVX_IDS_InitDbCrawler__")),
        store_(std::make_unique<CFSData>()) {}

  // The crawler's fill: dimension and count 0 on both stores, then every
  // vector in order.
  void Publish(const std::vector<StoredVector>& vectors, std::int32_t dimension = 41) {
    ResetEvent(crawlerEvent_.get());
    store_->SetDimension(dimension);
    store_->SetCount(0);
    store_->GetOrgData()->SetDimension(dimension);
    store_->GetOrgData()->SetCount(0);
    for (const StoredVector& v : vectors) {
      store_->AddVector(v.values.data(), v.vectorClass, v.identifier);
      store_->GetOrgData()->AddOrgValue(_bstr_t(v.target), _bstr_t(v.parameters));
    }
    SetEvent(crawlerEvent_.get());
  }

  CFSData& Store() { return *store_; }
  HANDLE CrawlerEvent() { return crawlerEvent_.get(); }

 private:
  qm::kernel::UniqueHandle crawlerEvent_;
  std::unique_ptr<CFSData> store_;
};

// Settings by name; a name mapped to a failure makes that read fail.
class FakeSettings : public ClassifierEngine::CEngineSettings {
 public:
  struct Entry {
    HRESULT hr = S_OK;
    std::int32_t value = 0;
  };
  std::map<std::string, Entry> values;

  HRESULT GetPolicyValue(const char* name, std::int32_t defaultValue,
                         std::int32_t* value) override {
    return Get(name, defaultValue, value);
  }
  HRESULT GetConfigParam(const char* name, std::int32_t defaultValue,
                         std::int32_t* value) override {
    return Get(name, defaultValue, value);
  }

 private:
  HRESULT Get(const char* name, std::int32_t defaultValue, std::int32_t* value) {
    const auto it = values.find(name);
    if (it == values.end()) {
      *value = defaultValue;
      return S_FALSE;
    }
    if (SUCCEEDED(it->second.hr)) *value = it->second.value;
    return it->second.hr;
  }
};

// An address a.b.c.d as the mapper stores it: the 32-bit value with the first
// octet most significant, read as signed.
inline double Address(int a, int b, int c, int d) {
  const std::uint32_t bits = (static_cast<std::uint32_t>(a) << 24) |
                             (static_cast<std::uint32_t>(b) << 16) |
                             (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
  return static_cast<double>(static_cast<std::int32_t>(bits));
}

inline StoredVector Vector(std::vector<std::pair<int, double>> set, std::uint8_t vectorClass,
                           std::int32_t identifier, std::string target = "/",
                           std::string parameters = "") {
  StoredVector v;
  v.values.assign(41, 0.0);
  for (const auto& [j, x] : set) v.values[j] = x;
  v.vectorClass = vectorClass;
  v.identifier = identifier;
  v.target = std::move(target);
  v.parameters = std::move(parameters);
  return v;
}

}  // namespace classifier_test
