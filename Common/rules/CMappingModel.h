// File: CMappingModel.h
//
// CMappingModel: the object through which every component works on the
// mapping-rules document (root `FSMappingRules`). It owns one DOM document,
// knows where its text comes from and goes to, answers the document queries,
// upgrades older documents when opened (Update), rebuilds the built-in rules
// (RestoreDefaultSettings, RestoreAllow, RestoreClassifiers) and carries the
// editing operations.
//
// Sources and destinations:
//   - text holder (CMappingModel(BSTR*) or CMappingModel(std::u16string*)
//     with a holder): loaded from the caller's text; every save stores the new
//     text there (a BSTR holder's old BSTR is freed and a new one, owned by
//     the caller, takes its place);
//   - model proxy (holder null, or source flags 0): loaded with
//     ClientModelProxy::GetModel, saved with ClientModelProxy::PutModel;
//   - file (source flags bit 0 loads from `path`, bit 1 saves to it; other
//     bits are ignored; a non-zero value without a bit loads or saves
//     nothing).
// An empty document is never saved ("save skipped"), so a failed load never
// overwrites the stored rules.
//
// Keys that reach an XPath query (rawnames, names, ids) must not contain a
// double quote: such a key is refused with E_INVALIDARG.
//
// Errors: DOM failures and failed checks are raised as _com_error after the
// checking text is logged; the operations below say which codes they return
// instead. An instance must not be used from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common/rules/ASRange.h"
#include "platform/base/hresult.h"
#include "platform/com/bstr.h"
#include "platform/xml/dom.h"

class CMappingModel {
 public:
  using Node = qm::xml::Node;
  using NodeList = qm::xml::NodeList;

  // Source flags.
  static constexpr uint32_t kLoadFromFile = 1;
  static constexpr uint32_t kSaveToFile = 2;

  // The document of the running system: from the holder's text when a holder
  // is given (saves go back to it), else from the model proxy. Update runs.
  explicit CMappingModel(BSTR* textHolder);
  explicit CMappingModel(std::u16string* textHolder);
  // Without a holder: from the model proxy.
  explicit CMappingModel(std::nullptr_t);
  // A document bound to a file or to the model proxy; a null or empty path
  // means "MappingRules.xml" in the module folder. Update runs when bUpdate.
  CMappingModel(const char* path, bool bUpdate, uint32_t sourceFlags);
  ~CMappingModel();
  CMappingModel(const CMappingModel&) = delete;
  CMappingModel& operator=(const CMappingModel&) = delete;

  // ---- storage
  bool Save();
  bool SyncOperation(bool bSave);
  bool Save_raw();
  bool Load_raw();
  HRESULT ComSerialize(unsigned bSave);
  void Update();

  // ---- queries
  Node GetEventNode(const char16_t* rawname, bool allow);
  NodeList GetEventNodes(bool allow);
  Node GetClassifierNode(const char16_t* name);
  Node GetPreferenceNode(const char16_t* name);
  NodeList GetExcludeSetsNodes();
  Node GetExcludeSetNode(const char16_t* id);
  // Clears name; false when id is null or no set has it, else the set's
  // `name` (empty when absent).
  bool GetExcludeSetNameByID(const char16_t* id, std::string& name);
  // The rawname of the event whose first vector position is index.
  bool GetEventElementName(int32_t index, std::u16string& name, bool allow);
  // The attribute's value, or empty when absent; always true.
  bool GetAttribute(const Node& node, const char16_t* name, std::u16string& value);
  Node CreateElement(const char16_t* name);

  // ---- builders (used by the built-in rules and the editors)
  void SetAttribute(const char* name, const char* value);
  void SetAttributeW(const char* name, const char16_t* value);
  void AddEventElement(std::string_view rawname, std::string_view dim, std::string_view map,
                       std::string_view description);
  void AddEventParam(std::string_view name, std::string_view text);
  void AddVectorItem(std::string_view tag, std::string_view name, std::string_view weight);
  void AddTokenItem(std::string_view tag, std::string_view signature, std::string_view weight,
                    std::string_view appears);
  void AddParamToken(std::string_view signature, std::string_view weight, std::string_view appears,
                     bool notify, bool autoBlock);
  void RemoveChildren(std::string_view xpath);
  void RemoveAllChildren(Node node);

