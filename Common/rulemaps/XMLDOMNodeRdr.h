// Handles into the service's editing copy of the rules document.
//
// A reader keeps the administration connection (not owned) and the opaque
// VARIANT the service answered for one element (XMLDOMNodeRdr) or one element
// list (XMLDOMNodeListRdr); every operation is exactly one call of the
// CIDSAdminConfig operation of the same name, which passes the VARIANT back
// unchanged. A reader without a connection is unbound: its operations make
// no call and give the empty or null result.
//
// Reads never report errors: a failed call shows as an empty text, a null
// reader or a length of 0 (the connection has logged it). The service
// answers an empty element handle when what was asked for does not exist, so
// a reader comes back then too and later calls on it fail in the service.
// Write operations return the connection's HRESULT.
//
// Threads: one thread at a time, like the connection it uses.
#pragma once

#include <memory>
#include <string>

#include "Common/admin/CIDSAdminConfig.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

class XMLDOMNodeListRdr;

class XMLDOMNodeRdr {
 public:
  XMLDOMNodeRdr(CIDSAdminConfig* admCfg, const VARIANT& rdr);
  ~XMLDOMNodeRdr();
  XMLDOMNodeRdr(const XMLDOMNodeRdr&) = delete;
  XMLDOMNodeRdr& operator=(const XMLDOMNodeRdr&) = delete;

  _bstr_t get_text();
  HRESULT put_text(const _bstr_t& text);
  _bstr_t get_nodeName();
  std::unique_ptr<XMLDOMNodeListRdr> GetchildNodes();
  // The attribute's value; out is emptied first and stays empty when the
  // attribute is missing or the call fails.
  void a2str(const std::string& attribute, std::string& out);
  std::unique_ptr<XMLDOMNodeRdr> selectSingleNode(const _bstr_t& path);
  HRESULT SetAttribValue(const _bstr_t& name, const _bstr_t& value);
  // Removes the children of that name (all children when the name is empty).
  HRESULT RemoveChildren(const std::string& name);
  HRESULT AddRequestTargetElement(const std::string& token, const std::string& signature,
                                  const std::string& appears, const std::string& weight,
                                  const std::string& exeptions, const std::string& notify,
                                  const std::string& autoBlockIP, const std::string& releaseHours,
                                  const std::string& ftMask);
  std::unique_ptr<XMLDOMNodeRdr> GetChildNodeByName(const _bstr_t& name);
  std::unique_ptr<XMLDOMNodeListRdr> selectNodes(const std::string& path);
  void Clear();

  bool IsBound() const { return m_pAdmCfg != nullptr; }
  CIDSAdminConfig* AdminConfig() const { return m_pAdmCfg; }
  const VARIANT& Handle() const { return varRdr; }

  // The Event element of that rawname in the allow list or the main list.
  static std::unique_ptr<XMLDOMNodeRdr> GetEventNode(CIDSAdminConfig* admCfg,
                                                     const _bstr_t& rawname, bool allow);
  static std::unique_ptr<XMLDOMNodeRdr> GetClassifierNode(CIDSAdminConfig* admCfg,
                                                          const _bstr_t& name);

 private:
  CIDSAdminConfig* m_pAdmCfg;
  _variant_t varRdr;
};

class XMLDOMNodeListRdr {
 public:
  XMLDOMNodeListRdr(CIDSAdminConfig* admCfg, const VARIANT& rdr);
  ~XMLDOMNodeListRdr();
  XMLDOMNodeListRdr(const XMLDOMNodeListRdr&) = delete;
  XMLDOMNodeListRdr& operator=(const XMLDOMNodeListRdr&) = delete;

  long length();
  // The list's next element; the service keeps the position.
  std::unique_ptr<XMLDOMNodeRdr> nextNode();
  void Clear();

  static std::unique_ptr<XMLDOMNodeListRdr> GetEventNodes(CIDSAdminConfig* admCfg, bool allow);
  static std::unique_ptr<XMLDOMNodeListRdr> GetExcludeSetsNodes(CIDSAdminConfig* admCfg);

 private:
  CIDSAdminConfig* m_pAdmCfg;
  _variant_t varRdr;
};
