#pragma once
// Personal data in one text: e-mail addresses, mainland-China mobile numbers, 18-character
// identity-card numbers, IPv4 addresses and payment-card numbers. Findings only; the filter
// merges and masks them.

#include <cstddef>
#include <string_view>

#include "proxy/privacy_filter/redaction.hpp"

namespace tallowby::proxy::privacy_filter {

// Detector order (Email, Phone, IdCard, Ip, BankCard), text order within a detector.
Findings detect_pii(std::string_view text, ScanMode mode = ScanMode::Windows);
// No ASCII digit directly before `start` nor at `end`.
bool digit_bounded(std::string_view text, std::size_t start, std::size_t end);

}  // namespace tallowby::proxy::privacy_filter
