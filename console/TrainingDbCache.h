// The training vectors of one defended computer for the console's virtual
// "Training Data" list.
//
// CTrainingDbCache holds the recordset that the computer's administration
// object answers (one row per vector, newest first) and a window of at most
// 100 consecutive rows converted into training records, each with its
// elements read by one element query. The list asks for cells by row; rows
// outside the window load the 100 rows that start 50 before the asked one
// (from 0 at the top). A hint over more than 100 rows is E_FAIL, one that
// ends before it starts E_INVALIDARG; a single row that is not buffered is
// read when it is asked for itself.
//
// The selected-row accessors read the vector's ID, class and source address
// from the main recordset's row, so selecting many rows costs no element
// query; they use the window only when the recordset lacks the field.
//
// Changes (delete, reclassify) answer the server's result after the
// recordset has been reopened, so the owner can show a refusal.
//
// Threads: none; the cache belongs to the console's user-interface thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/admin/recordset_ref.h"
#include "Common/foundation/CONNECTINFO.h"
#include "Common/mapping/POST_EVENT.h"
#include "platform/base/hresult.h"
#include "platform/mmc/mmc.h"

namespace TrainingEvent {

// One buffered vector: the training record, then its Modified flag on the
// next 4-byte boundary.
#pragma pack(push, 1)
struct POST_EVENT_M {
  POST_EVENT event;
  char padding[1];
  std::int32_t Modified;
};
#pragma pack(pop)

static_assert(sizeof(POST_EVENT_M) == 20328);
static_assert(offsetof(POST_EVENT_M, Modified) == 20324);

}  // namespace TrainingEvent

// One column of the training list: the recordset field, the field to sort
// by, the title and the width in pixels.
struct CIDSResultColumn {
  const char* field;
  const char* sortField;
  const char16_t* title;
  int width;
};
inline constexpr int kTrainingColumns = 17;  // the last ("dbID") only for administrators
extern const CIDSResultColumn g_TrainingColumns[kTrainingColumns];

// The text of one cell of a record.
std::string trainingColumnText(const TrainingEvent::POST_EVENT_M& record, int column);
// The same as the list and the details show it: bytes that are no UTF-8
// (request data is the client's) as %XX.
std::string trainingColumnShown(const TrainingEvent::POST_EVENT_M& record, int column);
// The element position that a column shows; -1 for a column of the record's own.
int trainingColumnElement(int column);
// The result-strip image of a row of that class and Modified flag.
int trainingItemImage(std::int32_t Class, std::int32_t modified);

class CTrainingDbCache {
 public:
  static constexpr std::int32_t kCapacity = 100;
  static constexpr std::size_t kMaxElements = 15;

  // Connects its own client to the computer; no recordset is opened yet.
  explicit CTrainingDbCache(const CONNECTINFO* pConnectInfo);
  virtual ~CTrainingDbCache();
  CTrainingDbCache(const CTrainingDbCache&) = delete;
  CTrainingDbCache& operator=(const CTrainingDbCache&) = delete;

  // 16 columns, 17 in administrator mode, in table order.
  virtual HRESULT PopulateColumns(IHeaderCtrl* pHeader);
  // Fills the text and image of the cell that the item names.
  virtual HRESULT GetItem(RESULTDATAITEM* pItem);
  virtual HRESULT CacheHint(std::int32_t first, std::int32_t last);
  // 0 when sorted (direction 1 ascending, else descending), 1 when not.
  virtual int SortItems(int column, int direction, long unused);
  virtual bool IsSortable(int column) const;
  // Copies the row's whole record.
  virtual HRESULT Properties(std::int32_t row, TrainingEvent::POST_EVENT_M* out);
  virtual HRESULT DeleteItem(std::int32_t row);
  virtual HRESULT DeleteVectorID(std::int32_t vectorId);
  // Opens the main recordset unless one is held; raises _com_error when
  // there is none afterwards.
  virtual HRESULT OpenDb();
  virtual HRESULT MakeSureInCache(std::int32_t row);
  virtual HRESULT RenderItemFromCache(RESULTDATAITEM* pItem);
  // Reads rows first..last into the window; raises _com_error.
  virtual HRESULT ReadBuffer(std::int32_t first, std::int32_t last);
  virtual HRESULT ReadAllElements(std::int32_t vectorId, ELEMENT* elements, std::int32_t* count);
  virtual HRESULT Reclassify(std::int32_t vectorId, std::int32_t newClass);

  std::int64_t GetTotalRecords();
  // The row's vector ID, class and source address; raise _com_error when
  // the row cannot be read.
  std::int32_t GetItemIDFromIndex(std::int32_t row);
  std::int32_t GetItemClassFromIndex(std::int32_t row);
  ULONG GetItemClientHostFromIndex(std::int32_t row);
  void CloseDb();

  bool IsInCache(std::int32_t row) const { return m_first >= 0 && row >= m_first && row <= m_last; }
  static void CalcCacheWindow(std::int32_t row, std::int32_t& first, std::int32_t& last);
  const TrainingEvent::POST_EVENT_M* GetCachedItem(std::int32_t row) const;
  void FreeCache() { m_first = m_last = -1; }
  std::int32_t WindowFirst() const { return m_first; }
  std::int32_t WindowLast() const { return m_last; }
  CIDSAdminConfig& AdminConfig() { return m_admin; }

 protected:
  _RecordsetPtr m_rs;         // the vectors
  _RecordsetPtr m_elementRS;  // the elements of one vector

 private:
  const TrainingEvent::POST_EVENT_M& CheckedItem(std::int32_t row);
  // The main recordset's field at the row, or an empty variant when the
  // recordset has no such field.
  _variant_t RowField(std::int32_t row, const char* name);

  std::vector<TrainingEvent::POST_EVENT_M> m_buffer;
  std::int32_t m_first = -1;
  std::int32_t m_last = -1;
  std::u16string m_text;  // the last rendered cell
  CIDSAdminConfig m_admin;
};

// The cache the list uses: the joined training table, every column sortable.
class CTrainingDbCacheSorted : public CTrainingDbCache {
 public:
  using CTrainingDbCache::CTrainingDbCache;
  bool IsSortable(int column) const override;
  HRESULT OpenDb() override;
};
