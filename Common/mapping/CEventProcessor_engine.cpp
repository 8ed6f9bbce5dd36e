// The classifier engine behind the event processor's monitoring mode.
#include "Common/mapping/CClassifierEngine.h"
#include "Common/mapping/CEventProcessor.h"

namespace {

class EngineClassifier final : public EventClassifier {
 public:
  bool Init(bool protect) override { return m_engine.Init(protect); }
  bool Classify(EventMapper::LogEvent_* event, EventMapper::MappedEvent* mapped) override {
    return m_engine.Classify(event, mapped);
  }
  int GetDimension() override { return m_engine.GetDimension(); }

 private:
  ClassifierEngine::CClassifierEngine m_engine;
};

}  // namespace

std::unique_ptr<EventClassifier> CEventProcessor::CreateClassifier() {
  return std::make_unique<EngineClassifier>();
}
