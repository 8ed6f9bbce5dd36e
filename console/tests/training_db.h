// A training database for the training-data tests: vectors and elements in
// a database of the test's own, and a fake administration server that
// answers the training table, vector and element recordsets from it and
// carries out reclassification and deletion.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/admin/tests/fake_admin_server.h"
#include "platform/db/connection.h"
#include "platform/db/recordset_dispatch.h"

namespace training_test {

using admin_test::Answer;
using admin_test::FakeServerState;
using admin_test::RecordedCall;

// The elements the engine stores, in its order.
inline const char* const kElementNames[] = {
    "ClientHost", "Username",      "ServerIP",    "ProcessingTime", "BytesRecvd", "BytesSent",
    "ServiceStatus", "Win32Status", "Operation",  "Target",         "Parameters", "AdminConfig"};

inline std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The joined training table as the service builds it: one column per
// element of the vector, named after the element (Parameters as Parameter).
inline std::string TrainingTableSql() {
  std::string columns = "SELECT V.ID, V.Dat, V.Dist, V.Modified, V.BlockingType, V.EventFrom, "
                        "V.SecurityMode, V.ServerName, ST.SecurityMode_Text, ET.EventFrom_Text";
  std::string from = " FROM Vectors V, securitymode_table ST, eventfrom_table ET";
  std::string where = " WHERE V.SecurityMode=ST.SecurityMode_ID AND V.EventFrom=ET.EventFrom_ID";
  for (int i = 0; i < 11; ++i) {
    const std::string e = "E" + std::to_string(i);
    const std::string name = kElementNames[i];
    columns += ", " + e + ".OrgStrVal as " + (name == "Parameters" ? "Parameter" : name);
    from += ", Elements " + e;
    where += " AND V.ID = " + e + ".VectorID AND " + e + ".OrgName='" + name + "'";
  }
  return columns + from + where + " order by V.DaT desc";
}

class TrainingDatabase {
 public:
  // A database of the test's own, or the one named (the service's "RMDB").
  explicit TrainingDatabase(const std::shared_ptr<FakeServerState>& state, const std::string& database = {}) {
    static int counter = 0;
    m_conn.Open("Database=" + (database.empty() ? "TrainingData" + std::to_string(++counter) : database));
    auto rows = [this](const std::string& sql) {
      IDispatch* object = nullptr;
      EXPECT_EQ(qm::db::MakeRecordsetDispatch(m_conn.Execute(sql), &object), S_OK);
      return Answer{S_OK, _variant_t(object, false)};
    };
    state->handlers["GetTrainingTableRS"] = [=](const RecordedCall&) { return rows(TrainingTableSql()); };
    state->handlers["GetVectorRS"] = [=](const RecordedCall&) {
      return rows(
          "select * FROM Vectors, securitymode_table, eventfrom_table WHERE Vectors.SecurityMode = "
          "securitymode_table.SecurityMode_ID and Vectors.EventFrom = eventfrom_table.EventFrom_ID "
          "order by DaT desc");
    };
    state->handlers["GetElementRS"] = [=](const RecordedCall& call) {
      return rows("select * from Elements where VectorID = " + Int(call, 0) + " order by ID");
    };
    state->handlers["Reclassify"] = [this](const RecordedCall& call) {
      m_conn.Execute("update Vectors set Dist = " + Int(call, 1) + " where ID = " + Int(call, 0), nullptr,
                     129);
      return Answer{};
    };
    state->handlers["DeleteVectorID"] = [this](const RecordedCall& call) {
      m_conn.Execute("delete from Vectors where ID = " + Int(call, 0), nullptr, 129);
      return Answer{};
    };
  }

  // Vector i is dated 01/01/2026 plus i minutes, so newest first puts the
  // last added at row 0; its ClientHost is 10.0.0.(id % 250 + 1). Elements
  // in the engine's order, `extra` inserted at position `extraAt`.
  void AddVector(int dist = 0, int modified = 0, const std::string& target = "/t",
                 const std::vector<std::string>& extra = {}, int extraAt = 0) {
    const int minutes = m_vectors++;
    char time[64];
    std::snprintf(time, sizeof time, "'01/%02d/2026 %d:%02d:00'", 1 + minutes / 1440, minutes / 60 % 24,
                  minutes % 60);
    m_conn.Execute("insert into Vectors (DaT, FSDim, Dist, BlockingType, SecurityMode, EventFrom, "
                   "ServerName, Modified) values (" + std::string(time) + ", 14, " + std::to_string(dist) +
                       ", 'RM engine', 3, 2, 'www.example.com', " + std::to_string(modified) + ")",
                   nullptr, 129);
    const int id = m_vectors;  // AUTOINCREMENT from 1
    std::vector<std::pair<std::string, std::string>> elements;
    for (const char* name : kElementNames) {
      std::string value = name;
      if (value == "ClientHost") value = "10.0.0." + std::to_string(id % 250 + 1);
      if (value == "Target") value = target;
      elements.push_back({name, value});
    }
    for (std::size_t i = 0; i < extra.size(); ++i)
      elements.insert(elements.begin() + extraAt + static_cast<long>(i), {extra[i], "x"});
    for (const auto& [name, value] : elements)
      m_conn.Execute("insert into Elements (VectorID, OrgName, OrgStrVal) values (" + std::to_string(id) +
                         ", " + Quoted(name) + ", " + Quoted(value) + ")",
                     nullptr, 129);
  }
  // `count` vectors, classes 0 and 1 alternating from the first.
  void AddVectors(int count) {
    m_conn.BeginTrans();
    for (int i = 0; i < count; ++i) AddVector(i % 2);
    m_conn.CommitTrans();
  }
  int Dist(int id) {
    auto rs = m_conn.Execute("select Dist from Vectors where ID = " + std::to_string(id));
    return rs->GetEndOfFile() ? -1 : static_cast<int>(static_cast<std::int32_t>(rs->GetCollect(std::int32_t{0})));
  }

 private:
  static std::string Int(const RecordedCall& call, std::size_t i) {
    return std::to_string(static_cast<std::int32_t>(call.received[i]));
  }

  qm::db::Connection m_conn;
  int m_vectors = 0;
};

inline int CountCalls(const FakeServerState& state, const std::string& name) {
  return static_cast<int>(std::count_if(state.calls.begin(), state.calls.end(),
                                        [&](const RecordedCall& c) { return c.name == name; }));
}

}  // namespace training_test
