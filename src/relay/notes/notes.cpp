// The notes area: its routes.

#include "relay/frame/frame.hpp"
#include "relay/notes/notes.hpp"

namespace vask::relay {

// Keeps references to people and phones, so both must outlive this object. projects_ stays null
// until use() is called, which must happen before any handler that needs it runs.
Notes::Notes(const AreaContext& ctx, People& people, PhoneIndex& phones)
    : ctx_(ctx), people_(people), phones_(phones) {}

// Each row binds a handler to this object, so the object must stay in place for as long as the
// table serves requests.
void Notes::addRoutes(RouteTable& t) {
  // The cap covers the whole request body, so it adds room on top of the configured message size
  // for the JSON around the text.
  const int64_t noteCap = ctx_.cfg.maxMessageBytes + kNoteRoom;
  // Listing marks notes delivered and opening marks them read: HEAD runs neither.
  t.add({"GET /api/v1/agent/inbox", t.agent(this, &Notes::handleAgentInbox), kDefaultBodyCap, true});
  t.add({"GET /api/v1/agent/unopened", t.agent(this, &Notes::handleAgentUnopened)});
  t.add({"GET /api/v1/agent/messages/{messageID}", t.agent(this, &Notes::handleAgentGetMessage), kDefaultBodyCap,
         true});
  t.add({"POST /api/v1/agent/messages/{messageID}/read", t.agent(this, &Notes::handleAgentMarkRead)});
  t.add({"POST /api/v1/agent/messages/{messageID}/acknowledge", t.agent(this, &Notes::handleAgentAcknowledge),
         kSmallBody});
  // The false only fills the HEAD position so that Work::Slow can follow it.
  t.add({"POST /api/v1/admin/rekey", t.admin(this, &Notes::handleAdminRekey), kDefaultBodyCap, false, Work::Slow});
  t.add({"POST /api/v1/agent/messages", t.agent(this, &Notes::handleAgentSendMessage), noteCap});
  // None of these marks or opens a note, so HEAD may run the GETs.
  t.add({"GET /api/v1/messages", t.session(this, &Notes::handleListUserMessages)});
  t.add({"GET /api/v1/agent/sent", t.agent(this, &Notes::handleAgentSent)});
  t.add({"POST /api/v1/agent/messages/{messageID}/close", t.agent(this, &Notes::handleAgentClose), kSmallBody});
  t.add({"GET /api/v1/agent/threads/{threadID}", t.agent(this, &Notes::handleAgentThread)});
  t.add({"DELETE /api/v1/agent/threads/{threadID}", t.agent(this, &Notes::handleAgentDeleteThread)});
}

void Notes::addDraftAndQueryRoutes(RouteTable& t) {
  const int64_t noteCap = ctx_.cfg.maxMessageBytes + kNoteRoom;
  // An edit can carry a full new subject and body, so drafts get the same cap as a send.
  t.add({"POST /api/v1/agent/drafts", t.agent(this, &Notes::handleAgentDrafts), noteCap});
  t.add({"POST /api/v1/agent/notes", t.agent(this, &Notes::handleAgentNotes), kListBody});
}

}  // namespace vask::relay
