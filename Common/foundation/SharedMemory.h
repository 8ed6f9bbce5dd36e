// Named blocks of shared text: MMF (one block) and SharedMemory (the
// process's table of blocks).
//
// The service publishes text for other processes through named blocks: the
// mapping-rules text in "Global\RMMODELPROXYMEM", alert records for the tray
// notifier in "Global\rmshared". A block is a named file mapping of
// 1,048,576 bytes holding one NUL-terminated text:
//
//   offset 0   the text, n bytes, n <= 1,048,575
//   offset n   NUL
//   n + 1 ..   undefined (zero in a new block, else what longer texts left)
//
// A block is its writer's: it is made for the system's group to read only
// (qm::kernel::kMapGroupReadOnly), and readers open it read-only, so a
// member of the group can neither change nor cut what the service
// publishes. The block lives while any process holds it
// (platform/kernel/kernel.h).
// Neither class synchronises access across processes: callers serialise
// each block with their own events (the model block with
// "Global\RMMPMEM_UNLOCK", the tray block with its handshake events).
// Nothing is logged here; the callers log.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/kernel.h"

class MMF {
 public:
  static constexpr DWORD kBlockSize = 0x100000;            // 1,048,576
  static constexpr std::size_t kMaxText = kBlockSize - 1;  // 1,048,575

  explicit MMF(const std::string& name);
  virtual ~MMF();
  MMF(const MMF&) = delete;
  MMF& operator=(const MMF&) = delete;

  // Creates the block (read/write for this process, read-only for the
  // group), or opens it to write when a block of that name exists (one this
  // process may not write fails; one that is not its own is made anew, see
  // kMapGroupReadOnly). A block held to read is opened again to write.
  // Answers whether a block is held.
  bool Create();
  // Opens an existing block to read; never creates. Answers whether a block
  // is held.
  bool Open();
  void Close();
  bool IsOpen() const { return m_hMapping != nullptr; }
  const std::string& Name() const { return m_name; }

  // Writes length bytes of text and a NUL at offset 0. False without a block
  // held to write, when no view can be mapped, or when the text and its NUL
  // do not fit the block (over 1,048,575 bytes: refused, nothing written).
  bool WriteString(const char* text, std::size_t length);
  // Reads the text at offset 0 up to its NUL, never past the end of the
  // block (a block without NUL yields all its bytes). False without a block
  // or when no view can be mapped.
  bool ReadString(std::string& text);

 private:
  // The block's view, mapped at the first read or write and kept (to write
  // when the block is held to write): a read or write then takes no lock of
  // the kernel-object table, so a process that holds the table, stopped,
  // costs a reader nothing once it has read. Null when none can be mapped.
  void* View(bool write);

  HANDLE m_hMapping = nullptr;
  bool m_writable = false;  // held by Create (to write), not Open (to read)
  qm::kernel::MappedView m_view;
  bool m_viewWritable = false;
  std::string m_name;
};

class SharedMemory {
 public:
  // The process's table, made on first use and destroyed at exit.
  static SharedMemory& Instance();

  // Writes text into the block name: a block already in the table is
  // written (opened to write first when it was only read); otherwise the
  // block is created (or opened when another process made it) and kept in
  // the table when the write succeeds. The answer is the write's (false
  // when the block cannot be created or this process may not write it).
  bool Put(const std::string& name, const std::string& text);
  // Reads the block name: a block in the table is read; otherwise it is
  // opened (never created; false when no process holds it) and kept when the
  // read succeeds.
  bool Get(const std::string& name, std::string& text);
  // Closes and forgets the block; false for a name not in the table.
  bool Remove(const std::string& name);

  virtual ~SharedMemory();

 private:
  SharedMemory() = default;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  std::mutex m_lock;  // guards the table (blocks are the callers' to serialise)
  std::map<std::string, std::unique_ptr<MMF>> m_blocks;
};
