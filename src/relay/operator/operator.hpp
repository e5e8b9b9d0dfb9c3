#pragma once
// What the operator routes show of the document that others may reuse.

#include "base/json.hpp"
#include "model/state.hpp"

namespace vask::relay {

// The metadata of one note as operators see it: 13 members, never a subject,
// body, context, close reason or reporter detail. Reads only st.
base::JsonValue adminMessageHeader(const model::State& st, const model::Message& m);

}  // namespace vask::relay
