/*
 * Feeds the alert log window from the intrusion log database cache. The window sees only the
 * LogPageCache interface; calls go through to the cache, with the column set-up adapted so that
 * the cache can fill a list view it does not know.
 */
#include "tray/core/IntrusionLogPages.h"

#include "Common/admin/CIntrusionLogDbCache.h"
#include "platform/com/com_error.h"

namespace tray {

namespace {

class ListColumns : public IntrusionLogColumnSink {
 public:
  explicit ListColumns(qm::ui::ListView& list) : m_list(list) {}
  void InsertColumn(int index, const std::string& title, int width, int /*alignment*/, int /*subItem*/) override {
    m_list.InsertColumn(index, title, LVCFMT_LEFT, width);
  }

 private:
  qm::ui::ListView& m_list;
};

class IntrusionLogPages : public LogPageCache {
 public:
  IntrusionLogPages(const std::string& managing, const std::string& listed) : m_cache(managing, listed, "") {}

  void InsertColumns(qm::ui::ListView& list) override {
    ListColumns sink(list);
    m_cache.InsertColumns(sink);
  }
  std::int64_t GetTotalRecords() override { return m_cache.GetTotalRecords(); }
  HRESULT CacheHint(std::int64_t first, std::int64_t last) override { return m_cache.CacheHint(first, last); }
  std::string CellText(std::int64_t row, int column) override {
    if (column < 0 || column >= kIntrusionLogColumns) return std::string();
    try {
      // The row must be loaded before it is asked for, since the lookup alone may find nothing. An
      // unknown column, a missing row or a failed read gives an empty cell, so that no _com_error
      // reaches the drawing code.
      m_cache.MakeSureInCache(row);
      const IntrusionLogCacheItem* item = m_cache.GetCachedItem(row);
      return item ? item->display[column] : std::string();
    } catch (const _com_error&) {
      return std::string();  // logged where it was raised
    }
  }

 private:
  CIntrusionLogDbCache m_cache;
};

}  // namespace

std::unique_ptr<LogPageCache> MakeIntrusionLogPages(const std::string& managingComputer,
                                                    const std::string& listedComputer) {
  return std::make_unique<IntrusionLogPages>(managingComputer, listedComputer);
}

}  // namespace tray
