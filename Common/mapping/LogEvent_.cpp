#include "Common/mapping/LogEvent_.h"

#include "Common/foundation/util.h"

namespace EventMapper {

LogEvent_::LogEvent_() : Time(getLocalDate()) {}

const std::string& LogEvent_::ParametersForOutput() const {
  static const std::string kHidden = "***<hidden data>***";
  return (Https && HttpsPci) ? kHidden : Parameters;
}

}  // namespace EventMapper
