#pragma once
// The fixed texts mixed into key ids, key derivation and the associated data of
// sealed fields. They are part of the stored data format: every server sharing
// a state document must use the same four, and changing any one of them makes
// every stored encrypted value, blind index and key id unreadable. Never edit.

#include <string_view>

namespace vask::cryptox {

inline constexpr std::string_view kKeyIdLabel = "vask-key-id-v1";
inline constexpr std::string_view kEncryptionLabel = "vask-field-encryption-v1";
inline constexpr std::string_view kBlindIndexLabel = "vask-blind-index-v1";
inline constexpr std::string_view kAssociatedDataVersion = "vask-field-v2";

}  // namespace vask::cryptox