  // ---- address sets (8-bit texts) and single attributes
  bool AddExcludeSet(const char* name, const char* description,
                     const std::vector<ASRange::CRange>& ranges);
  bool AddExcludeSetWithID(const char* id, const char* name, const char* description,
                           const std::vector<ASRange::CRange>& ranges);
  // Builds the set at the end of ExcludeSets without saving; a null node when
  // there is no ExcludeSets.
  Node AddExcludeSet(const char* id, const char* name, const char* description,
                     const std::vector<ASRange::CRange>& ranges);
  // A new unattached attribute; E_POINTER for a null name or value.
  Node AddNewAttribute(const char16_t* name, const char16_t* value);

  // ---- built-in rules
  HRESULT RestoreDefaultSettings();
  void RestoreAllow();
  void RestoreClassifiers(bool onlyAllow);

  // ---- editing operations
  HRESULT SetExcludeSet(const char* id, const char* name, const char* description,
                        const std::vector<ASRange::CRange>& ranges);
  HRESULT DeleteExcludeSet(int32_t index);
  bool AddClassifier(const char16_t* index, const char16_t* range, const char16_t* threshold,
                     const char16_t* excludeSet, bool allow);
  bool AddClassifierWithID(const char16_t* id, const char16_t* index, const char16_t* range,
                           const char16_t* threshold, const char16_t* excludeSet, bool allow);
  // Builds the rule at the end of its classifier without saving.
  Node AddClassifier(const char16_t* id, const char16_t* index, const char16_t* range,
                     const char16_t* threshold, const char16_t* excludeSet, bool allow);
  HRESULT SetClassifier(const char16_t* id, const char16_t* index, const char16_t* range,
                        const char16_t* threshold, const char16_t* excludeSet, bool allow);
  HRESULT DeleteClassifier(const char16_t* id, bool allow);
  bool AddRequestTargetElement(Node& parent, const char16_t* tag, const char16_t* text,
                               const char16_t* appears, const char16_t* weight,
                               const char16_t* exeptions, const char16_t* notify,
                               const char16_t* auto_block_ip, const char16_t* release_hours,
                               const char16_t* FtMask);
  Node GetChildNodeByName(const Node& node, const char16_t* name);
  // Export writes the document to the given file; import loads the file,
  // saves it to this object's destination and upgrades it.
  HRESULT ImportExportData(const char* path, bool bExport);
  // The import of a file whose bytes the caller read itself.
  HRESULT ImportData(std::string_view fileBytes);

  // Appends one Range child to an ExcludeSet in the written form of the set's
  // id ("blocked" with put_time, release_hours and notify; "prevblocked" with
  // put_time and release_hours; any other set with Start and End only).
  void AppendRange(Node set, const ASRange::CRange& range, const std::string& setId);

  // ---- access for the administration interface and tests
  // The document; its parseError() tells why the text or file did not load
  // (error code 0 when it loaded).
  qm::xml::Document& Document() { return m_doc; }
  const std::string& Path() const { return m_path; }
  uint32_t SourceFlags() const { return m_flags; }

 private:
  void InitDocument();
  HRESULT TakeImported(qm::xml::Document loaded, bool good);
  void OpenRunningSystem(const std::string* holderText);
  Node SelectNode(const std::string& xpath);
  void ReleaseCursor();
  void RestoreModel(bool allow);
  bool UpgradeOperation(bool allow);

  BSTR* m_textHolder = nullptr;
  std::u16string* m_wideHolder = nullptr;
  qm::xml::Document m_doc;
  std::string m_path;
  uint32_t m_flags = 0;
  Node m_currentElement;
  Node m_container;
  Node m_currentItem;
  Node m_itemParent;
  Node m_scratchAttribute;
};

// The exchange with the model proxy, on the caller's thread.
HRESULT threadComLoader(std::string* text);
HRESULT threadComSaver(const std::string& text);
