/*
 * Shares short texts between processes, each as a NUL-terminated string in a named mapping of its
 * own. MMF holds one mapping and maps its view on demand; SharedMemory keeps the MMF objects by
 * name and takes its lock around each Put, Get and Remove, as MMF has none. A block stays held
 * after its first use until Remove or the end of the process-wide instance.
 */
#include "Common/foundation/SharedMemory.h"

#include <cstring>

#include "Common/foundation/CShareRestrictedSD.h"

MMF::MMF(const std::string& name) : m_name(name) {}

MMF::~MMF() { Close(); }

bool MMF::Create() {
  if (m_hMapping != nullptr && m_writable) return true;
  CShareRestrictedSD sd;
  HANDLE made = CreateFileMappingA(INVALID_HANDLE_VALUE, sd.GetSA(),
                                   PAGE_READWRITE | qm::kernel::kMapGroupReadOnly, 0, kBlockSize,
                                   m_name.c_str());
  if (made == nullptr) return false;  // a block held to read stays held
  // Also drops the view of the old mapping, so the next View maps the new one for writing.
  Close();
  m_hMapping = made;
  m_writable = true;
  return true;
}

bool MMF::Open() {
  if (m_hMapping == nullptr) {
    m_hMapping = OpenFileMappingA(FILE_MAP_READ, TRUE, m_name.c_str());
    // Close leaves m_writable as it was, so the flag counts only beside a non-null handle and is
    // set anew here.
    m_writable = false;
  }
  return m_hMapping != nullptr;
}

void MMF::Close() {
  m_view.reset();
  m_viewWritable = false;
  if (m_hMapping != nullptr) {
    CloseHandle(m_hMapping);
    m_hMapping = nullptr;
  }
}

void* MMF::View(bool write) {
  if (m_hMapping == nullptr || (write && !m_writable)) return nullptr;
  // A read can use either kind of view, a write only a writable one. The pointer belongs to m_view
  // and is valid until Close.
  if (m_view && (m_viewWritable || !write)) return m_view.get();
  m_view.reset(MapViewOfFile(m_hMapping, m_writable ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ, 0, 0, 0));
  m_viewWritable = m_view && m_writable;
  return m_view.get();
}

bool MMF::WriteString(const char* text, std::size_t length) {
  if (m_hMapping == nullptr || !m_writable || (text == nullptr && length != 0)) return false;
  // A block made elsewhere may be smaller than ours: stay inside it.
  const std::uint64_t size = GetFileMappingSize(m_hMapping);
  // The NUL needs a byte too: a block of 4096 bytes takes at most 4095 characters, less if
  // kMaxText is lower.
  if (length > kMaxText || length + 1 > size) return false;
  char* block = static_cast<char*>(View(true));
  if (block == nullptr) return false;
  if (length != 0) std::memcpy(block, text, length);
  block[length] = '\0';
  return true;
}

bool MMF::ReadString(std::string& text) {
  if (m_hMapping == nullptr) return false;
  const std::uint64_t size = GetFileMappingSize(m_hMapping);
  const char* block = static_cast<const char*>(View(false));
  if (block == nullptr) return false;
  // The search stops at the block's end, so a block without a NUL is read whole. A block holding
  // "abc", a NUL and older bytes gives "abc".
  const void* nul = std::memchr(block, '\0', static_cast<std::size_t>(size));
  const std::size_t length = nul != nullptr
                                 ? static_cast<std::size_t>(static_cast<const char*>(nul) - block)
                                 : static_cast<std::size_t>(size);
  text.assign(block, length);
  return true;
}

SharedMemory& SharedMemory::Instance() {
  static SharedMemory instance;
  return instance;
}

SharedMemory::~SharedMemory() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_blocks.clear();
}

bool SharedMemory::Put(const std::string& name, const std::string& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_blocks.find(name);
  if (it != m_blocks.end()) {
    // A block this process only read so far is made (or opened) to write first.
    return it->second->Create() && it->second->WriteString(text.data(), text.size());
  }
  auto block = std::make_unique<MMF>(name);
  if (!block->Create()) return false;
  if (!block->WriteString(text.data(), text.size())) return false;
  // Kept only after a successful write; on a failure above, the unique_ptr closes the new block
  // again.
  m_blocks.emplace(name, std::move(block));
  return true;
}

bool SharedMemory::Get(const std::string& name, std::string& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_blocks.find(name);
  if (it != m_blocks.end()) return it->second->ReadString(text);
  auto block = std::make_unique<MMF>(name);
  // A failed open is not remembered, so a later Get finds a block that another process has made
  // since.
  if (!block->Open()) return false;
  if (!block->ReadString(text)) return false;
  m_blocks.emplace(name, std::move(block));
  return true;
}

bool SharedMemory::Remove(const std::string& name) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_blocks.find(name);
  if (it == m_blocks.end()) return false;
  m_blocks.erase(it);  // the MMF closes its handle
  return true;
}
