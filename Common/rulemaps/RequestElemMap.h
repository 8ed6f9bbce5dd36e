// Rule maps: an editable picture of one Event element of the service's rules
// document (its attributes and one item per rule child), read through the
// node readers and written back through the administration connection.
//
// Value semantics: a map holds its items by value and copying a map copies
// them. A main map owns its allow child and a "Target" map its
// request-frequency child. CRequest, the collection, holds its maps by shared
// ownership, so a console sheet keeps a map alive by holding a reference.
//
// Writing back: every Update returns the result of its Save; S_FALSE when the
// Event element could not be asked for. The maps that rewrite their token
// children (CTargetMap, CTargetRollupPenalty) stop before Save when removing
// or re-adding a child fails, have the service drop its editing copy
// (NewModel("") on the same connection) so that no later Save stores a
// half-rewritten Event, and return the failing code. Attribute and text
// writes are logged by the connection and the write goes on.
//
// Threads: a map and its collection belong to one thread at a time.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/CONNECTINFO.h"
#include "Common/rulemaps/XMLDOMNodeRdr.h"

namespace RequestElemMap {

// Bits of an item's FtMask (decimal text).
enum FtMask : unsigned {
  FtGet = 2,
  FtPost = 4,
  FtCookie = 8,
  FtUriEncoded = 16,
  FtRegex = 32,
  FtHttps = 64,
};

// One rule item. Which attribute fills a field depends on the map class.
struct STokenRule {
  std::string appears;
  std::string signature;
  std::string weight;
  std::string exeptions;
  std::string notify;
  std::string auto_block_ip;
  std::string release_hours;
  bool allow = false;
  std::string FtMask = "78";

  friend bool operator==(const STokenRule&, const STokenRule&) = default;
};

// Frees an item held on its own and clears the pointer.
inline void DeleteRule(std::unique_ptr<STokenRule>& rule) { rule.reset(); }

struct SMap {
  std::string rawname;
  std::string kind;
  std::string description;
  std::string map;
  std::string notify;
  std::string enable;
  std::string auto_block_ip;
  std::string release_hours;
  std::vector<STokenRule> items;

  SMap() = default;
  // A working copy of the other map's eight texts and items (null: empty).
  explicit SMap(const SMap* other);
  SMap(const SMap&) = default;
  SMap& operator=(const SMap&) = default;
  virtual ~SMap() = default;

  // Replaces the items by copies of the other map's; nothing when null.
  void CopyItems(const SMap* other);
  void ClearItems() { items.clear(); }
  // Takes a copy of the other map's texts and items.
  void Assign(const SMap& other);
};

// Which class a map is; the console picks its pages from it.
enum class MapClass { Plain, Operation, Target, TargetRollupPenalty, HeaderRollupPenalty };

class CRequestElemMap : public SMap {
 public:
  // Reads the Event's attributes (no items; each class reads its own).
  explicit CRequestElemMap(XMLDOMNodeRdr& node);
  CRequestElemMap() = default;
  ~CRequestElemMap() override;

  // Copies description, notify, enable, auto_block_ip, release_hours and the
  // items of the edited map, then SaveItemDescription. E_POINTER for null.
  virtual long ChangeItem(const SMap* edited);
  // Writes the map into the service's document and saves it.
  virtual long Update(CIDSAdminConfig* admCfg, bool merge);
  // The allow child's Update, 0 without one.
  virtual long UpdateAllowMap(CIDSAdminConfig* admCfg, bool merge);
  // Takes the map built from the allow list; this class drops it.
  virtual long AttachAllowMap(std::unique_ptr<CRequestElemMap> allowMap);
  // Switches the rules that Outlook Web Access needs (nothing here).
  virtual void SetOWAMode(bool allowed);
  virtual bool IsOWAMode();
  // Connects anew with this map's connection record and calls Update.
  virtual long SaveItemDescription();
  virtual MapClass GetMapClass() const { return MapClass::Plain; }

  bool IsAllowMap() const { return m_isAllow; }
  CRequestElemMap* AllowMap() const { return m_allowMap.get(); }
  const CONNECTINFO& Connection() const { return m_connection; }

 protected:
  CONNECTINFO m_connection;  // copied from the reader's connection; never logged
  std::unique_ptr<CRequestElemMap> m_allowMap;
  bool m_isAllow = false;

  friend class CTargetRollupPenalty;
};

// The "Operation" Event: one item per method element.
class COperationMap : public CRequestElemMap {
 public:
  explicit COperationMap(XMLDOMNodeRdr& node);

  long Update(CIDSAdminConfig* admCfg, bool merge) override;
  void SetOWAMode(bool allowed) override { ApplyOWAMethods(allowed); }
  bool IsOWAMode() override { return CheckOWAMethods(); }
  MapClass GetMapClass() const override { return MapClass::Operation; }

