// Doubles of the helper server's training-database classes and of the
// engine state, for the updater and crawler tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/mapping/CFSData.h"
#include "platform/base/text.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "vettor/CDbUpdater.h"

namespace training_test {

// The doubles keep their data in plain structs and members that a test can set up and look into:
// RecordingWriter notes what it is asked to store in a WriterLog, RowReader makes up its rows from
// a StoredRows, and StateDouble answers from its own atomics. The log and the rows are held by
// shared_ptr, so they outlive the object that uses them. This base answers the four IDispatch
// methods with E_NOTIMPL, leaving each double only its own interface. A writer stores nothing
// until put_DbConnection has succeeded, and WaitFor lets a test wait for work done on other
// threads.
template <typename I>
class NoDispatch : public qm::ComObject<I> {
 public:
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

// What the recording writer saw.
struct WriterLog {
  // The writer holds this for each change. Posted() and Added() copy under it, so a test may look
  // while another thread still stores.
  std::mutex m;
  std::vector<std::string> posted;  // targets of stored training records
  // Parallel to posted: entry i is the class of posted[i], as both are pushed under one lock.
  std::vector<std::int32_t> postedClasses;
  std::vector<std::string> added;   // targets of stored added records
  int connects = 0;
  int createDbCalls = 0;
  // PostEvent applies a limit only above 0, so both -1 and 0 mean unlimited.
  std::int32_t maxVectors = -1;
  // Only 0 makes PostEvent refuse a repeated target; the initial -1 lets repeats in.
  std::int32_t duplicates = -1;
  int batches = 0;  // BeginBatch and EndBatch calls
  int commits = 0;

