#include "Common/mapping/LogEvent_.h"

#include "Common/foundation/util.h"

namespace EventMapper {

LogEvent_::LogEvent_() : Time(getLocalDate()) {}

namespace {
const std::string kHidden = "***<hidden data>***";
}  // namespace

const std::string& LogEvent_::ParametersForOutput() const { return (Https && HttpsPci) ? kHidden : Parameters; }

const std::string& LogEvent_::QueryStringForOutput() const { return (Https && HttpsPci) ? kHidden : QueryString; }

}  // namespace EventMapper
