#include "platform/db/db_errors.h"

#include "platform/com/com_error.h"

namespace qm::db {

void RaiseDbError(HRESULT hr, std::string description) {
  throw _com_error(hr, std::move(description), "qm::db");
}

}  // namespace qm::db
