// The event-details page belongs to the snap-in module's lifetime: its view
// and the retrain window are code of this module, so they are registered
// when the module is loaded and taken back before it is unloaded. Every
// opener of the page (the alert log, the training data) goes through
// CHtmlDialog and finds it in the page registry without knowing it.
//
// This object is a source of the snap-in itself, so its initialiser runs
// before those of the libraries it links: registering touches only
// constant-initialised state and the platform libraries, and logs nothing.
#include "console/eventpage/EventDetailsView.h"

namespace {

struct EventDetailsPageAttachment {
  EventDetailsPageAttachment() { console::RegisterEventDetailsPage(); }
  ~EventDetailsPageAttachment() { console::UnregisterEventDetailsPage(); }
};

EventDetailsPageAttachment g_attachment;

}  // namespace
