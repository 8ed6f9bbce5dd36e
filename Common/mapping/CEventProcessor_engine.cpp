// The classifier engine behind the event processor's monitoring mode.
#include "Common/foundation/ProLogger.h"
#include "Common/mapping/CEventProcessor.h"

namespace {

// Stands until the engine is part of this library: it loads no training data,
// so a monitoring set-up with the engine on fails and is logged, and the
// processor works from the rules alone only with the engine off.
class UnavailableClassifier final : public EventClassifier {
 public:
  bool Init(bool) override {
    g_Logger.logEvent(ProLogger::eError, "CEventProcessor: the classifier engine is not available");
    return false;
  }
  bool Classify(EventMapper::LogEvent_*, EventMapper::MappedEvent* mapped) override {
    if (mapped != nullptr) mapped->Class = 0;
    return true;
  }
  int GetDimension() override { return 41; }
};

}  // namespace

std::unique_ptr<EventClassifier> CEventProcessor::CreateClassifier() {
  return std::make_unique<UnavailableClassifier>();
}