  // The lower-case WebDAV and Exchange methods Outlook Web Access sends;
  // built once, read only afterwards.
  static const std::set<std::string>& GetOWAMethods();
  // Weight "1" (allowed) or "255" for every listed method of the map.
  static void ApplyOWAMethods(SMap& map, bool allowed);
  // Whether every listed method of the map has weight "1".
  static bool CheckOWAMethods(const SMap& map);
  void ApplyOWAMethods(bool allowed) { ApplyOWAMethods(*this, allowed); }
  bool CheckOWAMethods() const { return CheckOWAMethods(*this); }
};

// Signature and value maps: "Parameters", "ProcessingTime", "BytesRecvd",
// "BytesSent".
class CTargetMap : public CRequestElemMap {
 public:
  explicit CTargetMap(XMLDOMNodeRdr& node);

  long Update(CIDSAdminConfig* admCfg, bool merge) override;
  MapClass GetMapClass() const override { return MapClass::Target; }

  bool FindItem(std::size_t& index, const std::string& signature, const std::string& appears) const;
  void RemoveItems(const std::string& signature, const std::string& appears);
  void AddItem(const std::string& signature, const std::string& appears, const std::string& weight,
               const std::string& exeptions, const std::string& notify, const std::string& ftMask,
               bool removeFirst);
};

// The "Target" Event's URL signatures ("Token"), its request-frequency items
// ("TokenURL", a child map) and, for the main list, the allow list's
// "Target" as allow child.
class CTargetRollupPenalty : public CRequestElemMap {
 public:
  enum TokenKind { kToken = 0, kTokenAllow = 1, kTokenURL = 2 };

  CTargetRollupPenalty(XMLDOMNodeRdr& node, int tokenKind, bool withFrequencyChild);

  void LoadData(XMLDOMNodeRdr& node);
  long Update(CIDSAdminConfig* admCfg, bool merge) override;
  long AttachAllowMap(std::unique_ptr<CRequestElemMap> allowMap) override;
  void SetOWAMode(bool allowed) override;
  MapClass GetMapClass() const override { return MapClass::TargetRollupPenalty; }

  bool FindItem(std::size_t& index, const std::string& signature, const std::string& appears) const;
  void RemoveItems(const std::string& signature, const std::string& appears);
  void AddItem(const std::string& signature, const std::string& appears, const std::string& weight,
               const std::string& exeptions, const std::string& notify, const std::string& ftMask,
               bool removeFirst);
  void SetItemWeight(const std::string& signature, const std::string& appears, bool deny);

  CTargetRollupPenalty* FrequencyMap() const { return m_frequency.get(); }
  const std::string& TokenElement() const { return m_tokenElement; }
  int TokenKind() const { return m_tokenKind; }

 protected:
  std::unique_ptr<CTargetRollupPenalty> m_frequency;
  std::string m_tokenElement;
  int m_tokenKind = kToken;
};

// The "Header" Event: header signatures, no frequency or allow child.
class CHeaderRollupPenalty : public CTargetRollupPenalty {
 public:
  explicit CHeaderRollupPenalty(XMLDOMNodeRdr& node);

  long AttachAllowMap(std::unique_ptr<CRequestElemMap> allowMap) override;
  void SetOWAMode(bool allowed) override;
  MapClass GetMapClass() const override { return MapClass::HeaderRollupPenalty; }
};

// "65535" for "yes", "1" otherwise; "no" for "1", "yes" otherwise (case
// matters).
std::string DenyToWeight(const std::string& deny);
std::string WeightToDeny(const std::string& weight);

// The map class for an Event element, by its rawname (case matters).
std::unique_ptr<CRequestElemMap> CreateElemMap(XMLDOMNodeRdr& node);

}  // namespace RequestElemMap

// One rule map per Event of the service's current document, each paired
// with its counterpart in the allow list.
class CRequest {
 public:
  CRequest(CIDSAdminConfig* admCfg, bool onlyFour);
  ~CRequest() { Clear(); }
  CRequest(const CRequest&) = delete;
  CRequest& operator=(const CRequest&) = delete;

  // Builds the collection from the document (a rules file when path is not
  // empty); the number of maps, 0 when the document could not be read.
  int GetTotalRecords(const std::string& path);
  // Update and UpdateAllowMap of every map; the number of maps.
  // LastUpdateResult tells the first failure (S_OK when every write stored).
  int Update(CIDSAdminConfig* admCfg, bool merge);
  HRESULT LastUpdateResult() const { return m_lastUpdate; }
  int SetOWAMode(bool allowed);
  bool IsOWAMode();
  // Drops the collection's references to its maps.
  void Clear() { m_maps.clear(); }

  bool OnlyFour() const { return m_onlyFour; }
  void SetOnlyFour(bool onlyFour) { m_onlyFour = onlyFour; }
  std::size_t size() const { return m_maps.size(); }
  std::shared_ptr<RequestElemMap::CRequestElemMap> GetAt(std::size_t index) const {
    return index < m_maps.size() ? m_maps[index] : nullptr;
  }

 private:
  std::vector<std::shared_ptr<RequestElemMap::CRequestElemMap>> m_maps;
  CIDSAdminConfig* m_admCfg;
  bool m_onlyFour;
  HRESULT m_lastUpdate = S_OK;
};
