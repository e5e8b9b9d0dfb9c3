#include "base/errors.hpp"

namespace vask::base {

Error Error::make(std::string text) {
  Error e;
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  e.node_ = std::move(node);
  return e;
}

Error Error::wrap(std::string_view step) const {
  if (!node_) return {};
  Error e;
  auto node = std::make_shared<Node>();
  node->text.reserve(step.size() + 2 + node_->text.size());
  node->text.append(step).append(": ").append(node_->text);
  node->cause = node_;
  e.node_ = std::move(node);
  return e;
}

Error Error::wrapSuffix(std::string_view suffix) const {
  if (!node_) return {};
  Error e;
  auto node = std::make_shared<Node>();
  node->text = node_->text + std::string(suffix);
  node->cause = node_;
  e.node_ = std::move(node);
  return e;
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace vask::base
