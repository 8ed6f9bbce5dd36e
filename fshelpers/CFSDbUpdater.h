// CFSDbUpdater: the class FSDbUpdater, which stores training records in the
// training database (tables Vectors and Elements, 15 element rows a vector;
// 14 for vectors stored before the header was kept).
//
// The service's training-database updater creates it in process, calls
// CreateDb once at start (the 29 -> 41 upgrade of old vectors, then the
// removal of vectors that have other than 14 or 15 element rows), sets
// MaxVectors, Duplicates and DbConnection, and then hands it each record
// with PostEvent (training channel) or AddEvent (add channel), in batches
// (BeginBatch, EndBatch) while records keep coming.
//
// Cost per record stays flat as the database grows: the record count is
// read from the schema's row counts (and not at all without a limit), and
// the duplicate lookup starts from the target's number through its index.
//
// Trust: the record's texts come from requests (host name, client, URL,
// parameters); every value reaches the database as a bound parameter.
// Apartment-threaded: one caller thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Common/mapping/POST_EVENT.h"
#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "Include/QVXFSHelpers/contracts.h"
#include "fshelpers/CQVXFSHelpersModule.h"
#include "platform/com/dispatch.h"
#include "platform/db/connection.h"

class CFSDbUpdater final : public qm::DispatchObject<CFSDbUpdater, IFSDbUpdater> {
 public:
  CFSDbUpdater() = default;
  ~CFSDbUpdater() override;

  // IFSDbUpdater
  HRESULT CreateDb(BSTR bstrCatalog) override;
  HRESULT PostEvent(POST_EVENT* pEvent, std::int32_t* plimit) override;
  HRESULT AddEvent(POST_EVENT* pEvent) override;
  HRESULT get_DbConnection(BSTR* pVal) override;
  HRESULT put_DbConnection(BSTR newVal) override;
  HRESULT get_MaxVectors(std::int32_t* pVal) override;
  HRESULT put_MaxVectors(std::int32_t newVal) override;
  HRESULT get_Duplicates(std::int32_t* pVal) override;
  HRESULT put_Duplicates(std::int32_t newVal) override;
  HRESULT BeginBatch() override;
  HRESULT EndBatch() override;

  // The upgrade of 29-dimension vectors and the repair of incomplete ones,
  // on a connection of its own.
  HRESULT UpdateDB(BSTR bstrCatalog);
  // Stores the record's elements under vectorId; false (logged) on a
  // database error. A null record raises E_POINTER.
  bool AddVectorElements(std::int32_t vectorId, const POST_EVENT* pEvent);
  // True when a stored vector has the record's client host and user name
  // texts and the first components of its target and parameters elements
  // (stored as "Integer"). Raises E_POINTER, E_UNEXPECTED without connection.
  bool FindDuplicate(const POST_EVENT* pEvent);
  // Commits an open batch, then closes the connection.
  void CloseDb();

  // How often the skipped duplicates are summed up in the log.
  static constexpr std::chrono::seconds kDuplicateLogInterval{60};

  static constexpr auto kDispatchTable = qm::BindContract<CFSDbUpdater>(
      fshelpers::kIFSDbUpdaterContract, QM_DISPATCH_METHOD(CFSDbUpdater, CreateDb),
      QM_DISPATCH_GET(CFSDbUpdater, DbConnection), QM_DISPATCH_PUT(CFSDbUpdater, DbConnection),
      QM_DISPATCH_GET(CFSDbUpdater, MaxVectors), QM_DISPATCH_PUT(CFSDbUpdater, MaxVectors),
      QM_DISPATCH_GET(CFSDbUpdater, Duplicates), QM_DISPATCH_PUT(CFSDbUpdater, Duplicates));

 private:
  // The rows of one record (its vector, then its elements); raises on a
  // database error.
  void StoreRecord(const POST_EVENT& record);
  // Commits the open batch's transaction; the error, logged, otherwise.
  HRESULT CommitBatch();

  std::string m_connectionString;
  std::unique_ptr<qm::db::Connection> m_connection;
  std::int32_t m_maxVectors = 0;
  std::int32_t m_duplicates = 1;
  bool m_batching = false;      // between BeginBatch and EndBatch
  std::uint32_t m_batched = 0;  // records in the open batch's transaction
  // Skipped duplicates: the first is logged, the others counted and summed
  // up at most once a kDuplicateLogInterval (a training replay may skip
  // tens of thousands) and when the object goes.
  void NoteDuplicate();
  void LogDuplicateSum();
  bool m_duplicateRun = false;
  std::uint32_t m_duplicatesUnlogged = 0;
  std::chrono::steady_clock::time_point m_duplicateLogged{};
  fshelpers::ModuleLock m_moduleLock;
};

namespace fshelpers {

// The duplicate lookup: the vectors whose client host and user name texts
// and whose target and parameters numbers are those bound.
inline constexpr const char* kFindDuplicateSql =
    "SELECT e1.ID  from Elements e1, Elements e2, Elements e3, Elements e4 where "
    "e1.OrgName='ClientHost' and e1.OrgStrVal=? and e2.OrgName='UserName' and e2.OrgStrVal=? and "
    "e3.OrgName='Target' and e3.FSNumVal=? and e4.OrgName='Parameters' and e4.FSNumVal=? and "
    "e1.VectorID=e2.VectorID and e1.VectorID=e3.VectorID and e1.VectorID=e4.VectorID";

// A stored element component: truncated toward zero into 32 bits (the
// value modulo 2^32 for numbers out of range; NaN gives 0).
std::int32_t TruncateToInt32(double value);
// A "Binary" byte: the component truncated toward zero, its low 8 bits
// (300.7 -> 44, -1 -> 255).
std::uint8_t ComponentByte(double value);
// Doubles every single quote of a fixed text field in place and cuts the
// result to 254 characters; true when something was doubled.
bool DoubleQuotesInField(char* field, std::size_t size);

}  // namespace fshelpers
