// File: CIntrusionLogDbCache.h
//
// CIntrusionLogDbCache: the intrusion log of one defended computer for a
// virtual list view. It holds the recordset that the administration object
// on the managing computer answers (GetIntrusionRS, filtered on the listed
// computer's host name, newest first) and keeps a window of at most 100
// consecutive rows as texts, so the list asks for rows by index and only
// the rows around the visible ones are converted. It also sorts the
// recordset, deletes entries and renders one row as XML for the event
// details page.
//
// Window rules: a row outside the window loads the 100 rows that start 50
// before it (from 0 at the top); a hint over more than 100 rows is E_FAIL,
// one that ends before it starts E_INVALIDARG, and a hint of a single row
// that is not buffered E_INVALIDARG too (the row is read when it is asked
// for itself).
//
// Errors: the row accessors raise _com_error (logged first); the list owner
// catches. Without a recordset (the connect or the open failed) every row
// request fails and GetTotalRecords is 0.
//
// Threads: none; the cache belongs to its owner's user-interface thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/admin/recordset_ref.h"
#include "platform/base/hresult.h"

// One column of the intrusion-log list: the recordset field, the field to
// sort by, the title and the width in pixels.
struct IntrusionLogColumn {
  const char* field;
  const char* sortField;
  const char* title;
  int width;
};
inline constexpr int kIntrusionLogColumns = 16;
extern const IntrusionLogColumn g_IntrusionLogColumns[kIntrusionLogColumns];

// Where InsertColumns puts its columns: the list view of the console's
// alert-log node implements it.
class IntrusionLogColumnSink {
 public:
  static constexpr int kAlignLeft = 0;
  // Inserts column `index` with its title, width, alignment and subitem.
  virtual void InsertColumn(int index, const std::string& title, int width, int alignment,
                            int subItem) = 0;

 protected:
  ~IntrusionLogColumnSink() = default;
};

// One buffered row.
struct IntrusionLogCacheItem {
  std::int32_t entryID = 0;
  std::int32_t Class = 0;
  std::string column[kIntrusionLogColumns];   // the field's text
  std::string display[kIntrusionLogColumns];  // formatIntrusionField of it
  // The request's query as the client sent it; none for rows of a log that
  // kept none (NULL, or a database without the column).
  std::optional<std::string> queryString;
};

class CIntrusionLogDbCache {
 public:
  // Connects its own client to the managing computer and opens the
  // recordset of the listed computer with the extra condition.
  CIntrusionLogDbCache(const std::string& managingComputer, const std::string& listedComputer,
                       const std::string& condition);
  virtual ~CIntrusionLogDbCache();
  CIntrusionLogDbCache(const CIntrusionLogDbCache&) = delete;
  CIntrusionLogDbCache& operator=(const CIntrusionLogDbCache&) = delete;

  // The 16 columns in table order, left-aligned; 0.
  virtual int InsertColumns(IntrusionLogColumnSink& list);
  // Makes rows first..last (inclusive) the window (see the rules above).
  virtual HRESULT CacheHint(std::int64_t first, std::int64_t last);
  // 0 when sorted by the column (direction 1 ascending, else descending),
  // 1 when not (columns 2 and 3, or a failure).
  virtual int SortItems(int column, int direction, long unused);
  // Deletes the entry and reopens the recordset (the window empties); the
  // deletion's failure is answered, after the reopen.
  virtual HRESULT DeleteVectorID(std::int64_t entryID);
  virtual HRESULT DeleteItem(std::int64_t row);
  // S_OK when the row is in the window afterwards, else E_FAIL.
  virtual HRESULT MakeSureInCache(std::int64_t row);
  // Reads rows first..last into the buffer; raises _com_error.
  virtual HRESULT ReadBuffer(std::int64_t first, std::int64_t last);

  // Opens the recordset unless one is open (the listed computer's host name
  // through a client of its own).
  HRESULT OpenDb(const std::string& listedComputer);
  // "[CompName] = '<host>'" (quotes doubled), " AND " and the condition.
  std::string GetFilter() const;
  std::int64_t GetTotalRecords();
  // The row's entryID, Class and ClientHost as an address; raise when the
  // row cannot be brought into the window.
  std::int32_t GetItemIDFromIndex(std::int64_t row);
  std::int32_t GetItemClassFromIndex(std::int64_t row);
  ULONG GetItemClientHostFromIndex(std::int64_t row);
  // The row as XML elements (QueryString only when the row has one); empty
  // when it cannot be read.
  std::string GetItemXMLFromIndex(std::int64_t row);
  void CloseDb();

  bool IsInCache(std::int64_t row) const { return row >= m_first && row <= m_last && m_first >= 0; }
  void GetCacheWindow(std::int64_t row, std::int64_t& first, std::int64_t& last) const;
  const IntrusionLogCacheItem* GetCachedItem(std::int64_t row) const;
  void FreeCache() { m_first = m_last = -1; }
  std::int64_t WindowFirst() const { return m_first; }
  std::int64_t WindowLast() const { return m_last; }

  static constexpr std::int64_t kCapacity = 100;

 private:
  const IntrusionLogCacheItem& CheckedItem(std::int64_t row);
  void ReopenRecordset();

  _RecordsetPtr m_rs;
  std::vector<IntrusionLogCacheItem> m_buffer;
  std::int64_t m_first = -1;
  std::int64_t m_last = -1;
  std::unique_ptr<CIDSAdminConfig> m_admin;
  std::string m_hostName;
  std::string m_condition;
  std::string m_listedComputer;
};
