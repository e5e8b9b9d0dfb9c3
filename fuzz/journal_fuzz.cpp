// The store's journal reader and the entries it replays. The input is read
// twice: as journal bytes, which are read or refused without a fault (a sound
// prefix, then a torn tail or a refusal), and as entries split at zero bytes,
// framed soundly so the checksums pass and each entry reaches the document.
// Entries that apply once apply again without a change, as replaying a
// journal over a state file that already holds it must.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "model/changes.hpp"
#include "model/state.hpp"
#include "store/journal.hpp"

namespace {

using vask::store::Journal;

void readRaw(std::string_view bytes) {
  auto replay = Journal::Parse(bytes, "fuzz.journal");
  if (!replay) return;
  if (replay->soundBytes < 0 || static_cast<size_t>(replay->soundBytes) > bytes.size()) {
    vask::fuzz::fail("sound bytes outside the journal");
  }
  if (replay->droppedTail) {
    if (replay->tailOffset != replay->soundBytes ||
        static_cast<size_t>(replay->tailOffset + replay->tailBytes) != bytes.size()) {
      vask::fuzz::fail("the torn tail is not the rest of the journal");
    }
  } else if (static_cast<size_t>(replay->soundBytes) != bytes.size()) {
    vask::fuzz::fail("bytes left over without a torn tail");
  }
  // The sound entries framed again read back the same.
  std::string again;
  uint64_t seq = replay->nextSeq - replay->entries.size();
  for (const auto& e : replay->entries) again += Journal::EncodeFrame(seq++, e);
  if (again != bytes.substr(0, static_cast<size_t>(replay->soundBytes))) {
    vask::fuzz::fail("sound entries do not frame back to their bytes");
  }
}

void replayEntries(const uint8_t* data, size_t size) {
  const auto entries = vask::fuzz::parts(data, size, 8);
  std::string journal;
  uint64_t seq = 1;
  for (auto e : entries) journal += Journal::EncodeFrame(seq++, e);
  auto replay = Journal::Parse(journal, "fuzz.journal");
  if (!replay) vask::fuzz::fail("a soundly framed journal is refused");
  if (replay->droppedTail || replay->entries.size() != entries.size()) vask::fuzz::fail("sound entries are lost");
  vask::model::State state;
  for (const auto& e : replay->entries) {
    if (vask::model::ApplyChanges(state, e)) continue;
    const std::string once = vask::model::EncodeState(state);
    if (vask::model::ApplyChanges(state, e)) vask::fuzz::fail("an entry that applied is refused the second time");
    if (vask::model::EncodeState(state) != once) vask::fuzz::fail("an entry applied twice changes the document");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readRaw(std::string_view(reinterpret_cast<const char*>(data), size));
  replayEntries(data, size);
  return 0;
}
