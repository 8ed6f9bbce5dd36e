// Training records and a training database for the tests of the writer and
// the reader: records built field by field (the packed layout written
// through memcpy), and SQL run straight on the database to check what was
// stored.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/mapping/POST_EVENT.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"

namespace fshelpers_test {

// Database=TrainTest is $QUILLMARCH_ROOT/db/TrainTest.sqlite, made with the
// schema on first use.
inline constexpr const char* kTrainDb = "Provider=SQLNCLI;Server=.;Database=TrainTest;";

// The element slots in record order.
inline constexpr const char* kElementNames[14] = {
    "ClientHost", "Username",      "Service",     "Machine",   "ServerIP",
    "ProcessingTime", "BytesRecvd", "BytesSent", "ServiceStatus", "Win32Status",
    "Operation",  "Target",        "Parameters",  "AdminConfig"};
inline constexpr int kTarget = 11;
inline constexpr int kParameters = 12;

inline void PutText(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

inline void PutComponents(ELEMENT& e, const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    std::memcpy(reinterpret_cast<char*>(&e) + offsetof(ELEMENT, aMV) + i * sizeof(double),
                &values[i], sizeof(double));
  e.nDim = static_cast<std::int32_t>(values.size());
  e.lType = values.size() == 1 ? 3 : 8192;
}

inline void SetElement(POST_EVENT& r, int slot, const std::string& text,
                       const std::vector<double>& values) {
  ELEMENT& e = r.aElements[slot];
  PutText(e.pszOrgName, sizeof e.pszOrgName, kElementNames[slot]);
  PutText(e.pszOrgStrVal, sizeof e.pszOrgStrVal, text);
  PutComponents(e, values);
}

inline void RecomputeDimension(POST_EVENT& r) {
  r.nDim = 0;
  for (int i = 0; i < 14; ++i) r.nDim += r.aElements[i].nDim;
}

// A record of vector `seed`: every element one "Integer" component
// seed * 100 + slot and the text "v<seed>_<slot>", except Parameters, which
// is "Binary" with 13 bytes (seed + j) % 256: dimension 26.
inline std::unique_ptr<POST_EVENT> MakeRecord(int seed) {
  auto r = std::make_unique<POST_EVENT>();
  std::memset(r.get(), 0, sizeof(POST_EVENT));
  r->date = 45000.5;  // 03/15/2023 12:00:00
  r->lClass = seed % 2;
  r->nElements = 14;
  r->nSecurityMode = 3;
  r->nEventFrom = 2;
  PutText(r->pszServerName, sizeof r->pszServerName, "www.example.test");
  for (int k = 0; k < 14; ++k)
    SetElement(*r, k, "v" + std::to_string(seed) + "_" + std::to_string(k), {seed * 100.0 + k});
  std::vector<double> bytes;
  for (int j = 0; j < 13; ++j) bytes.push_back((seed + j) % 256);
  SetElement(*r, kParameters, "p" + std::to_string(seed), bytes);
  RecomputeDimension(*r);
  return r;
}

// Runs SQL on its own connection; the rows as a recordset (null for none).
inline qm::db::RecordsetPtr Sql(const std::string& sql) {
  static qm::db::Connection* connection = [] {
    auto* c = new qm::db::Connection;
    c->Open(kTrainDb);
    return c;
  }();
  return connection->Execute(sql);
}

inline long long Scalar(const std::string& sql) {
  auto rs = Sql(sql);
  return rs->GetDbValue(0).AsInteger();
}

}  // namespace fshelpers_test
