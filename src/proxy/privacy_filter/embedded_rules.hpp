#pragma once
// The secret scanner's published rule file (third_party/gitleaks/gitleaks.toml), compiled into
// the program unchanged.

#include <string_view>

namespace tallowby::proxy::privacy_filter {

std::string_view embedded_secret_rules();

}  // namespace tallowby::proxy::privacy_filter
