/*
 * Recycles events through raw-pointer slots, with ownership held by unique_ptr outside them.
 */
#include "Common/mapping/MappedEventPool.h"

namespace EventMapper {

MappedEventPool::~MappedEventPool() {
  m_slots.Drain([](MappedEvent* event) { delete event; });
}

std::unique_ptr<MappedEvent> MappedEventPool::Take() {
  if (MappedEvent* kept = m_slots.Take()) return std::unique_ptr<MappedEvent>(kept);
  return std::make_unique<MappedEvent>(0);
}

void MappedEventPool::Give(std::unique_ptr<MappedEvent> event) {
  // Released only after a slot accepts the pointer; otherwise the parameter still owns the event
  // and deletes it.
  if (event && m_slots.Give(event.get())) event.release();
}

}  // namespace EventMapper
