#include "base/record.hpp"

#include <algorithm>
#include <charconv>

namespace vask::base {

std::string ReadContext::joinedPath() const {
  std::string p;
  for (const auto& k : path_) {
    if (!p.empty()) p.push_back('.');
    p.append(k);
  }
  return p;
}

void ReadContext::unknownField(std::string_view key) {
  if (failed()) return;
  problem_.kind = ReadProblem::Kind::UnknownField;
  problem_.name = std::string(key);
  problem_.path = joinedPath();
}

void ReadContext::wrongType(std::string_view expected) {
  if (failed()) return;
  problem_.kind = ReadProblem::Kind::WrongType;
  problem_.expected = std::string(expected);
  problem_.path = joinedPath();
}

void ReadContext::invalid(std::string detail) {
  if (failed()) return;
  problem_.kind = ReadProblem::Kind::Invalid;
  problem_.detail = std::move(detail);
  problem_.path = joinedPath();
}

IndentedWriter::IndentedWriter(std::string& out) : out_(&out) {
  p_ = end_ = out.data() + out.size();
}

IndentedWriter::IndentedWriter(size_t buffer, std::function<void(std::string_view)> drain)
    : bufSize_(std::max(buffer, kMinRoom)), drain_(std::move(drain)) {
  buf_.reset(new char[bufSize_]);
  p_ = buf_.get();
  end_ = p_ + bufSize_;
}

void IndentedWriter::makeRoom() {
  if (out_ != nullptr) {
    // Room made a piece at a time: what resize fills in is still in the
    // cache when it is written over. The string's own growth stays geometric.
    static constexpr size_t kPiece = 64 << 10;
    const size_t written = static_cast<size_t>(p_ - out_->data());
    out_->resize(written + kPiece);
    p_ = out_->data() + written;
    end_ = out_->data() + out_->size();
    return;
  }
  if (p_ != buf_.get()) drain_(std::string_view(buf_.get(), static_cast<size_t>(p_ - buf_.get())));
  p_ = buf_.get();
}

void IndentedWriter::finish() {
  if (out_ != nullptr) {
    out_->resize(static_cast<size_t>(p_ - out_->data()));
    end_ = p_ = out_->data() + out_->size();
    return;
  }
  if (p_ != buf_.get()) drain_(std::string_view(buf_.get(), static_cast<size_t>(p_ - buf_.get())));
  p_ = buf_.get();
}

void IndentedWriter::putLong(std::string_view s) {
  while (!s.empty()) {
    const size_t n = std::min(s.size(), static_cast<size_t>(end_ - p_));
    std::memcpy(p_, s.data(), n);
    p_ += n;
    s.remove_prefix(n);
    if (!s.empty()) makeRoom();
  }
}

void IndentedWriter::newline(size_t depth) {
  static constexpr size_t kSpaces = 64;
  static const std::string line = "\n" + std::string(kSpaces, ' ');
  size_t spaces = 2 * depth;
  const size_t first = std::min(spaces, kSpaces);
  put(std::string_view(line).substr(0, 1 + first));
  for (spaces -= first; spaces > 0; spaces -= std::min(spaces, kSpaces)) {
    put(std::string_view(line).substr(1, std::min(spaces, kSpaces)));
  }
}

void IndentedWriter::string(std::string_view s) {
  // Most strings (ids, hashes, sealed values) need no escape and go in with
  // one pass that copies and looks at once, a room's worth at a time.
  constexpr size_t kSegment = kMinRoom - 32;
  char* p = room(std::min(s.size(), kSegment) + 32);
  *p++ = '"';
  for (size_t i = 0;;) {
    const size_t segment = std::min(s.size() - i, kSegment);
    const size_t plain = copyJsonPlain(p, s.substr(i, segment));
    p += plain;
    i += plain;
    if (plain < segment) {
      // Everything before the first byte to escape is plain ASCII, so the
      // rest escapes on its own exactly as it would within the whole.
      p_ = p;
      scratch_.clear();
      appendJsonString(scratch_, s.substr(i));
      put(std::string_view(scratch_).substr(1, scratch_.size() - 2));
      p = room(1);
      break;
    }
    if (i == s.size()) break;
    p_ = p;
    p = room(std::min(s.size() - i, kSegment) + 32);
  }
  *p++ = '"';
  p_ = p;
}

void IndentedWriter::time(const Time& t) {
  // The text of a time never needs escaping.
  char* p = room(Time::kRFC3339Room + 2);
  p[0] = '"';
  const size_t n = t.formatRFC3339(p + 1);
  p[n + 1] = '"';
  p_ = p + n + 2;
}

void IndentedWriter::integer(int64_t v) {
  char* p = room(24);
  p_ = std::to_chars(p, p + 24, v).ptr;
}

void IndentedWriter::unsignedInteger(uint64_t v) {
  char* p = room(24);
  p_ = std::to_chars(p, p + 24, v).ptr;
}

}  // namespace vask::base