  std::vector<std::string> Posted() {
    std::lock_guard<std::mutex> l(m);
    return posted;
  }
  std::vector<std::string> Added() {
    std::lock_guard<std::mutex> l(m);
    return added;
  }
};

// Stores records in memory as the helper server's writer would: a limit,
// duplicates (same target) refused when asked, no store without connection.
class RecordingWriter : public NoDispatch<IFSDbUpdater> {
 public:
  // failConnects is how many connection attempts fail first: with 2, the third succeeds and
  // connects reads 3.
  RecordingWriter(std::shared_ptr<WriterLog> log, int failConnects = 0, bool failCreate = false)
      : m_log(std::move(log)), m_failConnects(failConnects), m_failCreate(failCreate) {}
  HRESULT CreateDb(BSTR) override {
    std::lock_guard<std::mutex> l(m_log->m);
    m_log->createDbCalls++;
    return m_failCreate ? E_FAIL : S_OK;
  }
  // S_FALSE has two meanings, told apart by *limit: 1 when the store is full, 0 for a duplicate.
  // The limit is tested first, so a duplicate offered to a full store reports the limit.
  HRESULT PostEvent(POST_EVENT* e, std::int32_t* limit) override {
    std::lock_guard<std::mutex> l(m_log->m);
    *limit = 0;
    if (!m_connected) return E_UNEXPECTED;
    // Added records use up room too: with maxVectors 3, two posted and one added, the next post is
    // refused.
    if (m_log->maxVectors > 0 &&
        static_cast<std::int32_t>(m_log->posted.size() + m_log->added.size()) >= m_log->maxVectors) {
      *limit = 1;
      return S_FALSE;
    }
    // The target is read from element 11, so the event needs at least 12 elements and a non-null
    // string there.
    const std::string target = e->aElements[11].pszOrgStrVal;
    if (m_log->duplicates == 0 && m_seen.count(target)) return S_FALSE;
    // Noted even while duplicates are allowed, so setting Duplicates to 0 later also refuses
    // targets posted before. The set belongs to this writer, not to the shared log.
    m_seen.insert(target);
    m_log->posted.push_back(target);
    m_log->postedClasses.push_back(e->lClass);
    return S_OK;
  }
  // Checks neither the limit nor duplicates, and its targets do not enter m_seen.
  HRESULT AddEvent(POST_EVENT* e) override {
    std::lock_guard<std::mutex> l(m_log->m);
    if (!m_connected) return E_UNEXPECTED;
    m_log->added.push_back(e->aElements[11].pszOrgStrVal);
    return S_OK;
  }
  HRESULT get_DbConnection(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_DbConnection(BSTR) override {
    std::lock_guard<std::mutex> l(m_log->m);
    m_log->connects++;
    if (m_failConnects > 0) {
      --m_failConnects;
      return E_FAIL;
    }
    m_connected = true;
    return S_OK;
  }
  HRESULT get_MaxVectors(std::int32_t*) override { return E_NOTIMPL; }
  HRESULT put_MaxVectors(std::int32_t v) override {
    std::lock_guard<std::mutex> l(m_log->m);
    m_log->maxVectors = v;
    return S_OK;
  }
  HRESULT get_Duplicates(std::int32_t*) override { return E_NOTIMPL; }
  HRESULT put_Duplicates(std::int32_t v) override {
    std::lock_guard<std::mutex> l(m_log->m);
    m_log->duplicates = v;
    return S_OK;
  }
  HRESULT BeginBatch() override {
    std::lock_guard<std::mutex> l(m_log->m);
    m_log->batches++;
    return S_OK;
  }
  HRESULT EndBatch() override {
    std::lock_guard<std::mutex> l(m_log->m);
    m_log->commits++;
    return S_OK;
  }

 private:
  std::shared_ptr<WriterLog> m_log;
  int m_failConnects;
  bool m_failCreate;
  bool m_connected = false;
  std::set<std::string> m_seen;
};

class StateDouble : public TrainingState {
 public:
  std::string Connection() override { return "Database=RMDB"; }
  std::int32_t MaxTrainingRecords() override { return maxRecords; }
  std::int32_t CollectTrainingRecords() override { return collect; }
  std::int32_t SysMode() override { return mode; }
  // The callback runs while mode still has its old value. switches is raised last, so a test that
  // waits for it finds mode already 1.
  void SwitchToMonitoring() override {
    if (onSwitch) onSwitch();
    mode = 1;
    switches++;
  }
  std::function<void()> onSwitch;  // what the service does as it switches
  std::atomic<std::int32_t> maxRecords{200};
  std::atomic<std::int32_t> collect{3};
  std::atomic<std::int32_t> mode{2};
  std::atomic<int> switches{0};
};

// The stored vectors as the helper server's reader gives them: vector i has
// the values i + k / 100, class i % 4, identifier 1000 + i and the texts
// "/t<i>" and "p=<i>".
struct StoredRows {
  std::int32_t dimension = 41;
  std::int32_t total = 0;
  // Holds vector numbers counted over the whole store, not positions within a page.
  std::set<std::int32_t> notArrays;  // rows given as a number
  std::set<std::int32_t> shortRows;  // rows of d elements only
  int pageDelayMs = 0;
  std::atomic<int> pages{0};
  bool failConnect = false;
};

class RowReader : public NoDispatch<IFSDataAccessor> {
 public:
  explicit RowReader(std::shared_ptr<StoredRows> rows) : m_rows(std::move(rows)) {}
  HRESULT GetVectors(std::int32_t offset, std::int32_t count, VARIANT_BOOL, VARIANT_BOOL identity,
                     BSTR, VARIANT* out) override {
    if (!identity) return E_INVALIDARG;
    // Counted before the delay, so a test can see that a page is being read.
    m_rows->pages++;
    if (m_rows->pageDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(m_rows->pageDelayMs));
    // With total 10, offset 8 and count 5 this gives 2. An offset past the end gives 0, which
    // yields an empty array and S_OK.
    const std::int32_t n = std::max(0, std::min(count, m_rows->total - offset));
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n));
    for (LONG j = 0; j < n; ++j) {
      const std::int32_t i = offset + j;
      VARIANT row;
      VariantInit(&row);
      if (m_rows->notArrays.count(i)) {
        row.vt = VT_I4;
        row.lVal = i;
      } else {
        const std::int32_t d = m_rows->dimension;
        // A full row has d values, then class, identifier and two texts: with d 41, cells 0 to 40
        // are values and 41 to 44 the rest.
        const LONG cells = m_rows->shortRows.count(i) ? d : d + 4;
        SAFEARRAY* inner = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(cells));
        for (LONG k = 0; k < cells; ++k) {
          VARIANT v;
          VariantInit(&v);
          if (k < d) {
            v.vt = VT_R8;
            // Vector 7 has 7.25 in cell 25, so a value tells which vector and cell it came from.
            v.dblVal = i + k / 100.0;
          } else if (k == d) {
            v.vt = VT_I4;
            v.lVal = i % 4;
          } else if (k == d + 1) {
            v.vt = VT_I4;
            v.lVal = 1000 + i;
          } else {
            const std::string text = k == d + 2 ? "/t" + std::to_string(i) : "p=" + std::to_string(i);
            v.vt = VT_BSTR;
            v.bstrVal = SysAllocString(qm::Utf8ToUtf16(text).c_str());
          }
          // The array takes its own copy of the element, so the local variant, with its string, is
          // cleared afterwards. The same holds for row and its inner array below.
          SafeArrayPutElement(inner, &k, &v);
          VariantClear(&v);
        }
        row.vt = VT_ARRAY | VT_VARIANT;
        row.parray = inner;
      }
      SafeArrayPutElement(outer, &j, &row);
      VariantClear(&row);
    }
    VariantInit(out);
    out->vt = VT_ARRAY | VT_VARIANT;
    // The outer array passes to the caller, who frees it by clearing the variant.
    out->parray = outer;
    return S_OK;
  }
  HRESULT get_DbConnection(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_DbConnection(BSTR) override { return m_rows->failConnect ? E_FAIL : S_OK; }
  // An empty store reports dimension 0, whatever the dimension field says.
  HRESULT get_Dimension(std::int32_t* v) override {
    *v = m_rows->total == 0 ? 0 : m_rows->dimension;
    return S_OK;
  }
  HRESULT get_TotalNumberOfVectors(std::int32_t* v) override {
    *v = m_rows->total;
    return S_OK;
  }

 private:
  std::shared_ptr<StoredRows> m_rows;
};

// The condition is tested before the deadline, so one that already holds succeeds even with ms 0.
// It runs repeatedly on the waiting thread and should read shared data through a lock or an
// atomic.
inline bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace training_test
