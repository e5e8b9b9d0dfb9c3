#pragma once
// Feedback that a signed-in agent sends: the request of the agent route and
// of vask_feedback, and the text a note to the service's feedback address
// becomes.

#include <string>
#include <tuple>

#include "base/record.hpp"
#include "relay/notes/notes.hpp"
#include "relay/projects/intake.hpp"

namespace vask::relay {

// The intake's request at the top level, plus the project it goes to: a
// publishable key, an id or a name; blank means the service's own project.
struct agentFeedbackRequest : feedbackRequest {
  std::string project;

  static constexpr auto jsonFields() {
    return std::tuple_cat(feedbackRequest::jsonFields(),
                          std::tuple{base::field("project", &agentFeedbackRequest::project)});
  }
};

// The note's body and the lists of its context as one plain text.
std::string feedbackTextFromNote(const sendMessageRequest& note);

}  // namespace vask::relay
